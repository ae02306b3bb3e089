/* SPDX-License-Identifier: MIT */
/* exampled: a small service built on kvor, written to be copied.
 *
 *   exampled start [--user USER --group GROUP] [--umask OCTAL]
 *   exampled run   [--user USER --group GROUP] [--umask OCTAL]
 *   exampled stop | status | debug
 *
 * "start" detaches and returns once the daemon runs, or with 1 when its start
 * failed (systemd's Type=forking); "run" stays in the foreground
 * (Type=simple). Either way the service writes a heartbeat to syslog every
 * second until SIGTERM or SIGINT ends it; SIGHUP is accepted and logged, as
 * there is nothing to reload. Its PID file lives
 * in /var/run/exampled/, which must exist and be writable by the user the
 * service runs as: kvor never creates the directory. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <kvor.h>

/* kvor derives the PID file's path from the name; this is the same path,
 * written once, for the status reader and for messages. */
#define SERVICE "exampled"
static const char pid_path[] = "/var/run/" SERVICE "/" SERVICE ".pid";

struct start_options {
	const char *user;
	const char *group;
	mode_t mask;
	int have_mask;
};

/* A start's result and the errno of the step that failed, so the command
 * can say which system error it was. */
struct report {
	int result;
	int error;
};

static volatile sig_atomic_t stopping;
static volatile sig_atomic_t reloads;

static void on_stop(int signo)
{
	(void)signo;
	stopping = 1;
}

static void on_hangup(int signo)
{
	(void)signo;
	reloads++;
}

static int usage(void)
{
	fprintf(stderr,
	        "usage: %s start|run [--user USER --group GROUP] [--umask OCTAL]\n"
	        "       %s stop | status | debug\n",
	        SERVICE, SERVICE);
	return 2;
}

static int is_pid_file_failure(int result)
{
	return result == KVOR_ERR_PID_CREATE || result == KVOR_ERR_PID_WRITE ||
	       result == KVOR_ERR_PID_CLOSE;
}

/* errno is cleared before each kvor call, so 0 here means no system call
 * failed (a user that does not exist, say). A refused start says all there
 * is to say without one. */
static int fail(struct report r)
{
	const char *text = kvor_translated_error(r.result);
	if (r.error != 0 && is_pid_file_failure(r.result))
		fprintf(stderr, "%s: %s %s: %s\n", SERVICE, text, pid_path, strerror(r.error));
	else if (r.error != 0 && r.result != KVOR_ERR_ALREADY_RUNNING)
		fprintf(stderr, "%s: %s %s\n", SERVICE, text, strerror(r.error));
	else
		fprintf(stderr, "%s: %s\n", SERVICE, text);
	return 1;
}

/* SIGTERM and SIGINT end the heartbeat, so that the exit after it removes
 * the PID file. Installed before the start is reported, so that a stop sent
 * the moment the command returns is already handled. */
static void catch_signals(void)
{
	struct sigaction act;
	memset(&act, 0, sizeof act);
	act.sa_handler = on_stop;
	sigaction(SIGTERM, &act, NULL);
	sigaction(SIGINT, &act, NULL);
	act.sa_handler = on_hangup;
	sigaction(SIGHUP, &act, NULL);
}

static int serve(void)
{
	sig_atomic_t seen = 0;
	for (unsigned long beat = 1; !stopping; ++beat) {
		if (reloads != seen) {
			seen = reloads;
			syslog(LOG_INFO, "SIGHUP: nothing to reload");
		}
		syslog(LOG_INFO, "heartbeat %lu", beat);
		sleep(1);
	}
	syslog(LOG_INFO, "stopping on signal");
	return 0;
}

static struct report become_daemon(const struct start_options *o, int options)
{
	struct report r;
	/* Whatever was printed so far goes out now: the command's process
	 * ends inside the call through _exit(), which flushes nothing, and the
	 * daemon's copy of a buffer would go to /dev/null. */
	fflush(NULL);
	errno = 0;
	r.result = kvor_daemon(SERVICE, o->have_mask ? &o->mask : NULL, o->user, o->group,
	                       options | KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, NULL);
	r.error = r.result < 0 ? errno : 0;
	return r;
}

/* kvor_daemon() detaches, and this command's process ends once the start
 * has finished: with 0 when it succeeded, the PID file then in place (which
 * is when systemd reads it), and with 1 when it failed. A failure found
 * before the fork (a start refused as already running) is printed here. One
 * after it happens in the daemon, whose standard error is /dev/null by then:
 * its reason is in syslog (journalctl -t exampled). The signal handlers come
 * first, so that a stop sent the moment the command returns is handled. */
