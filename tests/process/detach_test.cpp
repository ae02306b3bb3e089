// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "process/process.h"
#include "kvor_test.h"
#include "denials.h"

namespace {

const std::string work_dir = "/tmp/detach-cwd";
const std::string streams_file = "/tmp/detach-streams";
constexpr int host_failed = 3;

void custom_chld(int, siginfo_t *, void *) {}

// The caller's SIGCHLD disposition before the call.
enum class Chld { custom, ignore, fallback };

struct DetachCase {
	const char *name;
	int nochdir;
	int noclose;
	Chld chld;
	bool chld_blocked;
};

void PrintTo(const DetachCase &c, std::ostream *os) { *os << c.name; }

// sa_flags the caller chose; the kernel may add SA_RESTORER of its own.
constexpr int chosen_flags = SA_SIGINFO | SA_NOCLDSTOP | SA_RESTART | SA_NODEFER | SA_RESETHAND;

struct sigaction chld_action(Chld chld)
{
	struct sigaction sa {};
	sigemptyset(&sa.sa_mask);
	switch (chld) {
	case Chld::custom:
		sa.sa_sigaction = custom_chld;
		sa.sa_flags = SA_SIGINFO | SA_NOCLDSTOP;
		sigaddset(&sa.sa_mask, SIGUSR2);
		break;
	case Chld::ignore:
		sa.sa_handler = SIG_IGN;
		break;
	case Chld::fallback:
		sa.sa_handler = SIG_DFL;
		break;
	}
	return sa;
}

std::string describe_handler(const struct sigaction &sa)
{
	if ((sa.sa_flags & SA_SIGINFO) != 0)
		return sa.sa_sigaction == custom_chld ? "custom" : "other";
	if (sa.sa_handler == SIG_IGN)
		return "ignore";
	if (sa.sa_handler == SIG_DFL)
		return "default";
	return "other";
}

// A SIGCHLD action as "handler flags:F mask-usr2:yes|no".
std::string describe(const struct sigaction &sa)
{
	return describe_handler(sa) + " flags:" + std::to_string(sa.sa_flags & chosen_flags) +
	       " mask-usr2:" + (sigismember(&sa.sa_mask, SIGUSR2) == 1 ? "yes" : "no");
}

std::string describe_chld()
{
	struct sigaction sa {};
	sigaction(SIGCHLD, nullptr, &sa);
	return describe(sa);
}

// The blocked signals among SIGCHLD and SIGUSR1.
std::string describe_mask()
{
	sigset_t now;
	sigprocmask(SIG_BLOCK, nullptr, &now);
	return std::string("chld:") + (sigismember(&now, SIGCHLD) == 1 ? "blocked" : "open") +
	       " usr1:" + (sigismember(&now, SIGUSR1) == 1 ? "blocked" : "open");
}

// The caller's signal state: SIGCHLD as the case says, SIGUSR1 always blocked.
void set_caller_signals(Chld chld, bool chld_blocked)
{
	const struct sigaction sa = chld_action(chld);
	sigaction(SIGCHLD, &sa, nullptr);
	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGUSR1);
	if (chld_blocked)
		sigaddset(&mask, SIGCHLD);
	sigprocmask(SIG_SETMASK, &mask, nullptr);
}

std::string disposition(int signo)
{
	struct sigaction sa {};
	sigaction(signo, nullptr, &sa);
	return describe_handler(sa);
}

