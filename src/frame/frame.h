// SPDX-License-Identifier: MIT
// The frame every other layer stands on: the module state and the log gate,
// over the system-call layer.
#ifndef KVOR_FRAME_H
#define KVOR_FRAME_H

#include "kvor.h"
#include "frame/syscalls.h"

// Module state, process-wide and unlocked.
extern char *daemon_name; // base name, heap-owned, never ""
extern bool quiet_flag;   // no syslog while set
// The errno of a name that was given but could not be stored, else 0: a
// request must not take such a call for one that cleared the name.
extern int lost_name_error;

void store_daemon_name(const char *name);
inline bool has_daemon_name() { return daemon_name != nullptr && *daemon_name != '\0'; }

// The only caller of syslog(): silent while quiet, errno left as it found it
// so that "%m" and the caller's errno handling both see the failure's value.
// Every format passed to it is spelt exactly as log scrapers match it,
// "Cant" and "Sucessfully" included.
void log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
