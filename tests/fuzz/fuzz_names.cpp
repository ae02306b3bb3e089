// SPDX-License-Identifier: MIT
// Arbitrary daemon, user and group names (NUL-separated in the input, a
// last byte choosing options): the stored name is a base name or none, the
// path stays in its buffer under /var/run/, and every request ends with one
// of the codes its steps can give. Never detaches or stops, and never
// switches to a user and group that both exist.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "pidfile/pidfile.h"

namespace {

// errno set before a call; no call of the library produces it, so "kept" shows.
constexpr int caller_errno = 4321;

bool allowed(int r)
{
	switch (r) {
	case 0:
	case KVOR_ERR_USER_GROUP_PAIR:
	case KVOR_ERR_GET_GID:
	case KVOR_ERR_GET_UID:
	case KVOR_ERR_PID_NAME:
	case KVOR_ERR_PID_CREATE:
	case KVOR_ERR_ALREADY_RUNNING:
		return true;
	default:
		return false;
	}
}

void check_stored_name()
{
	if (daemon_name != nullptr && (*daemon_name == '\0' || std::strchr(daemon_name, '/') != nullptr))
		std::abort();
	const char *path = pid_file_path(daemon_name);
	if (std::strlen(path) > 1023 || std::strncmp(path, "/var/run/", 9) != 0)
		std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0)
		return 0;
	const int choice = data[size - 1];
	std::vector<std::string> parts(3);
	size_t part = 0;
	for (size_t i = 0; i + 1 < size; ++i) {
		if (data[i] == '\0' && part < 2)
			++part;
		else
			parts[part] += static_cast<char>(data[i]);
	}
	const char *name = (choice & 1) != 0 ? nullptr : parts[0].c_str();
	const char *user = (choice & 2) != 0 ? parts[1].c_str() : nullptr;
	const char *group = (choice & 4) != 0 ? parts[2].c_str() : nullptr;
	if (user != nullptr && group != nullptr && getpwnam(user) != nullptr && getgrnam(group) != nullptr)
		return 0;

	store_daemon_name(name);
	check_stored_name();

	const int options = KVOR_NO_DETACH | (choice & 0x10 ? KVOR_REFUSE_IF_RUNNING : 0) |
	                    (choice & 0x20 ? KVOR_CREATE_PID_FILE : 0) | (choice & 0x40 ? KVOR_QUIET : 0);
	const mode_t mask = static_cast<mode_t>(choice * 0x01010101u);
	const char *text = nullptr;
	errno = caller_errno;
	const int r = kvor_daemon(name, (choice & 8) != 0 ? &mask : nullptr, user, group, options, &text);
	if (!allowed(r) || text == nullptr || std::strcmp(text, kvor_translated_error(r)) != 0)
		std::abort();
	if (r == 0 && errno != caller_errno)
		std::abort();
	check_stored_name();
	// The user-and-group export on its own, with the same names.
	const int s = kvor_set_uid_gid(user, group);
	if (s != 0 && s != KVOR_ERR_GET_UID && s != KVOR_ERR_GET_GID)
		std::abort();
	return 0;
}
