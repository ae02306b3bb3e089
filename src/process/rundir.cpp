// SPDX-License-Identifier: MIT
#include <fcntl.h>

#include "process/process.h"

// O_PATH opens nothing on the file system there.
int open_var_run()
{
	return open_nointr("/var/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The name is looked up in /var/run, never inside the directory it names:
// a lookup there would ask whatever is mounted on it.
int open_run_dir_at(int parent, const char *name)
{
	return openat_nointr(parent, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// A directory on another device than /var/run is a mount over the run
// directory, whose contents its mounter invents (a bind mount of the same
// file system is not); statx with AT_STATX_DONT_SYNC asks no FUSE server,
// the fstat where statx is missing may.
bool judge_run_dir(int dirfd, int parent, RunDirFacts *facts)
{
	NodeFacts dir;
	if (!node_at(dirfd, "", AT_EMPTY_PATH, &dir))
		return false;
	if (parent >= 0) {
		NodeFacts var_run;
		if (!node_at(parent, "", AT_EMPTY_PATH, &var_run) || !var_run.same_device(dir))
			return false;
	}
	*facts = {dir.owner, dir.mode};
	return true;
}
