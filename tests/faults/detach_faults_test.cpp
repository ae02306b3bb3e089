// SPDX-License-Identifier: MIT
// Faults on each step of detaching: before the fork the caller's SIGCHLD
// handling is put back; after it the child reports, undoes nothing once it
// is in the background, and the host's process ends with 1.
#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <cstdlib>
#include <vector>
#include <cstdio>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

using ft::E;

void host_chld(int) {}

std::string handler_kind(void (*h)(int))
{
	if (h == host_chld)
		return "host";
	if (h == SIG_DFL)
		return "default";
	Dl_info info;
	if (dladdr(reinterpret_cast<void *>(h), &info) != 0 && info.dli_fname != nullptr &&
	    std::string(info.dli_fname).find("libkvor.so") != std::string::npos)
		return "library";
	return "other";
}

// What the process that got the result back sees of itself.
void describe(kt::Report &r, pid_t host, int result, int err, const char *text)
{
	struct sigaction now {};
	sigaction(SIGCHLD, nullptr, &now);
	sigset_t mask;
	sigprocmask(SIG_SETMASK, nullptr, &mask);
	// SIGTTOU, SIGTTIN, SIGTSTP: "i" ignored, "d" default.
	std::string job;
	for (int s : {SIGTTOU, SIGTTIN, SIGTSTP}) {
		struct sigaction a {};
		sigaction(s, nullptr, &a);
		job += a.sa_handler == SIG_IGN ? 'i' : a.sa_handler == SIG_DFL ? 'd' : '?';
	}
	r.add("detached", getpid() != host);
	r.add("session", getsid(0) == getpid());
	r.add("result", result);
	r.add("errno", err);
	r.add("handler", handler_kind(now.sa_handler));
	r.add("chld_blocked", sigismember(&mask, SIGCHLD));
	r.add("job", job);
	r.add("umask", static_cast<long>(umask(0)));
	r.add("text", text != nullptr ? text : "<null>");
}

struct DetachCase {
	const char *name;
	std::vector<ft::Arm> arms;
	bool detached; // did the failure happen in the detached child?
	int err;
	std::string handler;
	bool chld_blocked;
	std::string job;
	std::string log;
	mode_t mask = 0; // 0: 0777 in the child, the host's 022 in its own process
	int options = KVOR_NO_CHDIR | KVOR_NO_CLOSE;
	bool session = true; // a detached child is in a session of its own
};
void PrintTo(const DetachCase &c, std::ostream *os) { kt::print_case(c, os); }

