// SPDX-License-Identifier: MIT
// Every system call of each lifecycle request fails once: the first in one
// run, the second in the next, to the last, each with an errno that call
// really returns, and EINTR (or a busy lock's EAGAIN) where the library
// must try again. After each run: a result the request documents for that
// failure, errno by the library's rule, no descriptor left open, the PID
// file whole, empty or absent, no one else signalled, and a detaching
// caller's exit status that agrees with its child's result.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "kvor.h"
#include "kvor_test.h"
#include "supervisor.h"

namespace {

using sweep::Role;

// detach_refuse: refusing a live instance, over a stale file, which the
// caller's check and the child's check under the lock both read.
enum class Kind { create, create_stale, check, stop, user, detach, detach_refuse, exit };
inline bool detaching(Kind k) { return k == Kind::detach || k == Kind::detach_refuse; }

struct Request {
	const char *name;
	Kind kind;
};
void PrintTo(const Request &r, std::ostream *os) { kt::print_case(r, os); }

// A stale record longer than any id a run gets: the cut shows.
const std::string stale = "3999999\n";

// Errno values each call really returns, when it fails for want of
// resources, rights or a working device. A call not named here does not
// fail (getpid, umask, exit_group) or would take glibc's own locking with
// it (futex), and runs unfailed.
std::vector<int> hard_errors(const sweep::Call &c)
{
	static const std::map<std::string, std::vector<int>> table = {
		{"open", {EACCES, EMFILE}},      {"openat", {EACCES, EMFILE}},
		{"read", {EIO}},                 {"pread64", {EIO}},
		{"write", {ENOSPC}},             {"pwrite64", {ENOSPC, EIO}},
		{"ftruncate", {EIO}},            {"ftruncate64", {EIO}},
		{"fstat", {EIO}},                {"newfstatat", {EIO}},
		{"fstat64", {EIO}},              {"fstatat64", {EIO}},
		{"statx", {EIO, EPERM}},         {"close", {EIO}},
		{"flock", {ENOLCK}},             {"kill", {EPERM}},
		{"pidfd_open", {EMFILE}},        {"pidfd_send_signal", {EPERM}},
		{"poll", {ENOMEM}},              {"ppoll", {ENOMEM}},
		{"ppoll_time64", {ENOMEM}},      {"send", {ENOBUFS}},
		{"socketpair", {EMFILE}},        {"socket", {EMFILE}},
		{"connect", {EACCES}},           {"sendto", {ENOBUFS}},
		{"clone", {EAGAIN}},             {"clone3", {EAGAIN}},
		{"fork", {EAGAIN}},              {"vfork", {EAGAIN}},
		{"setsid", {EPERM}},             {"dup2", {EBUSY}},
		{"dup3", {EBUSY}},               {"chdir", {EACCES}},
		{"rt_sigaction", {EINVAL}},      {"rt_sigprocmask", {EINVAL}},
		{"fcntl", {EMFILE}},             {"fcntl64", {EMFILE}},
		{"setuid", {EPERM}},             {"setgid", {EPERM}},
		{"setuid32", {EPERM}},           {"setgid32", {EPERM}},
		{"setreuid", {EPERM}},           {"setresuid", {EPERM}},
		{"setresgid", {EPERM}},          {"setgroups", {EPERM}},
		{"setreuid32", {EPERM}},         {"setgroups32", {EPERM}},
		{"mmap", {ENOMEM}},              {"mmap2", {ENOMEM}},
		{"brk", {ENOMEM}},               {"unlink", {EACCES, EIO}},
		{"unlinkat", {EACCES, EIO}},
	};
	const auto it = table.find(c.name);
	if (it == table.end())
		return {};
	std::vector<int> errors = it->second;
	// A lock that another holder has: the bounded wait's case.
	if (c.name == "flock" && (c.arg1 & LOCK_NB) != 0)
		errors.push_back(EAGAIN);
	return errors;
}

// The calls the library itself repeats when a signal interrupts them.
bool retried_on_eintr(const std::string &name)
{
	static const std::set<std::string> retried = {
		"open",  "openat", "read",         "flock", "pwrite64", "nanosleep", "clock_nanosleep",
		"clock_nanosleep_time64", "poll", "ppoll", "ppoll_time64", "sendto", "send"};
	return retried.count(name) != 0;
}

// The user switch is glibc's lookups and the set*id calls, none of which
// the library repeats.
bool library_retries(Kind k) { return k != Kind::user; }

std::string errno_name(int e)
{
	static const std::map<int, std::string> names = {
		{EACCES, "EACCES"}, {EMFILE, "EMFILE"}, {EIO, "EIO"},     {ENOSPC, "ENOSPC"},
		{EPERM, "EPERM"},   {EAGAIN, "EAGAIN"}, {EINTR, "EINTR"}, {ENOLCK, "ENOLCK"},
		{ENOMEM, "ENOMEM"}, {ENOBUFS, "ENOBUFS"}, {EBUSY, "EBUSY"}, {EINVAL, "EINVAL"},
	};
	const auto it = names.find(e);
	return it != names.end() ? it->second : std::to_string(e);
}

int errno_value(const std::string &name)
{
	for (int e = 1; e < 200; ++e)
		if (errno_name(e) == name)
			return e;
	return std::atoi(name.c_str());
}

// --- What runs in the requesting process (under the filter) ----------------

void send_report(int fd, const kt::Report &r)
{
	const std::string &text = r.text();
	[[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
}

// The at-exit removal's report, written by a handler that runs after it.
int exit_report_fd = -1;
int exit_fds_before = -1;

void after_removal()
{
	sweep::end_count();
	kt::Report r;
	r.add("caller.fds_before", exit_fds_before);
	r.add("caller.fds_after", kt::open_fds());
	r.add("caller.exited", 1);
	r.add("caller.pid", getpid());
	send_report(exit_report_fd, r);
}

// The host as a service has it: syslog opened (its socket stays), the name
// stored by an earlier start in the foreground.
void host_setup(Kind k)
{
	openlog("sweep", LOG_NDELAY, LOG_DAEMON);
	tzset(); // syslog's first line would read the zone file inside the request

	if (k != Kind::stop && k != Kind::check && !detaching(k))
		kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_NO_DETACH, nullptr);
}

void request_body(Kind k, int report_fd)
{
	host_setup(k);
	const pid_t requester = getpid();
	if (k == Kind::exit) {
		exit_report_fd = report_fd;
		atexit(after_removal); // before the library's own: it runs after it
		if (kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, nullptr) != 0)
			_exit(3);
		exit_fds_before = kt::open_fds();
		sweep::begin_count();
		exit(0);
	}
	const mode_t mask = 022;
	const int before = kt::open_fds();
	errno = kt::caller_errno;
	sweep::begin_count();
	int result = 0;
	switch (k) {
	case Kind::create:
	case Kind::create_stale:
		result = kvor_create_pid_file();
		break;
	case Kind::check:
		result = kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH, nullptr);
		break;
	case Kind::stop:
		result = kvor_daemon("svcd", nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr);
		break;
	case Kind::user:
		result = kvor_set_uid_gid("svc", "svc");
		break;
	case Kind::detach:
		result = kvor_daemon("svcd", &mask, nullptr, nullptr, KVOR_CREATE_PID_FILE, nullptr);
		break;
	case Kind::detach_refuse:
		result = kvor_daemon("svcd", &mask, nullptr, nullptr, KVOR_CREATE_PID_FILE | KVOR_REFUSE_IF_RUNNING, nullptr);
		break;
	case Kind::exit:
		break;
	}
	const int err = errno;
	sweep::end_count();
	const std::string who = getpid() == requester ? "caller." : "child.";
	kt::Report r;
	r.add(who + "result", result);
	r.add(who + "errno", err);
	r.add(who + "fds_before", before);
	r.add(who + "fds_after", kt::open_fds());
	r.add(who + "pid", getpid());
	if (k == Kind::user)
		r.add(who + "ids", kt::ids_now());
	send_report(report_fd, r);
	// A detached child leaves its file for the test to see.
}

