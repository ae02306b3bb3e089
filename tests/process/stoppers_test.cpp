// SPDX-License-Identifier: MIT
// Which stoppers judge the PID file, and what a judged stop reads the
// recorded process's owner from: every stopper that the kernel lets signal
// root's processes judges, and the owner read concerns the process that the
// signal reaches, also from a pid namespace that sees a parent's /proc.
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "frame/frame.h"
#include "process/process.h"
#include "denials.h"
#include "kernel_profile.h"
#include "kvor_test.h"

namespace {

const std::string &P = kt::svcd_pid;
constexpr uid_t root = 0;
constexpr uid_t svc = kt::svc_uid;

const std::vector<LogLine> refused = {kt::kill_warning(EPERM)};

// CAP_KILL in the sets given, in a process that has left root for svc.
bool svc_with_cap_kill(bool effective)
{
	if (prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 || !kt::become(svc, svc, svc, svc, {svc}))
		return false;
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
	data[0].permitted = 1u << CAP_KILL;
	data[0].effective = effective ? 1u << CAP_KILL : 0;
	return syscall(SYS_capset, &header, data) == 0;
}

// ---------------------------------------------------------------------------
// The stoppers that judge.

struct StopperCase {
	const char *name;
	bool (*become)(); // the stopper's credentials
	uid_t proc_uid;   // the recorded process's
	mode_t file_mode; // the service's file, in the service's 0755 directory
	bool judged;
	bool stopped;
};
void PrintTo(const StopperCase &c, std::ostream *os) { kt::print_case(c, os); }

// A root program that lowered its effective id alone; the saved id is root.
bool lowered_effective_id() { return kt::become(root, svc, root, svc, {svc}); }
// A set-uid program of the service's user, run by root.
bool setuid_program_run_by_root() { return kt::become(root, svc, svc, svc, {svc}); }
// A service's program that took root's effective id (a set-uid root one).
bool raised_effective_id() { return kt::become(svc, root, root, svc, {svc}); }
bool plain_service_user() { return kt::become(svc, svc, svc, svc, {svc}); }
bool cap_kill_effective() { return svc_with_cap_kill(true); }
bool cap_kill_permitted_only() { return svc_with_cap_kill(false); }

const StopperCase stopper_cases[] = {
	{"RealRootLoweredEffectiveNamingRoot", lowered_effective_id, root, 0644, true, false},
	{"RealRootLoweredEffectiveNamingService", lowered_effective_id, svc, 0644, true, true},
	{"SetUidServiceRunByRootNamingRoot", setuid_program_run_by_root, root, 0644, true, false},
	{"SetUidServiceRunByRootNamingService", setuid_program_run_by_root, svc, 0644, true, true},
	{"EffectiveRootNamingRoot", raised_effective_id, root, 0644, true, false},
	{"CapKillEffectiveNamingRoot", cap_kill_effective, root, 0644, true, false},
	// A file others may write is refused to a judged stopper only: a user
	// who may signal no one else's process stops its own through it.
	{"CapKillEffectiveOpenFile", cap_kill_effective, svc, 0666, true, false},
	{"CapKillPermittedOnlyOpenFile", cap_kill_permitted_only, svc, 0666, false, true},
	{"ServiceUserOpenFile", plain_service_user, svc, 0666, false, true},
};

class Stopper : public testing::TestWithParam<StopperCase> {};

TEST_P(Stopper, JudgedWhereTheKernelLetsItSignalRoot)
{
	KVOR_REQUIRE_ROOT();
	const StopperCase &c = GetParam();
	SyslogCatcher log;
	kt::let_every_user_log();
	kt::make_run_dir(svc, svc, 0755);
	const uid_t uid = c.proc_uid;
	kt::Orphan target([uid] { return kt::become(uid, uid, uid, uid, {uid}); });
	ASSERT_GT(target.pid(), 0);
	ASSERT_TRUE(kt::write_pid_file(target.pid(), svc, c.file_mode));

	const kt::Fields got = kt::run_child([&c](kt::Report &r) {
		if (!c.become()) {
			r.add("setup", "failed");
			return;
		}
		r.add("judged", may_signal_any_user() ? "yes" : "no");
		store_daemon_name("svcd");
		r.add("result", stop_running_daemon());
	});
	const int want = c.stopped ? 0 : KVOR_ERR_KILL;
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"}, {"judged", c.judged ? "yes" : "no"}, {"result", std::to_string(want)}}));
	if (c.stopped) {
		for (int i = 0; i < 5000 && kt::alive(target.pid()); ++i)
			usleep(1000);
		EXPECT_FALSE(kt::alive(target.pid())) << "not stopped";
		EXPECT_FALSE(kt::exists(P));
		EXPECT_TRUE(log.drain().empty());
	} else {
		EXPECT_TRUE(kt::alive(target.pid())) << "killed";
		EXPECT_EQ(kt::read_file(P), std::to_string(target.pid()) + "\n");
		EXPECT_EQ(log.wait_for(1), refused);
	}
}

INSTANTIATE_TEST_SUITE_P(Stoppers, Stopper, testing::ValuesIn(stopper_cases), kt::case_name);

// ---------------------------------------------------------------------------
// A stopper in a pid namespace of its own that kept its parent's /proc: the
// number in the file names one process to the pidfd and the signal, and
// another in /proc.

struct NamespaceCase {
	const char *name;
	uid_t dir_and_file_owner;
	uid_t inner_uid; // the process the number names in the stopper's namespace
	uid_t outer_uid; // the one it names in the parent's, and in its /proc
	// Stopped where the kernel tells the owner through the pidfd, and
	// where only /proc could.
	bool stopped_with_pidfd_info;
	bool stopped_without;
};
void PrintTo(const NamespaceCase &c, std::ostream *os) { kt::print_case(c, os); }

// The kernels the stopper answers as: "" for this one.
struct Profile {
	const char *name;
	const char *version;
};

using NamespaceParam = std::tuple<NamespaceCase, Profile>;

class ForeignProc : public testing::TestWithParam<NamespaceParam> {};

// Reaps whatever ends among the namespace's processes, as its init must,
// so that a killed target vanishes for the stop's probe.
void reap_children(int)
{
	const int saved = errno;
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
	errno = saved;
}

// In the new namespace's first process: the target at outer_pid's number,
// then the stop. Reports on fd what it saw.
void stop_inside(const NamespaceCase &c, const Profile &p, pid_t outer_pid, int fd)
{
	kt::Report r;
	const auto send = [&r, fd] {
		(void)!write(fd, r.text().data(), r.text().size());
		_exit(0);
	};
	struct sigaction reaper {};
	reaper.sa_handler = reap_children;
	reaper.sa_flags = SA_RESTART | SA_NOCLDSTOP;
	sigaction(SIGCHLD, &reaper, nullptr);
	if (!kt::next_pid_is(outer_pid)) {
		r.add("setup", "ns_last_pid");
		send();
	}
	const uid_t uid = c.inner_uid;
	const pid_t target =
		kt::spawn_sleeper(kt::Reaper::test, [uid] { return kt::become(uid, uid, uid, uid, {uid}); });
	if (target != outer_pid) {
		r.add("setup", "inner target at " + std::to_string(target));
		if (target > 0)
			kill(target, SIGKILL);
		send();
	}
	if (*p.version != '\0' && kt::apply_kernel_profile(p.version) != 0) {
		r.add("setup", "kernel profile " + std::string(p.version));
		kill(target, SIGKILL);
		send();
	}
	r.add("pidfd_info", kt::kernel_has_pidfd_info() ? "yes" : "no");
	store_daemon_name("svcd");
	const int result = stop_running_daemon();
	r.add("result", result);
	for (int i = 0; i < 5000 && result == 0 && kill(target, 0) == 0; ++i)
		usleep(1000);
	r.add("target", kill(target, 0) == 0 ? "alive" : "killed");
	kill(target, SIGKILL);
	send();
}

TEST_P(ForeignProc, OwnerReadConcernsTheSignalledProcess)
{
	KVOR_REQUIRE_ROOT();
	const NamespaceCase &c = std::get<0>(GetParam());
	const Profile &p = std::get<1>(GetParam());
	if (*p.version != '\0')
		KVOR_REQUIRE_DENIAL(kt::try_kernel_profile(p.version), "every call after Linux " + std::string(p.version));
	SyslogCatcher log;
	kt::make_run_dir(c.dir_and_file_owner, c.dir_and_file_owner, 0755);
	const uid_t outer_uid = c.outer_uid;
	kt::Orphan outer([outer_uid] { return kt::become(outer_uid, outer_uid, outer_uid, outer_uid, {outer_uid}); });
	ASSERT_GT(outer.pid(), 0);
	ASSERT_TRUE(kt::write_pid_file(outer.pid(), c.dir_and_file_owner, 0644));

	kt::Fields got = kt::run_child([&](kt::Report &r) {
		kt::Pipe report;
		if (unshare(CLONE_NEWPID) != 0) {
			r.add("setup", std::string("unshare: ") + std::strerror(errno));
			return;
		}
		const pid_t first = fork();
		if (first == 0) {
			report.close_read();
			stop_inside(c, p, outer.pid(), report.write_fd());
		}
		report.close_write();
		const std::string text = report.receive_all();
		kt::reap(first);
		for (const auto &[key, value] : kt::parse(text))
			r.add(key, value);
	});
	const auto setup = got.find("setup");
	if (setup != got.end() && setup->second == "ns_last_pid")
		GTEST_SKIP() << "cannot choose the next pid (ns_last_pid not writable)";
	ASSERT_TRUE(setup == got.end()) << setup->second;
	const bool info = got["pidfd_info"] == "yes";
	const bool stopped = info ? c.stopped_with_pidfd_info : c.stopped_without;
	EXPECT_EQ(got, (kt::Fields{{"exit", "0"},
	                           {"pidfd_info", got["pidfd_info"]},
	                           {"result", std::to_string(stopped ? 0 : KVOR_ERR_KILL)},
	                           {"target", stopped ? "killed" : "alive"}}));
	EXPECT_TRUE(kt::alive(outer.pid())) << "the parent namespace's process was signalled";
	if (stopped) {
		EXPECT_FALSE(kt::exists(P));
		EXPECT_TRUE(log.drain().empty());
	} else {
		EXPECT_EQ(kt::read_file(P), std::to_string(outer.pid()) + "\n");
		EXPECT_EQ(log.wait_for(1), refused);
	}
}

const NamespaceCase namespace_cases[] = {
	// The attack: the parent's process with that number is the service's.
	{"InnerRootOuterService", svc, root, svc, false, false},
	{"InnerServiceOuterRoot", svc, svc, root, true, false},
	{"InnerServiceOuterService", svc, svc, svc, true, false},
	// Root's own file needs no owner read: the stop is as before.
	{"RootFileNeedsNoOwnerRead", root, root, svc, true, true},
};

const Profile profiles[] = {
	{"ThisKernel", ""},
	{"Linux6_12", "6.12"}, // pidfds, but no PIDFD_GET_INFO
	{"Linux5_2", "5.2"},   // no pidfds: the stop goes by number
};

std::string namespace_name(const testing::TestParamInfo<NamespaceParam> &info)
{
	return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Stoppers, ForeignProc,
                         testing::Combine(testing::ValuesIn(namespace_cases), testing::ValuesIn(profiles)),
                         namespace_name);

} // namespace
