/* SPDX-License-Identifier: MIT */
/* kvor: turn a program into a well-behaved Linux daemon.
 *
 * Every call that can fail returns 0 or a negative KVOR_ERR_* code and keeps
 * the caller's errno on success. Diagnostics go to syslog() under the host's
 * openlog() settings, unless KVOR_QUIET was given to the last kvor_daemon().
 * The library keeps process-wide state and serves one thread at a time. */
#ifndef KVOR_H
#define KVOR_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option bits of kvor_daemon(); other bits are ignored. */
enum {
	KVOR_REFUSE_IF_RUNNING = 0x002, /* fail with -993 if the PID file names a live process */
	KVOR_CREATE_PID_FILE   = 0x004, /* write /var/run/NAME/NAME.pid as the last step */
	KVOR_NO_DETACH         = 0x008, /* stay in the foreground */
	KVOR_KILL_RUNNING      = 0x080, /* stop the recorded instance, nothing else */
	KVOR_NO_CHDIR          = 0x100, /* when detaching, keep the working directory */
	KVOR_NO_CLOSE          = 0x200, /* when detaching, keep stdin, stdout and stderr */
	KVOR_QUIET             = 0x400  /* no syslog output until the next kvor_daemon() */
};

/* Result codes; kvor_translated_error() gives each one's text. */
enum {
	KVOR_OK                  = 0,
	KVOR_ERR_USER_GROUP_PAIR = -975,
	KVOR_ERR_SET_RUID        = -976,
	KVOR_ERR_SET_EUID        = -977,
	KVOR_ERR_SET_UID         = -978,
	KVOR_ERR_INITGROUPS      = -979,
	KVOR_ERR_SET_GID         = -980,
	KVOR_ERR_GET_GID         = -981,
	KVOR_ERR_GET_UID         = -982,
	KVOR_ERR_SET_UID_GID     = -983,
	KVOR_ERR_KILL            = -984,
	KVOR_ERR_CHILD_RESULT    = -985,
	KVOR_ERR_FORK            = -986,
	KVOR_ERR_PID_NAME        = -987,
	KVOR_ERR_PID_WRITE       = -988,
	KVOR_ERR_PID_CLOSE       = -989,
	KVOR_ERR_PID_UNLOCK      = -990,
	KVOR_ERR_PID_LOCK        = -991,
	KVOR_ERR_PID_CREATE      = -992,
	KVOR_ERR_ALREADY_RUNNING = -993,
	KVOR_ERR_BAD_INPUT       = -994,
	KVOR_ERR_NOT_INITIALIZED = -995,
	KVOR_ERR_FATAL           = -996,
	KVOR_ERR_UNEXPECTED      = -997,
	KVOR_ERR_NO_RETURN_VALUE = -998,
	KVOR_ERR_OTHER           = -999
};

/* Start a daemon, or with KVOR_KILL_RUNNING stop the recorded instance.
 * name: program name or path (its base name is kept); NULL or "" keeps the last one.
 * mask: umask to apply after detaching, or NULL. user, group: both or neither.
 * Returns 0 (in the detached child, unless KVOR_NO_DETACH; the caller's process
 * exits once the start has finished, with 0, or 1 when it failed in the child)
 * or a KVOR_ERR_* code. If error_text is not NULL it
 * receives the result's text on every return. errno: the failing system
 * call's when detaching, the user switch or the PID file fails; the
 * caller's otherwise, on every failure of a stop request included. */
int kvor_daemon(const char *name, const mode_t *mask, const char *user,
                const char *group, int options, const char **error_text);

/* Write this process's id to the PID file of the stored name, mode 0644, and
 * remove it when this process exits normally. Returns 0 or -987, -988, -989,
 * -992, -993. errno: the caller's on success, the failure's otherwise. */
int kvor_create_pid_file(void);

/* Switch to the named user and group (both names; NULL for either does
 * nothing). Returns 0 or -976 to -982. errno: the caller's on success. */
int kvor_set_uid_gid(const char *user, const char *group);

/* The constant text of a result code; never NULL, never touches errno. */
const char *kvor_translated_error(int code);

/* Print process, parent, session and group ids and the terminal to stderr. */
void dbg_daemon_status(void);

#ifdef __cplusplus
}
#endif

#endif