// --- The test's side ---------------------------------------------------------

struct Scene {
	std::optional<std::string> file_before; // the PID file before the run, if any
	pid_t instance = -1;
};

std::optional<std::string> pid_file()
{
	if (!kt::exists(kt::svcd_pid))
		return std::nullopt;
	return kt::read_file(kt::svcd_pid);
}

bool whole_record(const std::string &text) { return std::regex_match(text, std::regex("[1-9][0-9]*\n")); }

std::string id_line(long pid) { return std::to_string(pid) + "\n"; }

bool logged(const std::vector<LogLine> &lines, const std::string &start)
{
	for (const LogLine &l : lines)
		if (l.text.rfind(start, 0) == 0)
			return true;
	return false;
}

std::vector<LogLine> failures(const std::vector<LogLine> &lines)
{
	std::vector<LogLine> out;
	for (const LogLine &l : lines)
		if (l.priority == LOG_ERR || l.priority == LOG_WARNING)
			out.push_back(l);
	return out;
}

// Whether a failure was logged, and each failure logged is one the request
// documents as only logged: a lock or unlock, a removal, and the reader's
// close (the written file's close is -989).
bool only_logged(Kind k, const std::vector<LogLine> &lines)
{
	bool any = false;
	for (const LogLine &l : lines) {
		if (l.priority != LOG_ERR && l.priority != LOG_WARNING)
			continue;
		any = true;
		const bool reader = k == Kind::check || k == Kind::stop;
		if (l.text.rfind("Failed call to flock(). ", 0) != 0 && l.text.rfind("Failed to remove PID-file ", 0) != 0 &&
		    !(reader && l.text.rfind("Failed to close pid-file. ", 0) == 0))
			return false;
	}
	return any;
}

