// SPDX-License-Identifier: MIT
#include "hostile.h"

#include <csignal>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hostile {

namespace {

Snapshot *current;
// The build tree, bound read-only into the sandbox; it may lie under /tmp,
// where CTest itself writes its logs while a test runs.
std::string build_tree;

int record(const char *path, const struct stat *st, int, FTW *)
{
	if (!build_tree.empty() && std::string(path).rfind(build_tree, 0) == 0)
		return 0;
	// /var/run is a link to /run: record the names the library uses.
	const std::string name = std::string(path).rfind("/run", 0) == 0 ? "/var" + std::string(path) : path;
	// A directory changes with every entry made in it: its entries tell.
	std::string what = std::to_string(st->st_mode);
	if (!S_ISDIR(st->st_mode))
		what += ' ' + std::to_string(st->st_size) + ' ' + std::to_string(st->st_mtim.tv_sec) + '.' +
		        std::to_string(st->st_mtim.tv_nsec);
	(*current)[name] = what;
	return 0;
}

} // namespace

Snapshot snapshot()
{
	Snapshot s;
	current = &s;
	char cwd[4096];
	build_tree = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
	for (const char *root : {"/run", "/tmp"})
		nftw(root, record, 16, FTW_PHYS);
	current = nullptr;
	return s;
}

std::set<std::string> changes(const Snapshot &before, const Snapshot &after)
{
	std::set<std::string> changed;
	for (const auto &[path, what] : after) {
		const auto it = before.find(path);
		if (it == before.end() || it->second != what)
			changed.insert(path);
	}
	for (const auto &[path, what] : before)
		if (after.count(path) == 0)
			changed.insert(path);
	return changed;
}

} // namespace hostile
