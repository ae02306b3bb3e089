// A host program for kvor_daemon, run in a forked process: whatever process
// the call returns in (the host itself, or its detached child) reports what
// it sees back to the test through a pipe.
#ifndef KVOR_TEST_ENTRY_HOST_H
#define KVOR_TEST_ENTRY_HOST_H

#include <functional>
#include <string>
#include <sys/types.h>

namespace host {

// The caller's errno before each call; no call of the library produces it.
inline constexpr int entry_errno = 4321;
// Report::follow_up when no later call was made; no result code is positive.
inline constexpr int no_follow_up = 1;

// Sent whole in one write, so a report from a detached child arrives intact.
struct Report {
	pid_t host;        // the process that made the call
	pid_t pid;         // the process the call returned in
	pid_t ppid;
	pid_t sid;
	int result;
	int err;           // errno right after the call
	int follow_up;     // a later call's result, when the case makes one
	mode_t umask;
	char text[96];     // *error_text, or "<untouched>"
	char cwd[128];
	char out[128];     // what standard output is
	char note[160];    // why the case could not run, when it could not
};

struct Call {
	const char *name = nullptr;
	const mode_t *mask = nullptr;
	const char *user = nullptr;
	const char *group = nullptr;
	int options = 0;
	bool want_text = true;
};

// Makes the call with errno set to entry_errno and fills in the report.
void call_daemon(const Call &call, Report &report);

// Runs body in a forked host and returns the report sent by whichever process
// got to the end of body. A detached child that lingers stays alive after
// reporting, until the test (or the sandbox) ends it.
struct Hosted {
	Report report;
	bool received;
	int host_status;   // wait status of the host
};
Hosted run(const std::function<void(Report &)> &body, bool linger = false);

std::string link_of(const char *path);

} // namespace host

#endif
