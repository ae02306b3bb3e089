// SPDX-License-Identifier: MIT
// Process control: detaching, stopping the recorded instance, and who may
// be stopped. The user and group switch is the public kvor_set_uid_gid().
#ifndef KVOR_PROCESS_H
#define KVOR_PROCESS_H

#include "frame/frame.h"

// 0 in the detached child, -1 on failure. The caller's process waits inside
// for the child's report_start() and ends with _exit(0) on success, else 1.
int detach_process(int nochdir, int noclose);
// In a detached child that has not reported yet: tells the caller's process
// how the start ended and closes the channel; elsewhere nothing. Keeps errno.
void report_start(bool succeeded);

// Stopping the recorded instance, and who may be stopped.
struct PidFileFacts;
int stop_running_daemon();
// Real or effective root, or CAP_KILL in effect: a stopper that judges what
// it is told to kill. errno as its calls leave it.
bool may_signal_any_user();
// What the stop takes from the directory that holds the PID file.
struct RunDirFacts {
	uid_t owner;
	mode_t mode;
};
// /var/run, and the directory name in it, opened O_PATH; -1 with errno.
int open_var_run();
int open_run_dir_at(int parent, const char *name);
// The directory's owner and mode; false when it cannot be judged or, with
// a parent (else -1), lies on another device than that.
bool judge_run_dir(int dirfd, int parent, RunDirFacts *facts);
// The user whose processes a file with these facts may name; false when it
// names nobody's.
bool file_counts_as(const PidFileFacts &file, const RunDirFacts &dir, uid_t *user);
// Whether pid's real user id is user: asked of pidfd (-1: none) where the
// kernel answers; false when no answer can be trusted to concern pid.
bool runs_as(pid_t pid, int pidfd, uid_t user);

#endif
