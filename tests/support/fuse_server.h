// SPDX-License-Identifier: MIT
// A FUSE file system of the tests' own, served by a forked process straight
// over /dev/fuse (no libfuse): it answers as a case tells it, invents any
// owner, and may leave chosen requests unanswered for ever, as a hostile
// server would, to show that a call never waits on it.
#ifndef KVOR_TEST_FUSE_SERVER_H
#define KVOR_TEST_FUSE_SERVER_H

#include <string>
#include <sys/types.h>

namespace kt {

struct FuseFiles {
	bool is_file = true; // the root is a regular file (mounted on one), else a directory
	uid_t owner = 0;     // what it claims
	gid_t group = 0;
	mode_t mode = 0644;
	std::string contents; // what a read of the file gives
	bool default_permissions = false;
	// Requests left unanswered: none of them ever gets a reply.
	bool withhold_attributes = false; // GETATTR
	bool withhold_lookups = false;    // LOOKUP (a directory's names)
	bool withhold_opens = false;      // OPEN
};

// Mounts the server's file system on target (allow_other, for root's
// user_id and group_id) and serves it until destruction, which aborts the
// connection (so whatever still waits on it fails at once) and detaches the
// mount.
class FuseMount {
public:
	FuseMount(const std::string &target, const FuseFiles &files);
	~FuseMount();
	FuseMount(const FuseMount &) = delete;
	FuseMount &operator=(const FuseMount &) = delete;
	// "" once mounted, else why not (no /dev/fuse, mount refused).
	const std::string &unavailable() const { return why_; }
	// Requests of the file system seen so far: all but INIT, FORGET and the
	// release of an opened file; and of those, how many were opens or reads.
	int requests() const;
	int opens_or_reads() const;
	// Kills the server now: waiting requests end with an error.
	void abort();

private:
	std::string target_;
	std::string why_;
	pid_t server_ = -1;
	int *counts_ = nullptr; // shared with the server: [0] all, [1] opens and reads
	bool mounted_ = false;
};

} // namespace kt

#endif
