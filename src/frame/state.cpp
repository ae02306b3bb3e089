#include <cstdlib>
#include <string.h>

#include "internal.h"

char *daemon_name;
bool quiet_flag;
char pid_path_buffer[1024];
pid_t pid_file_owner;

void store_daemon_name(const char *name)
{
	if (name == nullptr || *name == '\0')
		return;
	const int saved = errno;
	std::free(daemon_name);
	daemon_name = nullptr;
	const char *base = name;
	for (const char *c = name; *c != '\0'; ++c)
		if (*c == '/')
			base = c + 1;
	if (*base != '\0')
		daemon_name = strdup(base);
	errno = saved;
}