// The failures a request succeeds through without a word, and why that is
// its documented behaviour; null for every other. same: the outcome (ids,
// file) is the clean run's.
const char *absorbed(Kind k, Role role, const std::string &call, int error, bool same)
{
	if (call == "close" && k != Kind::create && k != Kind::create_stale)
		return "a descriptor the request is done with: close frees it whatever it says, and only the PID file's "
		       "close is reported";
	if (call == "sendto" || call == "send")
		return "a log line that cannot be sent is lost: syslog() reports nothing";
	if (call == "statx" && error == EPERM)
		return "statx refused, as by a seccomp filter: the fstat fallback answers";
	if (k == Kind::stop && call == "pidfd_send_signal" && error == EPERM && same)
		return "pidfd_send_signal refused, as by a seccomp filter: SIGKILL goes by number, and the pidfd still "
		       "tells the wait when the process has exited";
	if (k == Kind::check || (k == Kind::detach_refuse && role == sweep::caller))
		return "the check's reader: a file that cannot be read, or a process that cannot be probed, records no "
		       "instance and the start goes on";
	if (k == Kind::detach_refuse && role == sweep::child &&
	    (call == "read" || call == "openat" || call == "kill" || call == "pidfd_open" || call == "poll"))
		return "the check under the lock reads as the early check does: a record it cannot read, or a process "
		       "it cannot probe, is no live instance, and the file is written";
	if (k == Kind::stop && (call == "pidfd_open" || call == "poll") && same)
		return "the probe's pidfd: its failure is no answer, and /proc tells instead";
	if (k == Kind::stop && (call == "openat" || call == "read") && same)
		return "/proc/PID/stat and status, read where pidfds cannot tell: unread, the process counts as running "
		       "and the wait probes again; or the removal, which takes a file it cannot read for one that "
		       "records no one";
	if (detaching(k) && call == "chdir")
		return "as in daemon(), a root directory that cannot be entered is no reason to fail";
	if (k == Kind::user && same)
		return "glibc's lookups went round the failure, and the switch is whole";
	return nullptr;
}

