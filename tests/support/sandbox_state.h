// SPDX-License-Identifier: MIT
// What a case may leave in the sandbox for the next one in the same
// process: entries under /run, /tmp and /dev, mounts on them, the umask,
// the test process taking orphans as their reaper.
#ifndef KVOR_SANDBOX_STATE_H
#define KVOR_SANDBOX_STATE_H

#include <string>
#include <sys/types.h>
#include <vector>

namespace kt {

// Taken when the test binary starts; restore() puts the sandbox back as it
// was then, so that a case finds no PID file, run directory, mount or
// /dev/log that an earlier case in the same process left. The tests run as
// root or as the sandbox's own user: what a case made, the test may remove.
class SandboxState {
public:
	SandboxState();
	// Unmounts what was mounted below the roots since, removes every entry
	// that was not there, gives the roots back their modes, and the umask
	// and the subreaper flag.
	void restore() const;

private:
	struct Root {
		std::string path;
		mode_t mode;
		std::vector<std::string> entries; // the names there at the start
	};
	std::vector<Root> roots_;
	std::vector<std::string> mounts_; // the mount points at the start
	mode_t umask_;
	int subreaper_ = 0;
};

// Runs what after_each_case registered, in that order.
void undo_case_leftovers();

} // namespace kt

#endif
