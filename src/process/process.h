// Process control: detaching, stopping the recorded instance, and who may
// be stopped. The user and group switch is the public kvor_set_uid_gid().
#ifndef KVOR_PROCESS_H
#define KVOR_PROCESS_H

#include "frame/frame.h"

struct pid_file_facts;

// 0 in the detached child, -1 on failure. The caller's process waits inside
// for the child's report_start() and ends with _exit(0) on success, else 1.
int detach_process(int nochdir, int noclose);
// In a detached child that has not reported yet: tells the caller's process
// how the start ended and closes the channel; elsewhere nothing. Keeps errno.
void report_start(bool succeeded);
int stop_running_daemon();
// Whether root may signal pid, named by a file with these facts.
bool may_signal_recorded(pid_t pid, const pid_file_facts *facts);

#endif