// Faults the sweep shows that are still there: each must go on showing
// (fixing one removes its row), and nothing else may.
struct Known {
	Kind kind;
	const char *calls;     // the call's names, by architecture, between bars
	const char *violation; // the start of the verdict
	const char *what;
	bool must_show = true; // false: a second verdict on a run another row names
};
const Known known_faults[] = {
	{Kind::user, "|openat|", "success, but the ids are",
	 "glibc's initgroups() succeeds with the named group alone when the group database cannot be opened"},
	{Kind::user, "|read|", "success, but the ids are",
	 "glibc's initgroups() succeeds with the named group alone when the group database cannot be read"},
	{Kind::user, "|openat|", "the failure was reported as success", "the same initgroups() failure", false},
	{Kind::user, "|read|", "the failure was reported as success", "the same initgroups() failure", false},
};

const Known *known(Kind k, const std::string &call, const std::string &violation)
{
	for (const Known &f : known_faults)
		if (f.kind == k && std::string(f.calls).find("|" + call + "|") != std::string::npos &&
		    violation.rfind(f.violation, 0) == 0)
			return &f;
	return nullptr;
}

// Results a request documents; which one a failure gives is judged below.
std::set<int> documented(Kind k)
{
	switch (k) {
	case Kind::create:
	case Kind::create_stale:
		return {0, KVOR_ERR_PID_WRITE, KVOR_ERR_PID_CLOSE, KVOR_ERR_PID_CREATE};
	case Kind::check: // a reader that fails records no instance: the start goes on
		return {0, KVOR_ERR_ALREADY_RUNNING};
	case Kind::stop:
		return {0, KVOR_ERR_KILL, KVOR_ERR_UNEXPECTED};
	case Kind::user:
		return {0,
		        KVOR_ERR_SET_RUID,
		        KVOR_ERR_SET_EUID,
		        KVOR_ERR_SET_UID,
		        KVOR_ERR_INITGROUPS,
		        KVOR_ERR_SET_GID,
		        KVOR_ERR_GET_GID,
		        KVOR_ERR_GET_UID};
	case Kind::detach:
		return {0, KVOR_ERR_FORK, KVOR_ERR_PID_WRITE, KVOR_ERR_PID_CLOSE, KVOR_ERR_PID_CREATE};
	case Kind::detach_refuse: // the stale record is no live instance, whatever fails
		return {0, KVOR_ERR_FORK, KVOR_ERR_PID_WRITE, KVOR_ERR_PID_CLOSE, KVOR_ERR_PID_CREATE};
	case Kind::exit:
		return {};
	}
	return {};
}

// The results after which errno is the caller's, whatever failed.
bool keeps_caller_errno(int result)
{
	return result == 0 || result == KVOR_ERR_KILL || result == KVOR_ERR_UNEXPECTED ||
	       result == KVOR_ERR_ALREADY_RUNNING || result == KVOR_ERR_SET_RUID || result == KVOR_ERR_SET_EUID;
}

struct Verdict {
	std::vector<std::string> faults;
	void operator()(const std::string &what) { faults.push_back(what); }
};

// Whether the failed call was the report channel itself: the child's last
// sendto (its report) or the caller's read of it.
bool report_channel(const sweep::Plan &p, const sweep::Run &clean)
{
	if (p.role == sweep::caller)
		return clean.calls[sweep::caller][static_cast<size_t>(p.index - 1)].name == "read";
	const auto &calls = clean.calls[sweep::child];
	size_t last = calls.size();
	for (size_t i = 0; i < calls.size(); ++i)
		if (calls[i].name == "sendto" || calls[i].name == "send")
			last = i;
	return static_cast<size_t>(p.index - 1) == last;
}

