/* exampled: a small service built on kvor.
 *
 *   exampled start [--user USER --group GROUP] [--umask OCTAL]
 *   exampled stop
 *   exampled status
 *   exampled debug
 *
 * Once started it writes a heartbeat to syslog every second until it is
 * stopped. Its PID file is /var/run/exampled/exampled.pid; that directory must
 * exist and be writable by the user the service runs as. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <kvor.h>

static const char service[] = "exampled";
static const char pid_path[] = "/var/run/exampled/exampled.pid";

struct start_options {
	const char *user;
	const char *group;
	mode_t mask;
	int have_mask;
};

enum mode { MODE_START, MODE_DEBUG };

static volatile sig_atomic_t stopping;

static void on_sigterm(int signo)
{
	(void)signo;
	stopping = 1;
}

static int fail(const char *why)
{
	fprintf(stderr, "%s: %s\n", service, why);
	return 1;
}

static int usage(void)
{
	fprintf(stderr,
	        "usage: %s start [--user USER --group GROUP] [--umask OCTAL]\n"
	        "       %s stop | status | debug\n",
	        service, service);
	return 2;
}

/* SIGTERM ends the heartbeat, so that the exit after it removes the PID
 * file; the stop command's SIGKILL leaves that to kvor. */
static void catch_sigterm(void)
{
	struct sigaction term;
	memset(&term, 0, sizeof term);
	term.sa_handler = on_sigterm;
	sigaction(SIGTERM, &term, NULL);
}

static void heartbeat(void)
{
	for (unsigned long beat = 1; !stopping; ++beat) {
		syslog(LOG_INFO, "heartbeat %lu", beat);
		sleep(1);
	}
	syslog(LOG_INFO, "stopping on SIGTERM");
}

static int become_daemon(enum mode mode, const struct start_options *o)
{
	if (mode == MODE_DEBUG) {
		dbg_daemon_status();
		/* Keep standard error, or the second report would go to /dev/null. */
		const int result = kvor_daemon(service, NULL, NULL, NULL, KVOR_NO_CLOSE, NULL);
		if (result == 0)
			dbg_daemon_status();
		return result;
	}
	return kvor_daemon(service, o->have_mask ? &o->mask : NULL, o->user, o->group,
	                   KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, NULL);
}

static void send_result(int fd, int result)
{
	ssize_t n;
	do
		n = write(fd, &result, sizeof result);
	while (n < 0 && errno == EINTR);
	close(fd);
}

static int receive_result(int fd, pid_t starter)
{
	int result = 0;
	ssize_t n;
	do
		n = read(fd, &result, sizeof result);
	while (n < 0 && errno == EINTR);
	close(fd);
	while (waitpid(starter, NULL, 0) < 0 && errno == EINTR) {
	}
	if (n != (ssize_t)sizeof result)
		return fail(kvor_translated_error(KVOR_ERR_CHILD_RESULT));
	return result < 0 ? fail(kvor_translated_error(result)) : 0;
}

/* kvor_daemon() ends its calling process with status 0 as soon as it has
 * forked, before the daemon has switched user or written its PID file. So the
 * command lets a starter process make the call and waits for the result that
 * comes back through a pipe, from the starter when it fails early or from the
 * daemon itself. The exit status then tells the truth, and the PID file is in
 * place when the command returns, which is when systemd reads it. */
static int start_detached(enum mode mode, const struct start_options *o)
{
	int fds[2];
	if (pipe(fds) != 0)
		return fail(strerror(errno));
	fflush(NULL);
	const pid_t starter = fork();
	if (starter < 0)
		return fail(strerror(errno));
	if (starter == 0) {
		close(fds[0]);
		const int result = become_daemon(mode, o);
		/* Ready means ready to be stopped, so before the result goes out. */
		if (result == 0 && mode == MODE_START)
			catch_sigterm();
		send_result(fds[1], result);
		if (result < 0)
			exit(1);
		if (mode == MODE_START)
			heartbeat();
		exit(0);
	}
	close(fds[1]);
	return receive_result(fds[0], starter);
}

static int parse_mask(const char *text, mode_t *mask)
{
	char *end;
	errno = 0;
	const long value = strtol(text, &end, 8);
	if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 0777)
		return -1;
	*mask = (mode_t)value;
	return 0;
}

static int parse_start(int argc, char **argv, struct start_options *o)
{
	for (int i = 2; i < argc; i += 2) {
		if (i + 1 >= argc)
			return -1;
		if (strcmp(argv[i], "--user") == 0)
			o->user = argv[i + 1];
		else if (strcmp(argv[i], "--group") == 0)
			o->group = argv[i + 1];
		else if (strcmp(argv[i], "--umask") == 0 && parse_mask(argv[i + 1], &o->mask) == 0)
			o->have_mask = 1;
		else
			return -1;
	}
	return 0;
}

static int stop(void)
{
	const char *why;
	return kvor_daemon(service, NULL, NULL, NULL, KVOR_KILL_RUNNING, &why) == 0 ? 0 : fail(why);
}

/* kvor has no call that reads the PID file back, so this reads it and probes
 * the recorded process with signal 0; EPERM still means it exists. */
static int status(void)
{
	int pid = 0;
	FILE *file = fopen(pid_path, "r");
	if (file != NULL) {
		if (fscanf(file, "%d", &pid) != 1)
			pid = 0;
		fclose(file);
	}
	if (pid > 0 && (kill(pid, 0) == 0 || errno == EPERM)) {
		printf("%s is running, PID %d\n", service, pid);
		return 0;
	}
	printf("%s is not running\n", service);
	return 3; /* what init scripts report for a stopped service */
}

int main(int argc, char **argv)
{
	struct start_options options = {NULL, NULL, 0, 0};

	if (argc < 2)
		return usage();
	openlog(service, LOG_PID, LOG_DAEMON);
	const char *command = argv[1];
	if (strcmp(command, "start") == 0)
		return parse_start(argc, argv, &options) == 0 ? start_detached(MODE_START, &options) : usage();
	if (argc != 2)
		return usage();
	if (strcmp(command, "stop") == 0)
		return stop();
	if (strcmp(command, "status") == 0)
		return status();
	if (strcmp(command, "debug") == 0)
		return start_detached(MODE_DEBUG, &options);
	return usage();
}
