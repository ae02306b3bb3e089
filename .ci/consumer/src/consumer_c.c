/* A small service built against the installed libkvor, in C:
 *   consumer_c start [--user USER --group GROUP]  detach, switch, write the PID file
 *   consumer_c status                             0 when running, 3 when not
 *   consumer_c stop                               kill the recorded instance
 * Its name, and so its PID file, is the program's base name. */
#include <kvor.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

static int report(const char *name, const char *what, const char *why)
{
	fprintf(stderr, "%s: %s: %s\n", name, what, why);
	return 1;
}

static int start(const char *name, const char *user, const char *group)
{
	const char *why;
	const mode_t mask = 022;
	const int r = kvor_daemon(name, &mask, user, group,
	                          KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, &why);
	if (r < 0)
		return report(name, "start", why);
	for (;;)
		pause();
}

/* A foreground start without a PID file only checks for a live instance. */
static int status(const char *name)
{
	const char *why;
	const int r = kvor_daemon(name, NULL, NULL, NULL,
	                          KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH | KVOR_QUIET, &why);
	if (r == KVOR_ERR_ALREADY_RUNNING) {
		printf("%s is running\n", name);
		return 0;
	}
	if (r == KVOR_OK) {
		printf("%s is not running\n", name);
		return 3;
	}
	report(name, "status", why);
	return 4;
}

static int stop(const char *name)
{
	const char *why;
	if (kvor_daemon(name, NULL, NULL, NULL, KVOR_KILL_RUNNING, &why) < 0)
		return report(name, "stop", why);
	printf("%s stopped\n", name);
	return 0;
}

int main(int argc, char **argv)
{
	const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];

	openlog(name, LOG_PID, LOG_DAEMON);
	if (argc == 2 && strcmp(argv[1], "start") == 0)
		return start(name, NULL, NULL);
	if (argc == 6 && strcmp(argv[1], "start") == 0 && strcmp(argv[2], "--user") == 0 &&
	    strcmp(argv[4], "--group") == 0)
		return start(name, argv[3], argv[5]);
	if (argc == 2 && strcmp(argv[1], "status") == 0)
		return status(name);
	if (argc == 2 && strcmp(argv[1], "stop") == 0)
		return stop(name);
	fprintf(stderr, "usage: %s start [--user USER --group GROUP] | status | stop\n", name);
	return 2;
}