static int start(const struct start_options *o)
{
	catch_signals();
	const struct report r = become_daemon(o, 0);
	return r.result < 0 ? fail(r) : serve();
}

static int run(const struct start_options *o)
{
	catch_signals();
	const struct report r = become_daemon(o, KVOR_NO_DETACH);
	return r.result < 0 ? fail(r) : serve();
}

static int debug(void)
{
	dbg_daemon_status();
	errno = 0;
	/* Keep standard error, or the second report would go to /dev/null. */
	const struct report r = {kvor_daemon(SERVICE, NULL, NULL, NULL, KVOR_NO_CLOSE, NULL), errno};
	if (r.result < 0)
		return fail(r);
	dbg_daemon_status();
	return 0;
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

/* Another instance may hold the lock for a moment while it writes; wait
 * for it a little, never for good. */
static void lock_shared_briefly(int fd)
{
	const struct timespec pause_10ms = {0, 10 * 1000 * 1000};
	for (int tries = 0; tries < 100; ++tries) {
		if (flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK)
			return;
		nanosleep(&pause_10ms, NULL);
	}
}

/* The first integer, as kvor scans it: leading white space, an optional
 * sign, digits; what follows is ignored. Only 1..2^31-1 names a process. A
 * number that runs to the end of a full buffer may go on, so it names none. */
static pid_t parse_pid(const char *text, size_t length, int full)
{
	size_t i = 0;
	while (i < length && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
		++i;
	const int negative = i < length && text[i] == '-';
	if (i < length && (text[i] == '-' || text[i] == '+'))
		++i;
	const size_t digits = i;
	long value = 0;
	for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
		value = value * 10 + (text[i] - '0');
		if (value > 0x7fffffffL)
			return 0;
	}
	if (i == digits || negative || (i == length && full))
		return 0;
	return (pid_t)value;
}

/* The recorded id, or 0. The rules are the library's own: no symlinks, no
 * blocking on a FIFO, regular files only, a small bounded read. */
static pid_t recorded_pid(void)
{
	const int fd = open(pid_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return 0;
	struct stat st;
	char text[64];
	ssize_t n = -1;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
		lock_shared_briefly(fd);
		do
			n = read(fd, text, sizeof text);
		while (n < 0 && errno == EINTR);
	}
	close(fd);
	return n > 0 ? parse_pid(text, (size_t)n, n == (ssize_t)sizeof text) : 0;
}

/* Signal 0 probes; EPERM still means the process exists (kvor counts it as
 * none, as it may not act on it), so "status" reports another user's
 * instance and "stop" fails on it rather than calling it stopped. */
static pid_t running_pid(void)
{
	const pid_t pid = recorded_pid();
	return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? pid : 0;
}

static int status(void)
{
	const pid_t pid = running_pid();
	if (pid > 0) {
		printf("%s is running, PID %d\n", SERVICE, (int)pid);
		return 0;
	}
	printf("%s is not running\n", SERVICE);
	return 3; /* what LSB init scripts report for a stopped service */
}

/* Stopping a stopped service succeeds, as LSB init scripts have it. The
 * check comes after kvor's attempt, so a daemon that ends just before the
 * stop counts as stopped, not as a failure. */
static int stop(void)
{
	const char *why;
	const int result = kvor_daemon(SERVICE, NULL, NULL, NULL, KVOR_KILL_RUNNING, &why);
	if (result == 0)
		return 0;
	if (result == KVOR_ERR_KILL && running_pid() == 0) {
		printf("%s is not running\n", SERVICE);
		return 0;
	}
	fprintf(stderr, "%s: %s\n", SERVICE, why);
	return 1;
}

int main(int argc, char **argv)
{
	struct start_options options = {NULL, NULL, 0, 0};

	if (argc < 2)
		return usage();
	openlog(SERVICE, LOG_PID, LOG_DAEMON);
	const char *command = argv[1];
	if (strcmp(command, "start") == 0 || strcmp(command, "run") == 0) {
		if (parse_start(argc, argv, &options) != 0)
			return usage();
		return strcmp(command, "start") == 0 ? start(&options) : run(&options);
	}
	if (argc != 2)
		return usage();
	if (strcmp(command, "stop") == 0)
		return stop();
	if (strcmp(command, "status") == 0)
		return status();
	if (strcmp(command, "debug") == 0)
		return debug();
	return usage();
}
