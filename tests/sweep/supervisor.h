// SPDX-License-Identifier: MIT
// Every system call of one request, seen by the kernel: the requesting
// process (and whatever it forks) runs under a seccomp filter that hands
// each call to this process, which counts the calls made between the two
// markers, answers the chosen one with an error, and lets every other one
// run as it was made.
#ifndef KVOR_SWEEP_SUPERVISOR_H
#define KVOR_SWEEP_SUPERVISOR_H

#include <functional>
#include <string>
#include <vector>

namespace sweep {

// The processes of a request: the one that makes it, and the first one it
// forks (a detaching start's child).
enum Role { caller = 0, child = 1 };

// Marks where the counted calls begin and end, in the requesting process
// (and in the child, which ends its count at its own end mark or its exit).
void begin_count();
void end_count();

// Which call to fail: the occurrence-th (from 1) counted call named name
// in role, with error; the index-th call of the clean run, by which a run
// is named. By name and occurrence, so that a wait that polls once more
// than the clean run did moves nothing after it. Error 0 fails none.
struct Plan {
	Role role = caller;
	int index = 0;
	int error = 0;
	std::string name;
	int occurrence = 0;
};

// A counted call: its name and its second argument (flock's operation).
struct Call {
	std::string name;
	unsigned long arg1;
};

struct Run {
	// The counted calls of each role, in order.
	std::vector<Call> calls[2];
	std::string failed;   // the name of the call that was failed, "" if none
	std::string report;   // everything the processes wrote to their report end
	int status = -1;      // the requesting process's wait status
	bool hung = false;    // not over within the bound, and killed
	std::string refused;  // why no run could be made here ("" when it ran)
	int refused_error = 0; // the errno that said so
};

// Forks a process that installs the filter and runs body(report_fd), which
// writes its key=value lines to report_fd and leaves; the run is over once
// every holder of report_fd has closed it and the process has been reaped.
Run supervise(const Plan &plan, const std::function<void(int report_fd)> &body, int bound_ms = 10000);

} // namespace sweep

#endif