class SweepTest : public testing::TestWithParam<Request> {
protected:
	void SetUp() override { kt::let_every_user_log(); }

	Scene prepare(Kind k)
	{
		unlink(kt::svcd_pid.c_str());
		kt::make_dirs(kt::svcd_dir);
		chmod(kt::svcd_dir.c_str(), 0755);
		Scene s;
		if (k == Kind::create_stale || k == Kind::detach_refuse)
			kt::write_file(kt::svcd_pid, stale);
		if (k == Kind::check) {
			s.instance = checked_->pid();
			kt::write_file(kt::svcd_pid, id_line(s.instance));
		}
		if (k == Kind::stop) {
			victim_ = std::make_unique<kt::Orphan>();
			s.instance = victim_->pid();
			kt::write_file(kt::svcd_pid, id_line(s.instance));
		}
		s.file_before = pid_file();
		return s;
	}

	void judge(Kind k, const sweep::Plan &p, const sweep::Run &clean, const kt::Fields &clean_f,
	           const sweep::Run &run, const Scene &s, const std::vector<LogLine> &lines, Verdict &v);

	// The PID file as the clean run left it (for the stop, the check and
	// the user switch, what any success must leave).
	std::optional<std::string> pid_file_after_clean_;
	std::vector<LogLine> clean_failures_; // what the clean run logged at LOG_ERR and LOG_WARNING
	std::unique_ptr<kt::Orphan> checked_;
	std::unique_ptr<kt::Orphan> victim_;
	std::unique_ptr<kt::Orphan> bystander_;
	SyslogCatcher log_;
};

long field(const kt::Fields &f, const std::string &key, long fallback = -1000000)
{
	const auto it = f.find(key);
	return it == f.end() ? fallback : std::atol(it->second.c_str());
}

