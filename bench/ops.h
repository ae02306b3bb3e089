// SPDX-License-Identifier: MIT
// The measured operations, each next to its floor: the same job done with
// the bare system calls it needs. Timed runs and the instruction counts
// share them, so both measure the same code.
#ifndef KVOR_BENCH_OPS_H
#define KVOR_BENCH_OPS_H

#include <cstdint>
#include <sys/types.h>

#include "heap.h"

namespace kb {

// One service name per operation, so that no operation sees another's file.
inline constexpr const char *create_name = "benchc";
inline constexpr const char *create_path = "/var/run/benchc/benchc.pid";
inline constexpr const char *check_name = "benchd";
inline constexpr const char *check_path = "/var/run/benchd/benchd.pid";
inline constexpr const char *stop_name = "benchs";
inline constexpr const char *stop_path = "/var/run/benchs/benchs.pid";

int64_t now_ns();

// Makes the three PID-file directories under the sandbox's private /run.
bool prepare_run_dirs();
// Writes pid and a newline to path, as a recorded instance would have.
bool record_pid(const char *path, pid_t pid);

// Stores name in the library (and sets quiet) without starting anything.
void store_name(const char *name);

// Creation of the current process's PID file.
int kvor_create();
int floor_create();

// The running-instance check on check_path, which names a live process.
int kvor_check();   // -993 expected
int floor_check();  // the recorded id expected

// Stopping pid, recorded in stop_path; both return once it is gone.
int kvor_stop();
int floor_stop(pid_t pid);

// The text of every code from -999 to 0 and one outside on each side.
const char *kvor_translate_all();
const char *floor_translate_all();

// Detaching, from a fresh child: the nanoseconds from the call until the
// detached grandchild runs (-1 on failure) and, when counted, the heap
// the call used, as the grandchild sees it. The minor page faults are the
// detached grandchild's until then and the starting child's whole life
// (the same harness around every kind of detach).
struct Detached {
	int64_t elapsed_ns = -1;
	HeapTally heap;
	long child_faults = -1;
	long starter_faults = -1;
};
Detached kvor_detach(bool count_heap = false);
Detached floor_detach();

// kvor_daemon's detach made by hand: the same system calls in the same
// order (the caller's id, SIGCHLD's handler and mask, /dev/null opened and
// judged, the report channel, the fork; the caller waits for the report,
// the child makes its session, root and streams, restores the signals and
// reports), so that what is left between the two is the library's own
// code. The variants swap the channel for a pipe, leave out the fstat, or
// also touch the pages the library's state and errno scope touch.
struct HandDetach {
	bool socket_channel = true;
	bool judge_null = true;
	bool touch_like_library = false;
};
Detached hand_detach(HandDetach how = {});

// What one minor page fault costs in a freshly forked child, the median of
// forks children: the first write to a page the parent had written (a
// copy), and the first read of a page of a mapped file in the page cache
// (libc's, one page per fault-around window). Zero where it failed.
struct FaultCost {
	double copy_ns = 0;
	double file_read_ns = 0;
	int pages = 0;
};
FaultCost fault_cost(int forks);

// Processes to stop. The victim is a child of a helper that does nothing
// but wait for it, so it is reaped at once and no probe sees a zombie.
class VictimSource {
public:
	VictimSource();
	~VictimSource();
	VictimSource(const VictimSource &) = delete;
	VictimSource &operator=(const VictimSource &) = delete;
	bool ok() const { return helper_ > 0; }
	pid_t helper() const { return helper_; }
	// A new live victim, or -1.
	pid_t next();
	// Blocks until the helper has reaped the last victim.
	bool wait_reaped();

private:
	pid_t helper_ = -1;
	int to_helper_ = -1;
	int from_helper_ = -1;
};

// Runs body in a forked child that reports one int64 back and leaves
// with _exit, so no at-exit handler of the child runs.
int64_t in_child(int64_t (*body)(void *), void *arg);

} // namespace kb

#endif
