/* SPDX-License-Identifier: MIT */
/* naive [USER GROUP]: a service as a new user writes it, with no starter
 * of its own: main calls kvor_daemon and trusts its result. */
#include <stddef.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kvor.h>

int main(int argc, char **argv)
{
	const mode_t mask = 022;
	const char *user = argc > 2 ? argv[1] : NULL;
	const char *group = argc > 2 ? argv[2] : NULL;
	if (kvor_daemon("naive", &mask, user, group, KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE, NULL) < 0)
		return 1;
	for (;;)
		pause();
}
