// SPDX-License-Identifier: MIT
// A host program for kvor_daemon, run in a forked process: whatever process
// the call returns in (the host itself, or its detached child) reports what
// it sees back to the test, in the kit's key=value report.
#ifndef KVOR_TEST_ENTRY_HOST_H
#define KVOR_TEST_ENTRY_HOST_H

#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "kvor_test.h"

namespace host {

using kt::caller_errno;
// Report::follow_up when no later call was made; no result code is positive.
inline constexpr int no_follow_up = 1;

struct Report {
	pid_t host = 0;      // the process that made the call
	pid_t pid = 0;       // the process the call returned in
	pid_t ppid = 0;
	pid_t sid = 0;
	int result = 0;
	int err = 0;         // errno right after the call
	int follow_up = no_follow_up; // a later call's result, when the case makes one
	int denial = 0;      // a case's deny_* result, when it sets one up
	mode_t umask = 0;
	std::string text;    // *error_text, or "<untouched>"
	std::string cwd;
	std::string out;     // what standard output is
	std::string note;    // why the case could not run, when it could not
};

struct Call {
	const char *name = nullptr;
	const mode_t *mask = nullptr;
	const char *user = nullptr;
	const char *group = nullptr;
	int options = 0;
	bool want_text = true;
};

// Makes the call with errno set to caller_errno and fills in the report.
void call_daemon(const Call &call, Report &report);

// Runs body in a forked host and returns the report sent by whichever process
// got to the end of body. A detached child that lingers stays alive after
// reporting, until the test (or the sandbox) ends it.
struct Hosted {
	Report report;
	bool received = false;
	int host_exit = -1; // the host's exit code, 128 + signal, or -1 when it hung
};
Hosted run(const std::function<void(Report &)> &body, bool linger = false);

std::string link_of(const char *path);

} // namespace host

#endif
