// SPDX-License-Identifier: MIT
#include <stdlib.h>
#include <string.h>

#include "frame/frame.h"

char *daemon_name;
bool quiet_flag;
int lost_name_error;

void store_daemon_name(const char *name)
{
	if (name == nullptr || *name == '\0')
		return;
	ErrnoScope err; // a failed strdup leaves no name, and the caller's errno
	free(daemon_name);
	daemon_name = nullptr;
	lost_name_error = 0;
	const char *base = name;
	for (const char *c = name; *c != '\0'; ++c)
		if (*c == '/')
			base = c + 1;
	if (*base == '\0')
		return;
	daemon_name = strdup(base);
	if (daemon_name == nullptr)
		lost_name_error = errno != 0 ? errno : ENOMEM;
}