// Which file a descriptor is open on: "null", "kept" (the caller's streams
// file) or "other".
std::string stream_of(int fd)
{
	struct stat st, null_st, kept_st;
	if (fstat(fd, &st) != 0)
		return "closed";
	if (stat("/dev/null", &null_st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev)
		return "null";
	if (stat(streams_file.c_str(), &kept_st) == 0 && st.st_dev == kept_st.st_dev && st.st_ino == kept_st.st_ino)
		return "kept";
	return "other";
}

// A session of its own whose leader holds a controlling terminal, so that
// losing the terminal is something the detach did.
bool take_terminal()
{
	if (setsid() < 0)
		return false;
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
		return false;
	const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	return slave >= 0 && ioctl(slave, TIOCSCTTY, 0) == 0;
}

bool has_terminal()
{
	const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
	if (tty < 0)
		return false;
	close(tty);
	return true;
}

// The directory the detached child keeps (with nochdir) or leaves.
bool enter_work_dir()
{
	return (mkdir(work_dir.c_str(), 0755) == 0 || errno == EEXIST) && chdir(work_dir.c_str()) == 0;
}

// The streams the detached child keeps (with noclose) or loses.
bool take_streams()
{
	const int fd = open(streams_file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return false;
	for (int std_fd = 0; std_fd <= 2; ++std_fd)
		if (dup2(fd, std_fd) < 0)
			return false;
	close(fd);
	return true;
}

int report_fd = -1;

// daemon() ends the caller with _exit: a handler that runs there is a fault.
void note_atexit()
{
	const char text[] = "atexit=ran\n";
	if (write(report_fd, text, sizeof text - 1) < 0) {
	}
}

// The detached child's view of itself, once its parent has been reaped.
void report_detached(const kt::Pipe &report, pid_t host, int result, int error)
{
	kt::Report r;
	r.add("result", result);
	r.add("errno", error);
	r.add("sid-is-pid", getsid(0) == getpid() ? "yes" : "no");
	const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
	r.add("tty", tty >= 0 ? "open" : kt::errno_text(errno));
	r.add("parent-is-host", getppid() == host ? "yes" : "no");
	r.add("host-probe", kill(host, 0) == 0 ? "alive" : kt::errno_text(errno));
	char cwd[256] = "";
	r.add("cwd", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
	r.add("stdin", stream_of(0));
	r.add("stdout", stream_of(1));
	r.add("stderr", stream_of(2));
	char mask[8];
	std::snprintf(mask, sizeof mask, "%03o", static_cast<unsigned>(umask(0)));
	r.add("umask", mask);
	r.add("sigttou", disposition(SIGTTOU));
	r.add("sigttin", disposition(SIGTTIN));
	r.add("sigtstp", disposition(SIGTSTP));
	r.add("sigchld", describe_chld());
	r.add("mask", describe_mask());
	report.send(r.text());
}

// One field sent on its own, by a process that reports nothing else.
void send_field(const kt::Pipe &report, const std::string &key, const std::string &value)
{
	kt::Report r;
	r.add(key, value);
	report.send(r.text());
}

// The caller's process: sets up the state the detach must keep or change,
// detaches, and in the child waits until the host has been reaped.
[[noreturn]] void run_host(const DetachCase &c, const kt::Pipe &report, kt::Pipe &go)
{
	report_fd = report.write_fd();
	if (!has_terminal() || !enter_work_dir() || !take_streams()) {
		send_field(report, "setup", "failed");
		_exit(host_failed);
	}
	umask(022);
	set_caller_signals(c.chld, c.chld_blocked);
	atexit(note_atexit);
	const pid_t self = getpid();

	errno = kt::caller_errno;
	const int result = detach_process(c.nochdir, c.noclose);
	const int error = errno;
	report_start(result == 0);
	if (result == 0)
		go.receive_all();
	report_detached(report, self, result, error);
	_exit(0);
}

// The session the caller runs in. Its leader holds the terminal and stays
// until the test has heard everything, so the caller is an ordinary member,
// as a service started from a shell is, and no hangup reaches the child.
// It reaps the caller, reports its exit status, then lets the child look.
[[noreturn]] void lead_session(const DetachCase &c, kt::Pipe &report, kt::Pipe &go, kt::Pipe &done)
{
	done.close_write();
	if (!take_terminal()) {
		send_field(report, "setup", "no terminal");
		_exit(0);
	}
	std::fflush(nullptr);
	const pid_t host = fork();
	if (host == 0) {
		go.close_write();
		run_host(c, report, go);
	}
	const int status = kt::reap(host, 10000);
	send_field(report, "host-exit", std::to_string(status == -1 ? -1 : kt::exit_code(status)));
	report.close_write();
	go.close_write();
	done.receive_all(30000);
	_exit(0);
}

class Detach : public testing::TestWithParam<DetachCase> {};

TEST_P(Detach, CallerEndsWithZeroAndChildIsDetached)
{
	const DetachCase &c = GetParam();
	SyslogCatcher log;
	kt::Pipe report;
	kt::Pipe go;
	kt::Pipe done;
	std::fflush(nullptr);
	const pid_t leader = fork();
	if (leader == 0)
		lead_session(c, report, go, done);
	go.close_write();
	const kt::Fields got = kt::parse(report.receive_all(20000));
	done.close_write();
	if (kt::reap(leader, 10000) == -1) {
		kill(leader, SIGKILL);
		kt::reap(leader);
	}
	ASSERT_EQ(got.count("setup"), 0u) << "no terminal, directory or streams for the caller";

	const bool kept = c.noclose != 0;
	const kt::Fields want = {
		// The caller's process ends inside, with the child's report and no at-exit handlers.
		{"host-exit", "0"},
		{"result", "0"},
		{"errno", std::to_string(kt::caller_errno)},
		{"sid-is-pid", "yes"},
		{"tty", kt::errno_text(ENXIO)},
		{"parent-is-host", "no"},
		{"host-probe", kt::errno_text(ESRCH)},
		{"cwd", c.nochdir != 0 ? work_dir : "/"},
		{"stdin", kept ? "kept" : "null"},
		{"stdout", kept ? "kept" : "null"},
		{"stderr", kept ? "kept" : "null"},
		{"umask", "777"},
		{"sigttou", "ignore"},
		{"sigttin", "ignore"},
		{"sigtstp", "ignore"},
		{"sigchld", describe(chld_action(c.chld))},
		{"mask", std::string("chld:") + (c.chld_blocked ? "blocked" : "open") + " usr1:blocked"},
	};
	EXPECT_EQ(got, want);
	EXPECT_TRUE(log.drain().empty());
}

const DetachCase detach_cases[] = {
	{"Defaults", 0, 0, Chld::custom, false},
	{"ChldBlockedAndIgnored", 0, 0, Chld::ignore, true},
	{"NoChdirNoClose", 0x100, 1, Chld::fallback, false},
	{"NoChdirNoCloseChldBlocked", 1, 1, Chld::custom, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Detach, testing::ValuesIn(detach_cases),
                         kt::case_name);

// fork() fails for real under a seccomp filter: the caller stays, with its
// SIGCHLD disposition and mask, and sees daemon()'s errno.
TEST(DetachFailure, FailingForkKeepsCallerSignalsAndErrno)
{
	SyslogCatcher log;
	const kt::Fields got = kt::run_child([](kt::Report &r) {
		set_caller_signals(Chld::custom, true);
		const int rc = kt::deny_fork();
		if (rc != 0) {
			r.add("seccomp", -rc);
			return;
		}
		errno = kt::caller_errno;
		const int result = detach_process(0, 0);
		r.add("errno", errno);
		r.add("result", result);
		r.add("sigchld", describe_chld());
		r.add("mask", describe_mask());
	});
	if (got.count("seccomp") != 0)
		KVOR_REQUIRE_DENIAL(-std::stoi(got.at("seccomp")), "fork");
	const kt::Fields want = {
		{"exit", "0"},
		{"result", "-1"},
		{"errno", std::to_string(EAGAIN)},
		{"sigchld", describe(chld_action(Chld::custom))},
		{"mask", "chld:blocked usr1:blocked"},
	};
	EXPECT_EQ(got, want);
	const std::vector<LogLine> lines = {{LOG_ERR, "Failed daemon(). " + kt::errno_text(EAGAIN)}};
	EXPECT_EQ(log.wait_for(1), lines);
}

} // namespace
