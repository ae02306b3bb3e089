// SPDX-License-Identifier: MIT
#include "sandbox_state.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kvor_test.h"

namespace kt {

namespace {

const char *const roots[] = {"/run", "/tmp", "/dev"};

std::vector<std::string> names_in(const std::string &path)
{
	std::vector<std::string> names;
	DIR *d = opendir(path.c_str());
	if (d == nullptr)
		return names;
	while (const dirent *e = readdir(d))
		if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
			names.emplace_back(e->d_name);
	closedir(d);
	return names;
}

// mountinfo's fifth field, with its octal escapes ("\040" for a space) undone.
std::vector<std::string> mount_points()
{
	std::vector<std::string> points;
	std::istringstream in(read_file("/proc/self/mountinfo"));
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::string field, point;
		for (int i = 0; i < 5 && fields >> field; ++i)
			point = field;
		std::string plain;
		for (size_t i = 0; i < point.size(); ++i) {
			if (point[i] == '\\' && i + 3 < point.size()) {
				plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
				i += 3;
			} else {
				plain += point[i];
			}
		}
		points.push_back(plain);
	}
	return points;
}

bool below_a_root(const std::string &path)
{
	for (const char *root : roots)
		if (path.rfind(std::string(root) + "/", 0) == 0)
			return true;
	return false;
}

// Removes name in dir whatever it is, without following a link; a directory
// that was made unreadable or unwritable is opened up first.
void remove_entry(int dir, const char *name)
{
	struct stat st;
	if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return;
	if (S_ISDIR(st.st_mode)) {
		fchmodat(dir, name, 0700, 0);
		const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd >= 0) {
			if (DIR *d = fdopendir(fd)) {
				std::vector<std::string> inner;
				while (const dirent *e = readdir(d))
					if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
						inner.emplace_back(e->d_name);
				for (const std::string &each : inner)
					remove_entry(dirfd(d), each.c_str());
				closedir(d);
			} else {
				close(fd);
			}
		}
		unlinkat(dir, name, AT_REMOVEDIR);
		return;
	}
	unlinkat(dir, name, 0);
}

// Filled before main, by namespace-scope registrations.
std::vector<void (*)()> &undos()
{
	static std::vector<void (*)()> registered;
	return registered;
}

} // namespace

bool after_each_case(void (*undo)())
{
	undos().push_back(undo);
	return true;
}

void undo_case_leftovers()
{
	for (void (*undo)() : undos())
		undo();
}

SandboxState::SandboxState() : umask_(umask(0))
{
	umask(umask_);
	for (const char *root : roots)
		roots_.push_back({root, static_cast<mode_t>(file_mode(root)), names_in(root)});
	mounts_ = mount_points();
	prctl(PR_GET_CHILD_SUBREAPER, &subreaper_);
}

void SandboxState::restore() const
{
	umask(umask_);
	// Orphans that would come to the test process go to the sandbox's init
	// again, which reaps them.
	prctl(PR_SET_CHILD_SUBREAPER, subreaper_);
	// Before anything is removed, so that no request reaches a FUSE server
	// left behind; a lazy unmount takes the mounts below it along.
	for (const std::string &point : mount_points())
		if (below_a_root(point) && std::find(mounts_.begin(), mounts_.end(), point) == mounts_.end())
			umount2(point.c_str(), MNT_DETACH);
	for (const Root &root : roots_) {
		const int dir = open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (dir < 0)
			continue;
		for (const std::string &name : names_in(root.path))
			if (std::find(root.entries.begin(), root.entries.end(), name) == root.entries.end())
				remove_entry(dir, name.c_str());
		fchmod(dir, root.mode);
		close(dir);
	}
}

} // namespace kt
