// SPDX-License-Identifier: MIT
#include <grp.h>
#include <pwd.h>
#include <syslog.h>

#include "frame/frame.h"

namespace {

constexpr uid_t unchanged = static_cast<uid_t>(-1);

// Already the target user in effect, and not root in reality: only the real
// id is aligned; groups stay as they are.
int align_real_user(const passwd *pw)
{
	if (setreuid(pw->pw_uid, unchanged) != 0) {
		log_msg(LOG_ERR, "Failed setting real uid to %d.\n", static_cast<int>(pw->pw_uid));
		return KVOR_ERR_SET_RUID;
	}
	return KVOR_OK;
}

} // namespace

// -976 and -977 leave the caller's errno, not the failure's: the scope
// captures nothing on those ways out.
[[gnu::visibility("default")]]
int kvor_set_uid_gid(const char *user, const char *group)
{
	ErrnoScope err;
	if (user == nullptr || group == nullptr)
		return KVOR_OK;

	errno = 0; // a user who simply does not exist leaves errno 0
	const passwd *pw = getpwnam(user);
	if (pw == nullptr) {
		err.capture();
		log_msg(LOG_ERR, "Couldn't get uid for user \"%s\".", user);
		return KVOR_ERR_GET_UID;
	}
	if (geteuid() == pw->pw_uid) {
		if (getuid() != 0)
			return align_real_user(pw);
		// Started by root with the target's effective id: take root back
		// first, so that the full switch can drop every id and group.
		if (setreuid(unchanged, 0) != 0) {
			log_msg(LOG_ERR, "Failed setting effective uid to 0.\n");
			return KVOR_ERR_SET_EUID;
		}
	}

	errno = 0;
	const struct group *gr = getgrnam(group);
	if (gr == nullptr) {
		err.capture();
		log_msg(LOG_ERR, "Couldn't get gid for group \"%s\".", group);
		return KVOR_ERR_GET_GID;
	}
	const gid_t gid = gr->gr_gid;
	if (setgid(gid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed setting gid to %d: %m", static_cast<int>(gid));
		return KVOR_ERR_SET_GID;
	}
	if (initgroups(pw->pw_name, gid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Unable to run initgroups() with username: %s, gid: %d: %m", pw->pw_name,
		        static_cast<int>(gid));
		return KVOR_ERR_INITGROUPS;
	}
	if (setuid(pw->pw_uid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed setting uid to %d: %m", static_cast<int>(pw->pw_uid));
		return KVOR_ERR_SET_UID;
	}
	return KVOR_OK;
}
