/* SPDX-License-Identifier: MIT */
/* libdaemon_peer: a libdaemon-based tool pointed at kvor's PID file, for the
 * peer tests (tests/peers/libdaemon-test.sh).
 *
 *   libdaemon_peer [--as USER] default-path IDENT  libdaemon's own path for IDENT
 *   libdaemon_peer [--as USER] probe PATH           daemon_pid_file_is_running()
 *   libdaemon_peer [--as USER] zombie PATH          the same on an unreaped child
 *   libdaemon_peer [--as USER] daemon PATH          a libdaemon daemon at PATH
 *   libdaemon_peer lock PATH                        hold a write lock as libdaemon
 *                                                   takes it, until stdin ends
 *
 * libdaemon logs to standard error, so its own warnings show in the tests. */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libdaemon/dfork.h>
#include <libdaemon/dlog.h>
#include <libdaemon/dpid.h>

static const char *pid_path;
static volatile sig_atomic_t stopping;

static const char *kvor_path(void) { return pid_path; }

static void on_term(int signo)
{
	(void)signo;
	stopping = 1;
}

static int become(const char *user)
{
	const struct passwd *pw = getpwnam(user);
	if (pw == NULL) {
		fprintf(stderr, "libdaemon_peer: no user %s\n", user);
		return -1;
	}
	if (setgid(pw->pw_gid) != 0 || initgroups(pw->pw_name, pw->pw_gid) != 0 ||
	    setuid(pw->pw_uid) != 0) {
		perror("libdaemon_peer: switching user");
		return -1;
	}
	return 0;
}

static int probe(void)
{
	errno = 0;
	const pid_t pid = daemon_pid_file_is_running();
	printf("%ld\n", (long)pid);
	return 0;
}

/* A child that has exited and is not reaped stays in the process table. */
static int zombie(void)
{
	const pid_t child = fork();
	if (child < 0)
		return perror("libdaemon_peer: fork"), 1;
	if (child == 0)
		_exit(0);
	char path[64];
	snprintf(path, sizeof path, "/proc/%ld/stat", (long)child);
	for (;;) { /* until the child is a zombie */
		char text[256] = "";
		FILE *f = fopen(path, "r");
		if (f == NULL)
			return perror("libdaemon_peer: zombie"), 1;
		const int got = fgets(text, sizeof text, f) != NULL;
		fclose(f);
		const char *state = strrchr(text, ')');
		if (got && state != NULL && state[1] == ' ' && state[2] == 'Z')
			break;
		usleep(1000);
	}
	FILE *f = fopen(pid_path, "w");
	if (f == NULL || fprintf(f, "%ld\n", (long)child) < 0 || fclose(f) != 0)
		return perror("libdaemon_peer: writing the PID file"), 1;
	printf("zombie %ld: ", (long)child);
	return probe();
}

/* The starter exits with the daemon's own result, once its PID file is
 * written. */
static int daemon_at_path(void)
{
	if (daemon_retval_init() != 0)
		return fprintf(stderr, "libdaemon_peer: daemon_retval_init failed\n"), 1;
	const pid_t pid = daemon_fork();
	if (pid < 0)
		return daemon_retval_done(), 1;
	if (pid > 0)
		return daemon_retval_wait(20) == 0 ? 0 : 1;
	signal(SIGTERM, on_term);
	if (daemon_pid_file_create() != 0) {
		daemon_retval_send(1);
		return 1;
	}
	daemon_retval_send(0);
	while (!stopping)
		pause();
	daemon_pid_file_remove();
	return 0;
}

static int hold_lock(void)
{
	const int fd = open(pid_path, O_RDWR);
	struct flock lock;
	memset(&lock, 0, sizeof lock);
	lock.l_type = F_WRLCK;
	lock.l_whence = SEEK_SET;
	if (fd < 0 || fcntl(fd, F_SETLKW, &lock) != 0)
		return perror("libdaemon_peer: lock"), 1;
	printf("locked\n");
	fflush(stdout);
	char c;
	while (read(STDIN_FILENO, &c, 1) > 0) {
	}
	return 0;
}

int main(int argc, char **argv)
{
	const char *user = NULL;
	if (argc > 2 && strcmp(argv[1], "--as") == 0) {
		user = argv[2];
		argc -= 2;
		argv += 2;
	}
	if (argc != 3)
		return fprintf(stderr, "usage: see the source\n"), 2;
	daemon_log_ident = "libdaemon_peer";
	daemon_log_use = DAEMON_LOG_STDERR;
	if (user != NULL && become(user) != 0)
		return 1;
	const char *command = argv[1];
	if (strcmp(command, "default-path") == 0) {
		daemon_pid_file_ident = argv[2];
		printf("%s\n", daemon_pid_file_proc_default());
		return 0;
	}
	pid_path = argv[2];
	daemon_pid_file_proc = kvor_path;
	if (strcmp(command, "probe") == 0)
		return probe();
	if (strcmp(command, "zombie") == 0)
		return zombie();
	if (strcmp(command, "daemon") == 0)
		return daemon_at_path();
	if (strcmp(command, "lock") == 0)
		return hold_lock();
	return fprintf(stderr, "libdaemon_peer: unknown command %s\n", command), 2;
}