void SweepTest::judge(Kind k, const sweep::Plan &p, const sweep::Run &clean, const kt::Fields &clean_f,
                      const sweep::Run &run, const Scene &s, const std::vector<LogLine> &lines, Verdict &v)
{
	const kt::Fields f = kt::parse(run.report);
	const bool retry = p.error == EINTR || (p.error == EAGAIN && run.failed == "flock");
	if (run.hung) {
		v("did not end within the bound");
		return;
	}
	if (run.failed.empty())
		v("the fault did not land: the run made fewer calls than the clean one");

	// The PID file: whole, empty or absent, and naming only who it may.
	const std::optional<std::string> file = pid_file();
	if (file && !file->empty() && !whole_record(*file))
		v("PID file neither whole, empty nor absent: \"" + kt::one_line(*file) + "\"");

	// No one else signalled.
	if (!kt::alive(bystander_->pid()))
		v("a bystander was signalled");
	if (k == Kind::check && !kt::alive(s.instance))
		v("the checked instance was signalled");

	// Descriptors, in each process that reported. A close answered with an
	// error here was never run, unlike a real one, which frees the
	// descriptor whatever it reports: that one descriptor is the sweep's
	// (and a child's, that a caller's close left to it before the fork).
	size_t fork_at = 0;
	while (fork_at < clean.calls[sweep::caller].size() && clean.calls[sweep::caller][fork_at].name.rfind("clone", 0) != 0)
		++fork_at;
	const bool faked = run.failed == "close";
	const bool before_fork = p.role == sweep::caller && static_cast<size_t>(p.index) <= fork_at;
	for (const std::string who : {"caller.", "child."}) {
		const bool held = faked && (who == "caller." ? p.role == sweep::caller : p.role == sweep::child || before_fork);
		if (f.count(who + "fds_after") != 0 &&
		    field(f, who + "fds_after") != field(f, who + "fds_before") + (held ? 1 : 0))
			v(who.substr(0, who.size() - 1) + " has " + std::to_string(field(f, who + "fds_after")) +
			  " descriptors, had " + std::to_string(field(f, who + "fds_before")));
	}

	if (retry && failures(lines) != clean_failures_)
		v("an interrupted or busy call was not waited out: it logged " +
		  (failures(lines).empty() ? std::string("nothing more") : to_string(failures(lines).back())));
	if (k == Kind::exit) {
		if (field(f, "caller.exited", 0) != 1)
			v("the at-exit handlers did not run to the end");
		if (file && !logged(lines, "Failed to remove PID-file"))
			v("the PID file stayed at exit and no failure was logged");
		if (file && *file != id_line(field(f, "caller.pid", -1)) && *file != s.file_before)
			v("the file changed at exit: \"" + kt::one_line(*file) + "\"");
		if (retry && file)
			v("an interrupted call was not repeated: the file stayed");
		return;
	}

	// Which process gave the result: a detaching start's child, when there is one.
	const std::string who = f.count("child.result") != 0 ? "child." : "caller.";
	if (f.count(who + "result") == 0) {
		if (detaching(k) && p.role == sweep::caller && report_channel(p, clean)) {
			// The caller could not read the report and ended; the child's
			// result is not known here, and its exit status must be 1.
		} else {
			v("no result reported (exit status " + std::to_string(kt::exit_code(run.status)) + ")");
			return;
		}
	}
	const int result = static_cast<int>(field(f, who + "result"));
	const int err = static_cast<int>(field(f, who + "errno"));
	if (f.count(who + "result") != 0) {
		if (documented(k).count(result) == 0)
			v("result " + std::to_string(result) + " is not one the request documents");
		if (keeps_caller_errno(result) && err != kt::caller_errno)
			v("result " + std::to_string(result) + " with errno " + errno_name(err) + ", not the caller's");
		if (!keeps_caller_errno(result) && err != p.error)
			v("result " + std::to_string(result) + " with errno " + errno_name(err) + ", not the failed call's " +
			  errno_name(p.error));
	}
	const bool same_outcome = (k != Kind::user || f.at("caller.ids") == clean_f.at("caller.ids")) &&
	                          pid_file() == pid_file_after_clean_;
	const bool channel_fault = detaching(k) && report_channel(p, clean);
	if (f.count(who + "result") != 0 && result == 0 && !retry && !run.failed.empty() && !channel_fault &&
	    !only_logged(k, lines) && absorbed(k, p.role, run.failed, p.error, same_outcome) == nullptr)
		v("the failure was reported as success, and not logged");
	const int clean_result = static_cast<int>(field(clean_f, who + "result"));
	if (retry && f.count(who + "result") != 0 && result != clean_result)
		v("an interrupted call was not repeated: result " + std::to_string(result) + ", " +
		  std::to_string(clean_result) + " without the fault");

	switch (k) {
	case Kind::create:
	case Kind::create_stale: {
		const std::string mine = id_line(field(f, "caller.pid"));
		if (result == 0 && file != mine)
			v("success, but the file is not the caller's record");
		if (result != 0 && file && *file != mine && !file->empty() && *file != s.file_before)
			v("failure, and the file names someone else");
		break;
	}
	case Kind::check:
		if (file != s.file_before)
			v("the check changed the file");
		break;
	case Kind::stop:
		if (result == 0 && kt::alive(s.instance))
			v("success, but the instance lives");
		if (result == 0 && file && !logged(lines, "Failed to remove PID-file"))
			v("success, and the file stayed with no failure logged");
		if (result != 0 && file != s.file_before)
			v("failure, and the file did not stay");
		break;
	case Kind::user:
		if (result == 0 && f.at("caller.ids") != clean_f.at("caller.ids"))
			v("success, but the ids are " + f.at("caller.ids"));
		break;
	case Kind::detach:
	case Kind::detach_refuse: {
		const int status = kt::exit_code(run.status);
		const bool channel = report_channel(p, clean);
		if (who == "child.") {
			const std::string child = id_line(field(f, "child.pid"));
			if (result == 0 && file != child)
				v("success, but the file is not the child's record");
			const int want = result == 0 ? 0 : 1;
			if (status != want && !(channel && status == 1))
				v("the caller ended with " + std::to_string(status) + ", the child's result was " +
				  std::to_string(result));
		} else if (f.count("caller.result") != 0) {
			if (result == 0)
				v("the caller's process returned 0");
			if (file != s.file_before)
				v("a start that failed before its fork changed the file");
		} else if (status != 1) {
			v("the caller could not read the report and ended with " + std::to_string(status));
		}
		break;
	}
	case Kind::exit:
		break;
	}
}

