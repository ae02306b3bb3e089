/* SPDX-License-Identifier: MIT */
/* logcat: a stand-in for the syslog daemon in the demo's sandbox. Binds a
 * datagram socket (normally /dev/log) and prints every message it receives
 * as "LEVEL TAG[PID]: TEXT", one line each, until it is killed.
 *
 *   logcat SOCKET */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

static const char *const level_names[] = {"emerg", "alert", "crit",   "err",
                                          "warning", "notice", "info", "debug"};

/* glibc sends "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT"; the time stamp is dropped. */
static void print_message(char *message)
{
	int priority = -1;
	int header = 0;
	const char *text = message;
	if (sscanf(message, "<%d>%n", &priority, &header) == 1 && header > 0) {
		text = message + header;
		if (strlen(text) > 16 && text[15] == ' ')
			text += 16;
	}
	const char *level = priority >= 0 ? level_names[LOG_PRI(priority)] : "?";
	printf("%-7s %s\n", level, text);
	fflush(stdout);
}

int main(int argc, char **argv)
{
	if (argc != 2 || strlen(argv[1]) >= sizeof ((struct sockaddr_un *)0)->sun_path) {
		fprintf(stderr, "usage: logcat SOCKET\n");
		return 2;
	}
	const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, argv[1]);
	unlink(addr.sun_path);
	if (fd < 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
		perror("logcat");
		return 1;
	}
	/* A service that has switched to its own user must still reach it. */
	chmod(addr.sun_path, 0666);
	char message[8192];
	for (;;) {
		const ssize_t n = recv(fd, message, sizeof message - 1, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			perror("logcat");
			return 1;
		}
		message[n] = '\0';
		if (n > 0 && message[n - 1] == '\n')
			message[n - 1] = '\0';
		print_message(message);
	}
}
