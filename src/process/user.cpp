#include <grp.h>
#include <pwd.h>
#include <syslog.h>

#include "internal.h"

namespace {

// Already running as the target user (effective id). An ordinary process
// only aligns its real id; one started by root takes root back first so that
// the full switch can drop every id and group.
// Returns 1 when the switch should go on, 0 or a code when it is over.
int align_effective_user(const passwd &pw, const ErrnoGuard &err)
{
	if (getuid() != 0) {
		if (setreuid(pw.pw_uid, static_cast<uid_t>(-1)) != 0) {
			log_msg(LOG_ERR, "Failed setting real uid to %d.\n", static_cast<int>(pw.pw_uid));
			return err.restore(KVOR_ERR_SET_RUID);
		}
		return err.restore(KVOR_OK);
	}
	if (setreuid(static_cast<uid_t>(-1), 0) != 0) {
		log_msg(LOG_ERR, "Failed setting effective uid to 0.\n");
		return err.restore(KVOR_ERR_SET_EUID);
	}
	return 1;
}

} // namespace

int kvor_set_uid_gid(const char *user, const char *group)
{
	ErrnoGuard err;
	if (user == nullptr || group == nullptr)
		return err.restore(KVOR_OK);

	errno = 0;
	const passwd *pw = getpwnam(user);
	if (pw == nullptr) {
		err.capture();
		log_msg(LOG_ERR, "Couldn't get uid for user \"%s\".", user);
		return err.leave(KVOR_ERR_GET_UID);
	}
	if (geteuid() == pw->pw_uid) {
		const int r = align_effective_user(*pw, err);
		if (r <= 0)
			return r;
	}

	errno = 0;
	const struct group *gr = getgrnam(group);
	if (gr == nullptr) {
		err.capture();
		log_msg(LOG_ERR, "Couldn't get gid for group \"%s\".", group);
		return err.leave(KVOR_ERR_GET_GID);
	}
	const gid_t gid = gr->gr_gid;
	if (setgid(gid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed setting gid to %d: %m", static_cast<int>(gid));
		return err.leave(KVOR_ERR_SET_GID);
	}
	if (initgroups(pw->pw_name, gid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Unable to run initgroups() with username: %s, gid: %d: %m", pw->pw_name,
		        static_cast<int>(gid));
		return err.leave(KVOR_ERR_INITGROUPS);
	}
	if (setuid(pw->pw_uid) != 0) {
		err.capture();
		log_msg(LOG_ERR, "Failed setting uid to %d: %m", static_cast<int>(pw->pw_uid));
		return err.leave(KVOR_ERR_SET_UID);
	}
	return err.restore(KVOR_OK);
}
