// SPDX-License-Identifier: MIT
#include <string.h>

#include "pidfile/pidfile.h"

namespace {

char pid_path_buffer[1024]; // the last path built
char place_buffer[1024];    // the last path taken apart, after "/var/run/"

constexpr char var_run[] = "/var/run/";
constexpr size_t var_run_length = sizeof var_run - 1;

// Copies text to out, never past limit; returns the new end.
char *append(char *out, const char *limit, const char *text)
{
	while (out < limit && *text != '\0')
		*out++ = *text++;
	return out;
}

} // namespace

// Built by hand: snprintf's format machinery would be the largest
// user-space cost of a PID-file check.
const char *pid_file_path(const char *name)
{
	const bool named = name != nullptr && *name != '\0';
	const char *const limit = pid_path_buffer + sizeof pid_path_buffer - 1;
	char *out = append(pid_path_buffer, limit, var_run);
	if (named) {
		out = append(out, limit, name);
		out = append(out, limit, "/");
		out = append(out, limit, name);
	} else {
		out = append(out, limit, "unknown");
	}
	out = append(out, limit, ".pid");
	*out = '\0';
	return pid_path_buffer;
}

// A name is a base name, so the path's last slash ends the directory; a
// path cut before its second slash lies in /var/run itself.
PidFilePlace pid_file_place(const char *name)
{
	const char *const path = pid_file_path(name);
	const char *const rest = path + var_run_length;
	memcpy(place_buffer, rest, strlen(rest) + 1);
	char *const slash = strrchr(place_buffer, '/');
	if (slash == nullptr)
		return {path, "", place_buffer};
	*slash = '\0';
	return {path, place_buffer, slash + 1};
}