// The host has its own SIGCHLD handler, SIGCHLD blocked and umask 022.
std::vector<DetachCase> detach_cases()
{
	return {
		// Before the fork: nothing or everything is put back.
		{"EmptySetFails", {ft::fail("sigemptyset", EINVAL)}, false, EINVAL, "host", true, "ddd",
		 "Failed sigemptyset(). " + E(EINVAL)},
		{"AddSetFails", {ft::fail("sigaddset", EINVAL)}, false, EINVAL, "host", true, "ddd",
		 "Failed sigaddset(). " + E(EINVAL)},
		{"ActionFails", {ft::fail("sigaction", EINVAL)}, false, EINVAL, "host", true, "ddd",
		 "Failed sigaction(). " + E(EINVAL)},
		{"UnblockFailsAndTheActionIsPutBack", {ft::fail("sigprocmask", EINVAL)}, false, EINVAL,
		 "host", true, "ddd", "Failed sigprocmask(). " + E(EINVAL)},
		// The undoing calls' own failures are ignored: errno stays the first.
		{"UnblockFailsAndSoDoesTheUndo",
		 {ft::fail("sigprocmask", EINVAL), ft::fail("sigaction", EFAULT, 2)}, false, EINVAL,
		 "library", true, "ddd", "Failed sigprocmask(). " + E(EINVAL)},
		{"ForkFailsAndBothArePutBack", {ft::fail("fork", EAGAIN)}, false, EAGAIN, "host", true,
		 "ddd", "Failed daemon(). " + E(EAGAIN)},
		{"ForkFailsWithTheNullDeviceOpen", {ft::fail("fork", EAGAIN)}, false, EAGAIN, "host", true,
		 "ddd", "Failed daemon(). " + E(EAGAIN), 0, KVOR_NO_CHDIR},
		{"ForkFailsAndSoDoBothUndos",
		 {ft::fail("fork", EAGAIN), ft::fail("sigaction", EINVAL, 2),
		  ft::fail("sigprocmask", EINVAL, 2)},
		 false, EAGAIN, "library", false, "ddd", "Failed daemon(). " + E(EAGAIN)},
		{"ChannelFailsAndBothArePutBack", {ft::fail("socketpair", EMFILE)}, false, EMFILE, "host",
		 true, "ddd", "Failed daemon(). " + E(EMFILE)},
		{"NullFailsAndBothArePutBack", {ft::fail("open", EMFILE)}, false, EMFILE, "host", true, "ddd",
		 "Failed daemon(). " + E(EMFILE), 0, KVOR_NO_CHDIR},
		// In the child, before its own steps: the same line, and the same undoing.
		{"ChildSessionFailsAndBothArePutBack", {ft::fail("setsid", EPERM)}, true, EPERM, "host",
		 true, "ddd", "Failed daemon(). " + E(EPERM), 022,
		 KVOR_NO_CHDIR | KVOR_NO_CLOSE, false},
		// After the fork: the child reports, nothing is undone.
		{"ChildActionFails", {ft::fail("sigaction", EINVAL, 2)}, true, EINVAL, "library", false,
		 "ddd", "Failed sigaction(). " + E(EINVAL)},
		{"ChildMaskFails", {ft::fail("sigprocmask", EINVAL, 2)}, true, EINVAL, "host", false, "ddd",
		 "Failed sigprocmask(). " + E(EINVAL)},
		{"IgnoringTTOUFails", {ft::fail("signal", EINVAL, 1)}, true, EINVAL, "host", true, "ddd",
		 "Failed to ignore SIGTTOU. " + E(EINVAL)},
		{"IgnoringTTINFails", {ft::fail("signal", EINVAL, 2)}, true, EINVAL, "host", true, "idd",
		 "Failed to ignore SIGTTIN. " + E(EINVAL)},
		{"IgnoringTSTPFails", {ft::fail("signal", EINVAL, 3)}, true, EINVAL, "host", true, "iid",
		 "Failed to ignore SIGTSTP. " + E(EINVAL)},
	};
}

class DetachFaults : public ft::Faults, public testing::WithParamInterface<DetachCase> {};

TEST_P(DetachFaults, UndoRulesAndTheReport)
{
	const DetachCase &c = GetParam();
	use_name("svcd");
	const pid_t test = getpid();
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		const pid_t host = getpid();
		struct sigaction mine {};
		mine.sa_handler = host_chld;
		mine.sa_flags = SA_NOCLDSTOP;
		sigaction(SIGCHLD, &mine, nullptr);
		sigset_t chld;
		sigemptyset(&chld);
		sigaddset(&chld, SIGCHLD);
		sigprocmask(SIG_BLOCK, &chld, nullptr);
		umask(022);
		const int fds = kt::open_fds();
		ft::arm(c.arms);
		errno = kt::caller_errno;
		const char *text = nullptr;
		const int result = kvor_daemon(nullptr, nullptr, nullptr, nullptr, c.options, &text);
		describe(r, host, result, errno, text);
		r.add("fds_added", kt::open_fds() - fds);
	});
	EXPECT_EQ(got["exit"], c.detached ? "1" : "0")
		<< "a failure in the child ends the host's process with 1; before the fork it returns";
	EXPECT_EQ(got["detached"], std::to_string(c.detached));
	EXPECT_EQ(got["session"], std::to_string(c.detached && c.session));
	EXPECT_EQ(got["result"], std::to_string(KVOR_ERR_FORK));
	EXPECT_EQ(got["errno"], std::to_string(c.err)) << E(c.err);
	EXPECT_EQ(got["text"], "The fork operation failed.");
	// The channel and the null device, opened for the fork, are closed again.
	EXPECT_EQ(got["fds_added"], "0") << "descriptors left open by the failed call";
	EXPECT_EQ(got["handler"], c.handler) << "SIGCHLD disposition";
	EXPECT_EQ(got["chld_blocked"], std::to_string(c.chld_blocked)) << "SIGCHLD in the signal mask";
	EXPECT_EQ(got["job"], c.job) << "SIGTTOU, SIGTTIN, SIGTSTP";
	EXPECT_EQ(got["umask"], std::to_string(c.mask != 0 ? c.mask : c.detached ? 0777u : 022u))
		<< "file-creation mask";
	const std::vector<LogLine> want = {{LOG_ERR, c.log}};
	EXPECT_EQ(new_lines(1), want);
	EXPECT_EQ(getpid(), test);
}

