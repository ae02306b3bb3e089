// Process control: detaching, stopping the recorded instance, and who may
// be stopped. The user and group switch is the public kvor_set_uid_gid().
#ifndef KVOR_PROCESS_H
#define KVOR_PROCESS_H

#include "frame/frame.h"

struct pid_file_facts;

// 0 in the detached child, -1 on failure; the caller's process ends inside.
int detach_process(int nochdir, int noclose);
int stop_running_daemon();
// Whether root may signal pid, named by a file with these facts.
bool may_signal_recorded(pid_t pid, const pid_file_facts *facts);

#endif
