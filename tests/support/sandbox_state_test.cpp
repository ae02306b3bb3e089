// SPDX-License-Identifier: MIT
// The kit's restoring of the sandbox between cases: whatever a case leaves
// under /run, /tmp and /dev, and in the test process, is gone afterwards,
// and what was there before stays.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "kvor_test.h"
#include "sandbox_state.h"

namespace {

bool mounted_at(const std::string &path)
{
	return kt::read_file("/proc/self/mountinfo").find(" " + path + " ") != std::string::npos;
}

int subreaper()
{
	int on = -1;
	prctl(PR_GET_CHILD_SUBREAPER, &on);
	return on;
}

// In a child, so that the umask and the subreaper flag it changes are not
// the test process's.
TEST(SandboxState, UndoesWhatACaseLeft)
{
	KVOR_REQUIRE_ROOT(); // the mounts
	const kt::Fields f = kt::run_child([](kt::Report &r) {
		kt::make_dirs("/run/kept");
		kt::write_file("/tmp/kept", "there before\n");
		kt::write_file("/run/kept/inside", "there before\n");
		const kt::SandboxState start;
		const mode_t run_mode = static_cast<mode_t>(kt::file_mode("/run"));
		const mode_t mask = umask(0);
		umask(mask);
		const int reaper = subreaper(); // qemu-user cannot tell: -1 before and after

		// What a case might leave: a run directory it locked itself out
		// of, a file in it, links to what stays, a mount inside a mount,
		// /dev/log, a file in /tmp.
		kt::make_dirs("/var/run/svcd/deep/er");
		kt::write_file("/var/run/svcd/deep/er/svcd.pid", "1\n");
		symlink("/tmp/kept", "/run/svcd/link");
		symlink("/run/kept", "/run/svcd/dirlink");
		mkdir("/run/mnt", 0755);
		r.add("mount", mount("none", "/run/mnt", "tmpfs", 0, nullptr) == 0 ? "made" : kt::errno_text(errno));
		mkdir("/run/mnt/inner", 0755);
		r.add("inner mount",
		      mount("none", "/run/mnt/inner", "tmpfs", 0, nullptr) == 0 ? "made" : kt::errno_text(errno));
		kt::write_file("/run/mnt/inner/file", "x");
		chmod("/run/svcd/deep", 0);
		chmod("/run/svcd", 0);
		const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		std::strcpy(addr.sun_path, "/dev/log");
		r.add("dev log", bind(log, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? "bound"
		                                                                                  : kt::errno_text(errno));
		close(log);
		kt::write_file("/tmp/left", "x");
		chmod("/run", 0700);
		umask(0077);
		prctl(PR_SET_CHILD_SUBREAPER, 1);

		start.restore();

		r.add("run", kt::exists("/run/svcd") || kt::exists("/run/mnt") ? "left" : "clean");
		r.add("mounts", mounted_at("/run/mnt") || mounted_at("/run/mnt/inner") ? "left" : "clean");
		r.add("dev", kt::exists("/dev/log") ? "left" : "clean");
		r.add("tmp", kt::exists("/tmp/left") ? "left" : "clean");
		const bool kept = kt::read_file("/tmp/kept") == "there before\n" &&
		                  kt::read_file("/run/kept/inside") == "there before\n";
		r.add("kept", kept ? "kept" : "lost");
		r.add("run mode", kt::file_mode("/run") == static_cast<int>(run_mode) ? "as before" : "changed");
		const mode_t now = umask(0);
		r.add("umask", now == mask ? "as before" : "changed");
		r.add("subreaper", subreaper() == reaper ? "as before" : "changed");
	});
	EXPECT_EQ(f, (kt::Fields{{"exit", "0"},
	                         {"mount", "made"},
	                         {"inner mount", "made"},
	                         {"dev log", "bound"},
	                         {"run", "clean"},
	                         {"mounts", "clean"},
	                         {"dev", "clean"},
	                         {"tmp", "clean"},
	                         {"kept", "kept"},
	                         {"run mode", "as before"},
	                         {"umask", "as before"},
	                         {"subreaper", "as before"}}));
}

// What a case registers with after_each_case runs once per case, in order.
int undone;
void first_undo() { undone = undone * 10 + 1; }
void second_undo() { undone = undone * 10 + 2; }
const bool registered = kt::after_each_case(first_undo) && kt::after_each_case(second_undo);

TEST(SandboxState, RunsTheRegisteredUndoings)
{
	ASSERT_TRUE(registered);
	undone = 0;
	kt::undo_case_leftovers();
	EXPECT_EQ(undone, 12);
}

} // namespace