INSTANTIATE_TEST_SUITE_P(Detach, DetachFaults, testing::ValuesIn(detach_cases()),
                         kt::case_name);

// Starts a host that arms the interposer and calls kvor_daemon; the process
// the call returns in reports its result, errno and pid and leaves.
pid_t start_host(const std::vector<ft::Arm> &arms, int options, const kt::Pipe &report)
{
	std::fflush(nullptr);
	const pid_t host = fork();
	if (host != 0)
		return host;
	ft::arm(arms);
	errno = kt::caller_errno;
	const int r = kvor_daemon(nullptr, nullptr, nullptr, nullptr, options, nullptr);
	kt::Report seen;
	seen.add("result", r);
	seen.add("errno", errno);
	seen.add("pid", getpid());
	report.send(seen.text());
	_exit(0);
}

// The host's one child: its detached child, forked by the call.
pid_t child_of(pid_t host)
{
	const std::string path = "/proc/" + std::to_string(host) + "/task/" + std::to_string(host) + "/children";
	const std::string children = kt::read_file(path);
	return children.empty() ? -1 : std::stoi(children);
}

constexpr int detach_and_create = KVOR_CREATE_PID_FILE | KVOR_NO_CHDIR | KVOR_NO_CLOSE;

// A host whose detached child is held at its call to fn.
class ReportFaults : public ft::Faults {
protected:
	// Starts the host, its child to be held at fn; the host's pid.
	pid_t start_held(const char *fn, int options)
	{
		use_name("svcd");
		kt::make_dirs(kt::svcd_dir);
		const pid_t host = start_host({ft::hold(fn, hold.held_end())}, options, report);
		report.close_write();
		return host;
	}

	ft::Hold hold;
	kt::Pipe report;
};

// Held in its lock wait at creation, the child dies without a word: the
// caller's process ends with 1 while the child is still held.
TEST_F(ReportFaults, ChildKilledBeforeItReportsEndsTheCallerWithOne)
{
	const pid_t host = start_held("flock", detach_and_create);
	ASSERT_TRUE(hold.reached()) << "the child never reached its lock";
	const pid_t child = child_of(host);
	ASSERT_GT(child, 0);
	kill(child, SIGKILL);
	const int status = kt::reap(host, 10000);
	EXPECT_EQ(kt::exit_code(status), 1) << "the caller's process, its child killed";
	EXPECT_EQ(report.receive_all(), "") << "nobody got to the end of the call";
	EXPECT_EQ(kt::read_file(kt::svcd_pid), "") << "opened before the lock, never written";
}

// The caller's process killed by its shell while the child is held: the
// child's report goes nowhere, without a SIGPIPE, and its start stands.
TEST_F(ReportFaults, CallerKilledBeforeTheReportLeavesTheDaemonRunning)
{
	const pid_t host = start_held("flock", detach_and_create);
	ASSERT_TRUE(hold.reached()) << "the child never reached its lock";
	const pid_t child = child_of(host);
	kill(host, SIGKILL);
	EXPECT_EQ(kt::exit_code(kt::reap(host, 10000)), 128 + SIGKILL);
	hold.release();
	const std::string got = report.receive_all();
	const kt::Fields from_daemon = {
		{"result", "0"}, {"errno", std::to_string(kt::caller_errno)}, {"pid", std::to_string(child)}};
	EXPECT_EQ(kt::parse(got), from_daemon) << "result, errno and pid from the daemon";
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(child) + "\n");
	const std::vector<LogLine> want = {{LOG_DEBUG, "Sucessfully started"}};
	EXPECT_EQ(new_lines(1), want);
}