std::string describe(const sweep::Run &run, Role role)
{
	std::ostringstream out;
	for (size_t i = 0; i < run.calls[role].size(); ++i)
		out << (i == 0 ? "" : " ") << i + 1 << ":" << run.calls[role][i].name;
	return out.str();
}

// The run that fails the index-th call of the clean run with error.
sweep::Plan plan(const sweep::Run &clean, Role role, int index, int error)
{
	const auto &calls = clean.calls[role];
	const std::string &name = calls[static_cast<size_t>(index - 1)].name;
	int occurrence = 0;
	for (int i = 0; i < index; ++i)
		occurrence += calls[static_cast<size_t>(i)].name == name ? 1 : 0;
	return {role, index, error, name, occurrence};
}

TEST_P(SweepTest, EveryCallFailsOnce)
{
	const Request &req = GetParam();
	if (req.kind == Kind::user)
		KVOR_REQUIRE_ROOT();
	bystander_ = std::make_unique<kt::Orphan>();
	if (req.kind == Kind::check)
		checked_ = std::make_unique<kt::Orphan>();
	const auto body = [&req](int fd) { request_body(req.kind, fd); };

	// The clean run: what the request does, and which calls it makes.
	prepare(req.kind);
	const size_t before_clean = log_.drain(0).size();
	const sweep::Run clean = sweep::supervise({}, body);
	const std::vector<LogLine> clean_all = log_.drain(0);
	clean_failures_ = failures(std::vector<LogLine>(clean_all.begin() + static_cast<long>(before_clean), clean_all.end()));
	// A kernel without the feature answers EINVAL for the flag it lacks;
	// qemu-user refuses filters altogether. Anything else is a failure.
	if (!clean.refused.empty()) {
		if (clean.refused_error == EINVAL || clean.refused_error == ENOSYS || std::getenv("KVOR_EMULATOR") != nullptr)
			GTEST_SKIP() << clean.refused;
		FAIL() << clean.refused;
	}
	ASSERT_FALSE(clean.hung) << "the request did not end without a fault";
	pid_file_after_clean_ = pid_file();
	const kt::Fields clean_f = kt::parse(clean.report);
	// Without a fault each request does what it is for, or nothing here
	// would be judged against the right thing.
	const char *who = detaching(req.kind) ? "child.result" : "caller.result";
	if (req.kind == Kind::exit) {
		ASSERT_FALSE(pid_file_after_clean_) << "the file stayed at exit: " << clean.report;
	} else {
		ASSERT_EQ(field(clean_f, who), req.kind == Kind::check ? long{KVOR_ERR_ALREADY_RUNNING} : 0L) << clean.report;
	}
	if (detaching(req.kind)) {
		ASSERT_EQ(kt::exit_code(clean.status), 0);
	}
	std::cout << req.name << " caller: " << describe(clean, sweep::caller) << "\n";
	if (!clean.calls[sweep::child].empty())
		std::cout << req.name << " child: " << describe(clean, sweep::child) << "\n";

	// One run, or every run: KVOR_SWEEP_RUN=ROLE:INDEX:ERRNO replays one.
	std::vector<sweep::Plan> plans;
	if (const char *one = std::getenv("KVOR_SWEEP_RUN"); one != nullptr && *one != '\0') {
		char role[16] = {};
		int index = 0;
		char error[16] = {};
		ASSERT_EQ(std::sscanf(one, "%15[a-z]:%d:%15[A-Z0-9]", role, &index, error), 3) << "ROLE:INDEX:ERRNO";
		const Role r = std::string(role) == "child" ? sweep::child : sweep::caller;
		ASSERT_TRUE(index >= 1 && static_cast<size_t>(index) <= clean.calls[r].size()) << "no call " << index;
		plans.push_back(plan(clean, r, index, errno_value(error)));
	} else {
		for (Role role : {sweep::caller, sweep::child}) {
			const auto &calls = clean.calls[role];
			for (size_t i = 0; i < calls.size(); ++i) {
				std::vector<int> errors = hard_errors(calls[i]);
				if (library_retries(req.kind) && retried_on_eintr(calls[i].name))
					errors.push_back(EINTR);
				for (int e : errors)
					plans.push_back(plan(clean, role, static_cast<int>(i + 1), e));
			}
		}
	}

	std::map<std::string, int> failed_calls;
	std::set<const Known *> shown;
	for (const sweep::Plan &p : plans) {
		Scene scene;
		size_t earlier = 0;
		sweep::Run run;
		// The stop's wait polls as often as its victim takes to die: a call
		// of the clean run's wait may not come again at once.
		for (int attempt = 0; attempt < 5 && (attempt == 0 || run.failed.empty()); ++attempt) {
			victim_.reset();
			scene = prepare(req.kind);
			earlier = log_.drain(0).size();
			run = sweep::supervise(p, body);
		}
		if (run.failed.empty() && req.kind == Kind::stop) {
			std::cout << "not reached in 5 runs: " << req.name << " " << p.name << " #" << p.occurrence << "\n";
			victim_.reset();
			continue;
		}
		// Every process of the run has ended: what it logged is queued.
		const std::vector<LogLine> all = log_.drain(0);
		const std::vector<LogLine> lines(all.begin() + static_cast<long>(earlier), all.end());
		const std::string id = std::string(p.role == sweep::caller ? "caller" : "child") + ":" +
		                       std::to_string(p.index) + ":" + errno_name(p.error);
		ASSERT_TRUE(run.refused.empty()) << id << ": " << run.refused;
		if (!run.failed.empty())
			++failed_calls[run.failed];
		Verdict v;
		judge(req.kind, p, clean, clean_f, run, scene, lines, v);
		for (const std::string &what : v.faults) {
			if (const Known *f = known(req.kind, run.failed, what); f != nullptr) {
				std::cout << "known: " << req.name << " " << id << " (" << run.failed << "): " << f->what << "\n";
				shown.insert(f);
				continue;
			}
			ADD_FAILURE() << req.name << " " << id << " (" << run.failed << "): " << what
			              << "\n  replay: KVOR_SWEEP_RUN=" << id << "\n  report: " << kt::one_line(run.report);
		}
		victim_.reset();
	}
	if (plans.size() > 1)
		for (const Known &f : known_faults)
			if (f.kind == req.kind && shown.count(&f) == 0 && f.must_show)
				ADD_FAILURE() << "a known fault no longer shows (remove its row): " << f.what;
	std::cout << req.name << ": " << clean.calls[0].size() << " calls in the caller, " << clean.calls[1].size()
	          << " in the child, " << plans.size() << " runs; failed:";
	for (const auto &[name, n] : failed_calls)
		std::cout << " " << name << "x" << n;
	std::cout << "\n";
}

INSTANTIATE_TEST_SUITE_P(Requests, SweepTest,
                         testing::Values(Request{"Create", Kind::create},
                                         Request{"CreateOverStale", Kind::create_stale},
                                         Request{"Check", Kind::check}, Request{"Stop", Kind::stop},
                                         Request{"UserSwitch", Kind::user},
                                         Request{"DetachingStart", Kind::detach},
                                         Request{"DetachingRefusingStart", Kind::detach_refuse},
                                         Request{"RemovalAtExit", Kind::exit}),
                         kt::case_name);

} // namespace