// The sockets of pid that the test process itself has not: "fd:flags" each.
std::vector<std::string> new_sockets(pid_t pid)
{
	std::vector<std::string> found;
	for (int fd = 0; fd < 1024; ++fd) {
		const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
		char target[128] = {};
		if (readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string(target).rfind("socket:", 0) != 0)
			continue;
		bool ours = false;
		for (int own = 0; own < 1024 && !ours; ++own) {
			char mine[128] = {};
			const std::string own_link = "/proc/self/fd/" + std::to_string(own);
			ours = readlink(own_link.c_str(), mine, sizeof mine - 1) > 0 && std::string(mine) == target;
		}
		if (ours)
			continue;
		const std::string info = kt::read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
		const size_t at = info.find("flags:");
		const long flags = at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 6, nullptr, 8);
		found.push_back(std::to_string(fd) + ((flags & O_CLOEXEC) != 0 ? ":cloexec" : ":inherited"));
	}
	return found;
}

// Held before its report, the daemon and the caller's process hold one end
// of the channel each; a program either runs meanwhile must get neither.
TEST_F(ReportFaults, ChannelEndsAreCloseOnExecWhileTheDaemonIsHeld)
{
	const pid_t host = start_held("signal", KVOR_NO_CHDIR | KVOR_NO_CLOSE);
	ASSERT_TRUE(hold.reached()) << "the child never reached its job-control step";
	const pid_t child = child_of(host);
	ASSERT_GT(child, 0);
	const std::vector<std::string> in_host = new_sockets(host);
	const std::vector<std::string> in_child = new_sockets(child);
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(host, 10000)), 0);
	ASSERT_EQ(in_host.size(), 1u) << "the caller's end";
	ASSERT_EQ(in_child.size(), 1u) << "the daemon's end";
	EXPECT_NE(in_host[0].find(":cloexec"), std::string::npos) << in_host[0];
	EXPECT_NE(in_child[0].find(":cloexec"), std::string::npos) << in_child[0];
	const std::vector<LogLine> want = {{LOG_DEBUG, "Sucessfully started"}};
	EXPECT_EQ(new_lines(1), want);
}

// A live instance recorded after the early check: only the check at
// creation sees it, in the child, and the caller's process ends with 1.
TEST_F(ReportFaults, StartRefusedAtCreationEndsTheCallerWithOne)
{
	const kt::Orphan live;
	ASSERT_GT(live.pid(), 0);
	const pid_t host = start_held("signal", detach_and_create | KVOR_REFUSE_IF_RUNNING);
	ASSERT_TRUE(hold.reached()) << "the child never reached its job-control step";
	const pid_t child = child_of(host);
	kt::write_file(kt::svcd_pid, std::to_string(live.pid()) + "\n");
	hold.release();
	EXPECT_EQ(kt::exit_code(kt::reap(host, 10000)), 1) << "the caller's process, the start refused";
	const kt::Fields refused = {{"result", std::to_string(KVOR_ERR_ALREADY_RUNNING)},
	                            {"errno", std::to_string(kt::caller_errno)},
	                            {"pid", std::to_string(child)}};
	EXPECT_EQ(kt::parse(report.receive_all()), refused);
	EXPECT_EQ(kt::read_file(kt::svcd_pid), std::to_string(live.pid()) + "\n");
	const std::vector<LogLine> want = {{LOG_ERR, "Daemon already running on PID " + std::to_string(live.pid())}};
	EXPECT_EQ(new_lines(1), want);
}

} // namespace
