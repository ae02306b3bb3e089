// SPDX-License-Identifier: MIT
// kvor-sched: runs two or three lifecycle requests of libkvor.so in real
// processes and tries every ordering of their scheduling points (the system
// calls that touch the run directory, the PID file, its lock or another
// process, and the reaping of a killed instance) with at most a bound of
// preemptions, depth first. Each schedule has an id, and --replay runs that
// one alone. Run inside the test sandbox, as root.
//
// ptrace rather than seccomp user notification: a tracer sees each call's
// return as well as its entry, so it knows when a call has really happened
// and can tell a lock wait from a step that is still running; it follows a
// detaching start's fork by itself; and it needs no filter, which the kernel
// profiles of the test kit already use.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <kvor.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel_profile.h"

#include "frame/syscall_numbers.h"

namespace {

constexpr uid_t svc_uid = 4101; // the sandbox's service user
constexpr int max_steps = 400;  // a schedule longer than this is a hang
constexpr double max_seconds = 20.0;

bool verbose = false;
const char *kernel = nullptr; // KVOR_KERNEL: the kit's profile in every process

// Each process of a schedule answers as the profile's kernel would.
void apply_profile()
{
	if (kernel != nullptr && kt::apply_kernel_profile(kernel) != 0)
		_exit(5);
}

double now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void die(const char *what)
{
	fprintf(stderr, "kvor-sched: %s: %s\n", what, strerror(errno));
	exit(2);
}

// ---- what an operation's process reports (shared memory, no system call) ----

struct Shared {
	int started[4]; // the operation has begun
	int done[4];
	int result[4];
	int error[4];
	pid_t daemon;       // a detaching start's detached process, once it returned
	int caller_status;  // its caller's exit status as the parent's wait saw it
	pid_t seen_by_parent; // what the PID file named when that wait returned
};
Shared *shared;

// ---- the scenario: a run directory, the processes, the invariant ----

enum class Op { start, check, stop, exit_instance, owner_change, detach_start, none };
enum class Change { rename_bystander, symlink, hardlink };

struct World {
	std::string name, dir, path;
	pid_t instance = -1;  // the recorded instance, killed by a stop (untraced)
	pid_t bystander = -1; // a root process nobody may signal (untraced)
	struct stat root_file {}; // the root-owned file elsewhere, before
};

struct Pair {
	const char *id;
	const char *what;
	std::vector<Op> ops;
	bool svc_dir;        // the run directory is the service user's
	bool instance;       // a running instance recorded at the start
	bool instance_svc;   // ... running as the service user
	bool file_gone;      // the exiting instance's file was removed before
	Change change;       // what the owner puts at the path
	int bound;           // preemptions in CI
	const char *allowed; // the results allowed, as documented
};

// ---- the traced processes ----

enum class St { at_point, blocked, exited, finished };

struct Proc {
	pid_t pid = -1;
	St st = St::at_point;
	long nr = -1;          // the system call it is stopped before
	std::string call;      // its description, for the trace
	bool reap_only = false; // the pseudo process that reaps the killed instance
	bool direct = true;     // our child (not a detached grandchild)
	bool awaiting = false;  // the point's call runs: its return is looked at
	bool yielding = false;  // its lock or exit wait found nothing yet: it waits for another's step
	bool killed = false;    // it has sent a SIGKILL: a pidfd poll of 0 is its wait
	pid_t wait_for = 0;     // the child its wait4 waits for
};

struct Run {
	std::vector<Proc> procs;
	std::vector<std::string> log; // "P<n> call" in the order they ran
	bool instance_dead = false;
	bool instance_reaped = false;
	bool poked = false; // a socket was written or a process ended: a reader may wake
	bool hang = false;
	std::string diverged;
};

std::string read_link(pid_t pid, long fd)
{
	char p[64], buf[512];
	snprintf(p, sizeof p, "/proc/%d/fd/%ld", pid, fd);
	const ssize_t n = readlink(p, buf, sizeof buf - 1);
	if (n < 0)
		return "";
	buf[n] = '\0';
	return buf;
}

std::string read_string(pid_t pid, unsigned long addr)
{
	char buf[512];
	iovec local{buf, sizeof buf - 1}, remote{reinterpret_cast<void *>(addr), sizeof buf - 1};
	// A page boundary may cut the read short; a path is short.
	ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
	if (n < 0) {
		remote.iov_len = 4096 - (addr & 4095);
		if (remote.iov_len > sizeof buf - 1)
			remote.iov_len = sizeof buf - 1;
		n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
	}
	if (n < 0)
		return "";
	buf[n] = '\0';
	return buf;
}

bool under_run(const std::string &p) { return p.rfind("/run/", 0) == 0 || p.rfind("/var/run/", 0) == 0; }

bool proc_path(const std::string &p)
{
	return p.rfind("/proc/", 0) == 0 && p.rfind("/proc/self", 0) != 0 && p.rfind("/proc/thread-self", 0) != 0;
}

// Whether the call is a scheduling point, with a description for the trace.
bool is_point(pid_t pid, const user_regs_struct &r, std::string *what)
{
	const long nr = static_cast<long>(r.orig_rax);
	const unsigned long a0 = r.rdi, a1 = r.rsi;
	auto fd_at = [&](const char *n, long fd) {
		const std::string l = read_link(pid, fd);
		*what = std::string(n) + "(" + l + ")";
		return under_run(l) || l == "anon_inode:[pidfd]";
	};
	auto path_at = [&](const char *n, long dirfd, unsigned long addr) {
		std::string p = read_string(pid, addr);
		if (!p.empty() && p[0] != '/' && dirfd != AT_FDCWD)
			p = read_link(pid, dirfd) + "/" + p;
		*what = std::string(n) + "(" + p + ")";
		return under_run(p) || proc_path(p);
	};
	switch (nr) {
	case SYS_open: return path_at("open", AT_FDCWD, a0);
	case SYS_openat: return path_at("openat", static_cast<int>(a0), a1);
	case SYS_openat2: return path_at("openat2", static_cast<int>(a0), a1);
	case SYS_newfstatat: return path_at("fstatat", static_cast<int>(a0), a1);
	case SYS_statx:
		if (read_string(pid, a1).empty())
			return fd_at("statx", static_cast<int>(a0));
		return path_at("statx", static_cast<int>(a0), a1);
	case SYS_unlink: return path_at("unlink", AT_FDCWD, a0);
	case SYS_unlinkat: return path_at("unlinkat", static_cast<int>(a0), a1);
	case SYS_rename: return path_at("rename", AT_FDCWD, a1);
	case SYS_renameat: return path_at("renameat", static_cast<int>(r.rdx), r.r10);
	case SYS_renameat2: return path_at("renameat2", static_cast<int>(r.rdx), r.r10);
	case SYS_flock: *what = "flock(" + read_link(pid, static_cast<long>(a0)) + (a1 == LOCK_UN ? ", UN)" : ")"); return true;
	case SYS_read: return fd_at("read", static_cast<long>(a0));
	case SYS_pread64: return fd_at("pread", static_cast<long>(a0));
	case SYS_write: return fd_at("write", static_cast<long>(a0));
	case SYS_pwrite64: return fd_at("pwrite", static_cast<long>(a0));
	case SYS_ftruncate: return fd_at("ftruncate", static_cast<long>(a0));
	case SYS_fstat: return fd_at("fstat", static_cast<long>(a0));
	case SYS_poll: {
		// The stop's look at a pidfd: poll(fds, 1, 0) with fds[0].fd.
		int fd = -1;
		iovec local{&fd, sizeof fd}, remote{reinterpret_cast<void *>(a0), sizeof fd};
		if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != sizeof fd)
			return false;
		return fd_at("poll", fd);
	}
	case SYS_kill: *what = "kill(" + std::to_string(static_cast<int>(a0)) + ", " + std::to_string(static_cast<int>(a1)) + ")"; return true;
	case SYS_pidfd_open: *what = "pidfd_open(" + std::to_string(static_cast<int>(a0)) + ")"; return true;
	case SYS_pidfd_send_signal: *what = "pidfd_send_signal(" + std::to_string(static_cast<int>(a1)) + ")"; return true;
	case SYS_exit_group: *what = "exit_group"; return true;
	case SYS_wait4: *what = "wait4(" + std::to_string(static_cast<int>(a0)) + ")"; return true;
	default: return false;
	}
}

// The process a signal call aims at, so that its death is awaited before
// anything else runs: a killed process dies at once, as far as the others
// can tell, but the kernel takes a moment.
pid_t signal_target(pid_t pid, const user_regs_struct &r, int *sig)
{
	const long nr = static_cast<long>(r.orig_rax);
	if (nr == SYS_kill) {
		*sig = static_cast<int>(r.rsi);
		return static_cast<pid_t>(r.rdi);
	}
	if (nr != SYS_pidfd_send_signal)
		return -1;
	*sig = static_cast<int>(r.rsi);
	char p[64];
	snprintf(p, sizeof p, "/proc/%d/fdinfo/%d", pid, static_cast<int>(r.rdi));
	FILE *f = fopen(p, "re");
	if (f == nullptr)
		return -1;
	char line[128];
	pid_t target = -1;
	while (fgets(line, sizeof line, f) != nullptr)
		if (strncmp(line, "Pid:", 4) == 0)
			target = static_cast<pid_t>(atoi(line + 4));
	fclose(f);
	return target;
}

// Whether pid waits for a lock (the kernel lists it as a blocked waiter).
bool waits_for_lock(pid_t pid)
{
	FILE *f = fopen("/proc/locks", "re");
	if (f == nullptr)
		return false;
	char line[256];
	bool waiting = false;
	while (!waiting && fgets(line, sizeof line, f) != nullptr) {
		if (strstr(line, "->") == nullptr)
			continue;
		int p = 0;
		char kind[16], adv[16], rw[16];
		const char *s = strstr(line, "->") + 2;
		if (sscanf(s, "%15s %15s %15s %d", kind, adv, rw, &p) == 4 && p == pid)
			waiting = true;
	}
	fclose(f);
	return waiting;
}

// State letter of /proc/PID/stat.
char proc_state(pid_t pid)
{
	char p[64], buf[512];
	snprintf(p, sizeof p, "/proc/%d/stat", pid);
	const int fd = open(p, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return '?';
	const ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return '?';
	buf[n] = '\0';
	const char *e = strrchr(buf, ')');
	return e != nullptr && e[1] == ' ' ? e[2] : '?';
}

// ---- driving one process between points ----

class Tracer {
public:
	explicit Tracer(Run &run) : run_(run) {}

	int index_of(pid_t pid) const
	{
		for (size_t i = 0; i < run_.procs.size(); ++i)
			if (run_.procs[i].pid == pid && !run_.procs[i].reap_only)
				return static_cast<int>(i);
		return -1;
	}

	// Lets process i go on until it stops before its next point, exits,
	// finishes (the SIGSTOP after its operation) or waits for a lock.
	// Returns false on a hang.
	bool advance(int i, bool from_entry)
	{
		Proc &p = run_.procs[static_cast<size_t>(i)];
		bool in_call = from_entry; // stopped at an entry we let through
		long blocking_nr = from_entry ? p.nr : -1;
		int inject = 0;
		p.awaiting = from_entry;
		p.yielding = false;
		ptrace(PTRACE_SYSCALL, p.pid, 0, 0);
		const double deadline = now() + 10.0;
		for (;;) {
			int status;
			const pid_t w = waitpid(p.pid, &status, __WALL | WNOHANG);
			if (w == 0) {
				if (blocking_nr == SYS_flock && waits_for_lock(p.pid)) {
					p.st = St::blocked;
					return true;
				}
				if (blocking_nr == SYS_wait4 && !child_ended(p.wait_for)) {
					p.st = St::blocked;
					return true;
				}
				if (now() > deadline)
					return false;
				// Any other blocking call (a pipe read, a wait) is seen
				// sleeping in the same call for a while.
				if (blocking_nr != SYS_flock && in_call && blocking_nr != SYS_nanosleep &&
				    blocking_nr != SYS_clock_nanosleep && proc_state(p.pid) == 'S' && slept_long(p.pid)) {
					p.st = St::blocked;
					p.nr = blocking_nr;
					return true;
				}
				usleep(20);
				continue;
			}
			if (w < 0)
				die("waitpid");
			if (!handle_stop(i, status, &in_call, &blocking_nr, &inject))
				return true;
			ptrace(PTRACE_SYSCALL, p.pid, 0, inject);
			inject = 0;
		}
	}

	// Whether the child a wait4 waits for has ended, as far as we have seen.
	bool child_ended(pid_t child) const
	{
		for (const Proc &q : run_.procs)
			if (q.pid == child && !q.reap_only)
				return q.st == St::exited;
		return true;
	}

	// Whether a blocked process has been woken; its call then returns. A
	// lock waiter is woken when the kernel no longer lists it, a wait when
	// its child has ended; any other wait (a read of the start's report) is
	// given a moment after each step.
	bool woken(int i)
	{
		Proc &p = run_.procs[static_cast<size_t>(i)];
		int status;
		pid_t w = waitpid(p.pid, &status, __WALL | WNOHANG);
		if (w == 0 && p.nr == SYS_flock && waits_for_lock(p.pid))
			return false;
		if (w == 0 && p.nr == SYS_wait4 && !child_ended(p.wait_for))
			return false;
		const bool may_wake = run_.poked;
		for (int k = 0; may_wake && w == 0 && p.nr != SYS_flock && p.nr != SYS_wait4 && k < 100; ++k) {
			usleep(50);
			w = waitpid(p.pid, &status, __WALL | WNOHANG);
		}
		if (w == 0 && p.nr != SYS_flock && p.nr != SYS_wait4)
			return false;
		if (w == 0) {
			// Woken: wait for its return from the call.
			if (waitpid(p.pid, &status, __WALL) < 0)
				die("waitpid");
		}
		bool in_call = true;
		long nr = p.nr;
		int inject = 0;
		p.st = St::at_point;
		if (!handle_stop(i, status, &in_call, &nr, &inject))
			return true;
		return advance_after_stop(i, inject);
	}

	bool advance_after_stop(int i, int inject)
	{
		Proc &p = run_.procs[static_cast<size_t>(i)];
		// handle_stop asked to go on: continue from the current stop.
		ptrace(PTRACE_SYSCALL, p.pid, 0, inject);
		int status;
		bool in_call = false;
		long nr = -1;
		for (;;) {
			if (waitpid(p.pid, &status, __WALL) < 0)
				die("waitpid");
			int inj = 0;
			if (!handle_stop(i, status, &in_call, &nr, &inj))
				return true;
			ptrace(PTRACE_SYSCALL, p.pid, 0, inj);
		}
	}

private:
	bool slept_long(pid_t pid)
	{
		for (int k = 0; k < 200; ++k) {
			usleep(50);
			if (proc_state(pid) != 'S')
				return false;
		}
		return true;
	}

	// Returns true to go on with the process, false when it has stopped
	// where the scheduler takes over (a point, its end).
	bool handle_stop(int i, int status, bool *in_call, long *blocking_nr, int *inject)
	{
		Proc &p = run_.procs[static_cast<size_t>(i)];
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			p.st = St::exited;
			run_.poked = true;
			return false;
		}
		if (!WIFSTOPPED(status))
			return true;
		const int sig = WSTOPSIG(status);
		const int event = status >> 16;
		if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
			unsigned long child = 0;
			ptrace(PTRACE_GETEVENTMSG, p.pid, 0, &child);
			adopt(static_cast<pid_t>(child));
			return true;
		}
		if (event != 0)
			return true;
		if (sig == (SIGTRAP | 0x80)) {
			if (*in_call) { // the return of a call
				if (p.awaiting)
					note_return(p);
				*in_call = false;
				*blocking_nr = -1;
				return true;
			}
			user_regs_struct r;
			ptrace(PTRACE_GETREGS, p.pid, 0, &r);
			std::string what;
			if (is_point(p.pid, r, &what)) {
				p.nr = static_cast<long>(r.orig_rax);
				p.call = what;
				p.st = St::at_point;
				return false;
			}
			*in_call = true;
			*blocking_nr = static_cast<long>(r.orig_rax);
			const long nr = static_cast<long>(r.orig_rax);
			if ((nr == SYS_write || nr == SYS_sendto || nr == SYS_sendmsg || nr == SYS_writev) &&
			    read_link(p.pid, static_cast<long>(r.rdi)).rfind("socket:", 0) == 0)
				run_.poked = true;
			return true;
		}
		if (sig == SIGSTOP && (shared_done(i) || (shared->daemon != 0 && p.pid == shared->daemon))) {
			p.st = St::finished; // done and alive: it stays stopped
			return false;
		}
		if (sig == SIGSTOP)
			return true; // a new child's first stop
		*inject = sig;
		return true;
	}

	// A lock that is taken or a process that has not exited yet: retrying
	// before someone else has moved would only spin.
	static void note_return(Proc &p)
	{
		p.awaiting = false;
		user_regs_struct r;
		ptrace(PTRACE_GETREGS, p.pid, 0, &r);
		const long ret = static_cast<long>(r.rax);
		p.yielding = (p.nr == SYS_flock && (ret == -EWOULDBLOCK || ret == -EINTR)) || (p.nr == SYS_poll && ret == 0 && p.killed);
	}

	bool shared_done(int i) const { return i < 4 && shared->done[i] != 0; }

	void adopt(pid_t child)
	{
		int status;
		if (waitpid(child, &status, __WALL) < 0)
			die("waitpid child");
		Proc c;
		c.pid = child;
		c.direct = false;
		run_.procs.push_back(c);
		Run &run = run_;
		const int ci = static_cast<int>(run.procs.size()) - 1;
		advance_after_stop(ci, 0);
	}

	Run &run_;
};

// ---- one run of a schedule ----

struct Choice {
	int chosen;
	int current;
	std::vector<int> enabled;
};

struct Override {
	int at, proc;
};

std::string schedule_id(const std::vector<Override> &o)
{
	std::string s;
	for (const Override &x : o) {
		if (!s.empty())
			s += '-';
		s += std::to_string(x.at) + "." + std::to_string(x.proc);
	}
	return s.empty() ? "0" : s;
}

bool parse_id(const char *s, std::vector<Override> *o)
{
	if (strcmp(s, "0") == 0)
		return true;
	while (*s != '\0') {
		int at, proc, n;
		if (sscanf(s, "%d.%d%n", &at, &proc, &n) != 2)
			return false;
		o->push_back({at, proc});
		s += n;
		if (*s == '-')
			++s;
	}
	return true;
}

void write_file(const std::string &path, const std::string &text, mode_t mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
		die(path.c_str());
	close(fd);
}

std::string read_whole(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return "<" + std::string(strerror(errno)) + ">";
	char buf[128];
	const ssize_t n = read(fd, buf, sizeof buf);
	close(fd);
	return n < 0 ? "<read error>" : std::string(buf, static_cast<size_t>(n));
}

// A file's text on one line, for a report.
std::string shown(const std::string &text)
{
	std::string out;
	for (const char c : text)
		out += c == '\n' ? std::string("\\n") : std::string(1, c);
	return out;
}

pid_t spawn_idle(uid_t uid)
{
	const pid_t pid = fork();
	if (pid < 0)
		die("fork");
	if (pid == 0) {
		if (uid != 0 && setuid(uid) != 0)
			_exit(3);
		for (;;)
			pause();
	}
	return pid;
}

// The run directory of the last schedule: its entries, then itself.
void remove_dir(const std::string &dir)
{
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return;
	while (const dirent *e = readdir(d))
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			unlinkat(dirfd(d), e->d_name, 0);
	closedir(d);
	rmdir(dir.c_str());
}

const char *const root_file = "/run/kvor-sched-root-file";

void prepare(const Pair &pair, World *w)
{
	w->name = std::string("sched-") + pair.id;
	w->dir = "/var/run/" + w->name;
	w->path = w->dir + "/" + w->name + ".pid";
	remove_dir(w->dir);
	if (mkdir(w->dir.c_str(), 0755) != 0)
		die("mkdir");
	if (pair.svc_dir && chown(w->dir.c_str(), svc_uid, svc_uid) != 0)
		die("chown");
	if (pair.instance) {
		// The recorded instance: our child, created and registered by the
		// library, then idle.
		int ready[2];
		if (pipe2(ready, O_CLOEXEC) != 0)
			die("pipe");
		const pid_t pid = fork();
		if (pid == 0) {
			close(ready[0]);
			apply_profile();
			const int r = pair.instance_svc
			                      ? kvor_daemon(w->name.c_str(), nullptr, "svc", "svc",
			                                    KVOR_NO_DETACH | KVOR_CREATE_PID_FILE | KVOR_QUIET, nullptr)
			                      : kvor_daemon(w->name.c_str(), nullptr, nullptr, nullptr,
			                                    KVOR_NO_DETACH | KVOR_CREATE_PID_FILE | KVOR_QUIET, nullptr);
			if (write(ready[1], &r, sizeof r) != sizeof r)
				_exit(3);
			for (;;)
				pause();
		}
		close(ready[1]);
		int r = -1;
		if (read(ready[0], &r, sizeof r) != sizeof r || r != 0) {
			fprintf(stderr, "kvor-sched: the instance did not start (%d)\n", r);
			exit(2);
		}
		close(ready[0]);
		w->instance = pid;
	}
	w->bystander = spawn_idle(0);
	write_file(root_file, std::to_string(w->bystander) + "\n", 0644);
}

// What the owner puts at the path, made beforehand; the change is one rename.
void prepare_change(const Pair &pair, const World &w)
{
	const std::string staged = w.dir + "/staged";
	switch (pair.change) {
	case Change::rename_bystander:
		write_file(staged, std::to_string(w.bystander) + "\n", 0644);
		if (chown(staged.c_str(), svc_uid, svc_uid) != 0)
			die("chown");
		break;
	case Change::symlink:
		if (symlink(root_file, staged.c_str()) != 0 || lchown(staged.c_str(), svc_uid, svc_uid) != 0)
			die("symlink");
		break;
	case Change::hardlink:
		// What an owner makes where hard links to others' files are allowed.
		if (link(root_file, staged.c_str()) != 0)
			die("link");
		break;
	}
}

// The operation of actor k, in its own process after the tracer took it.
[[noreturn]] void operate(const Pair &pair, const World &w, int k)
{
	const Op op = pair.ops[static_cast<size_t>(k)];
	apply_profile();
	if (op == Op::owner_change && setuid(svc_uid) != 0)
		_exit(3);
	if (op == Op::exit_instance) {
		const int r = kvor_daemon(w.name.c_str(), nullptr, nullptr, nullptr,
		                          KVOR_NO_DETACH | KVOR_CREATE_PID_FILE | KVOR_QUIET, nullptr);
		if (r != 0)
			_exit(4);
		if (pair.file_gone)
			unlink(w.path.c_str());
	}
	ptrace(PTRACE_TRACEME, 0, 0, 0);
	raise(SIGSTOP);
	shared->started[k] = 1;
	int r = 0;
	switch (op) {
	case Op::start:
		r = kvor_daemon(w.name.c_str(), nullptr, nullptr, nullptr,
		                KVOR_NO_DETACH | KVOR_CREATE_PID_FILE | KVOR_REFUSE_IF_RUNNING | KVOR_QUIET, nullptr);
		break;
	case Op::check:
		r = kvor_daemon(w.name.c_str(), nullptr, nullptr, nullptr, KVOR_NO_DETACH | KVOR_REFUSE_IF_RUNNING | KVOR_QUIET,
		                nullptr);
		break;
	case Op::stop:
		r = kvor_daemon(w.name.c_str(), nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, nullptr);
		break;
	case Op::owner_change:
		r = rename((w.dir + "/staged").c_str(), w.path.c_str()) == 0 ? 0 : -errno;
		break;
	case Op::detach_start: {
		// The parent an init system would be: it starts the caller and
		// waits for it, then reads the PID file.
		const pid_t caller = fork();
		if (caller == 0) {
			r = kvor_daemon(w.name.c_str(), nullptr, nullptr, nullptr,
			                KVOR_CREATE_PID_FILE | KVOR_REFUSE_IF_RUNNING | KVOR_QUIET | KVOR_NO_CLOSE, nullptr);
			// Only the detached process returns 0; a failure returns in the caller.
			shared->result[k] = r;
			shared->error[k] = errno;
			if (r != 0)
				_exit(1); // as a service's main would
			shared->daemon = getpid();
			raise(SIGSTOP);
			_exit(0);
		}
		int status = -1;
		waitpid(caller, &status, 0);
		shared->caller_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
		const int fd = open(w.path.c_str(), O_RDONLY | O_CLOEXEC);
		char text[32] = {0};
		if (fd >= 0 && read(fd, text, sizeof text - 1) > 0)
			shared->seen_by_parent = static_cast<pid_t>(atoi(text));
		shared->done[k] = 1;
		_exit(0);
	}
	case Op::exit_instance:
		shared->result[k] = 0;
		shared->done[k] = 1;
		exit(0); // the removal at exit runs here
	case Op::none:
		break;
	}
	shared->result[k] = r;
	shared->error[k] = errno;
	shared->done[k] = 1;
	if (op == Op::start && r == 0) {
		raise(SIGSTOP); // lives on, stopped, until the schedule ends
	}
	_exit(0);
}

struct Outcome {
	std::vector<Choice> choices;
	std::string violation; // empty: every invariant held
	std::string summary;
};

bool alive(pid_t pid)
{
	siginfo_t si{};
	return waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == 0;
}

// The link count is left out: an entry of the owner's directory that links
// a root file is the owner's to remove, and so a removal may take it.
bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_uid == b.st_uid &&
	       a.st_mode == b.st_mode && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
	       a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string check_invariants(const Pair &pair, const World &w, const Run &run, int actors);

Outcome run_schedule(const Pair &pair, const std::vector<Override> &overrides)
{
	Outcome out;
	World w;
	memset(shared, 0, sizeof *shared);
	prepare(pair, &w);
	if (std::find(pair.ops.begin(), pair.ops.end(), Op::owner_change) != pair.ops.end())
		prepare_change(pair, w);
	stat(root_file, &w.root_file); // as it is with the owner's link made
	Run run;
	run.procs.reserve(32); // adopted children are added while others are referred to
	const int actors = static_cast<int>(pair.ops.size());
	for (int k = 0; k < actors; ++k) {
		const pid_t pid = fork();
		if (pid < 0)
			die("fork");
		if (pid == 0)
			operate(pair, w, k);
		int status;
		if (waitpid(pid, &status, __WALL) < 0 || !WIFSTOPPED(status)) {
			fprintf(stderr, "kvor-sched: operation %d did not start\n", k);
			exit(2);
		}
		ptrace(PTRACE_SETOPTIONS, pid, 0,
		       PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK);
		Proc p;
		p.pid = pid;
		run.procs.push_back(p);
	}
	Tracer tracer(run);
	// Each runs freely to its first point: nothing before it is seen by the other.
	for (int k = 0; k < actors; ++k)
		if (!tracer.advance(k, false))
			run.hang = true;
	int current = -1;
	size_t next_override = 0;
	const double deadline = now() + max_seconds;
	while (!run.hang) {
		// Wake the waiters whose lock was let go, whose child ended or
		// whose report was sent.
		for (size_t i = 0; i < run.procs.size(); ++i)
			if (run.procs[i].st == St::blocked && !run.procs[i].reap_only)
				tracer.woken(static_cast<int>(i));
		run.poked = false;
		std::vector<int> enabled;
		for (size_t i = 0; i < run.procs.size(); ++i)
			if (run.procs[i].st == St::at_point && !run.procs[i].yielding)
				enabled.push_back(static_cast<int>(i));
		if (enabled.empty()) // only waiters left: they retry
			for (size_t i = 0; i < run.procs.size(); ++i)
				if (run.procs[i].st == St::at_point)
					enabled.push_back(static_cast<int>(i));
		if (enabled.empty()) {
			bool any_blocked = false;
			for (const Proc &p : run.procs)
				any_blocked = any_blocked || p.st == St::blocked;
			if (any_blocked) {
				run.hang = true;
				out.violation = "deadlock: every process waits";
			}
			break;
		}
		if (out.choices.size() >= max_steps || now() > deadline) {
			run.hang = true;
			out.violation = "longer than the bound (" + std::to_string(max_steps) + " steps or " +
			                std::to_string(static_cast<int>(max_seconds)) + " s)";
			break;
		}
		const int at = static_cast<int>(out.choices.size());
		int chosen = -1;
		if (next_override < overrides.size() && overrides[next_override].at == at) {
			chosen = overrides[next_override].proc;
			++next_override;
			if (std::find(enabled.begin(), enabled.end(), chosen) == enabled.end()) {
				out.violation = "replay diverged at step " + std::to_string(at);
				break;
			}
		} else {
			chosen = std::find(enabled.begin(), enabled.end(), current) != enabled.end() ? current : enabled[0];
		}
		out.choices.push_back({chosen, current, enabled});
		current = chosen;
		Proc &p = run.procs[static_cast<size_t>(chosen)];
		std::string line = "P" + std::to_string(chosen) + " " + p.call;
		if (p.reap_only) {
			int status;
			waitpid(p.pid, &status, 0);
			run.instance_reaped = true;
			p.st = St::exited;
			for (Proc &q : run.procs)
				q.yielding = false;
			run.log.push_back(line);
			if (verbose)
				printf("  %3d %s\n", at, line.c_str());
			continue;
		}
		user_regs_struct r;
		ptrace(PTRACE_GETREGS, p.pid, 0, &r);
		int sig = 0;
		const pid_t target = signal_target(p.pid, r, &sig);
		if (target > 0 && sig == SIGKILL)
			p.killed = true;
		if (p.nr == SYS_wait4)
			p.wait_for = static_cast<pid_t>(r.rdi);
		run.log.push_back(line);
		if (verbose)
			printf("  %3d %s\n", at, line.c_str());
		if (!tracer.advance(chosen, true)) {
			run.hang = true;
			out.violation = "P" + std::to_string(chosen) + " did not reach its next point";
			break;
		}
		// A step that was not one more failed try may have let a waiter's
		// lock go or ended the process it waits for.
		if (!run.procs[static_cast<size_t>(chosen)].yielding)
			for (size_t i = 0; i < run.procs.size(); ++i)
				if (static_cast<int>(i) != chosen)
					run.procs[i].yielding = false;
		// A killed process is dead before anything else runs; the killed
		// instance stays a zombie until its reaping is scheduled.
		if (target > 0 && sig == SIGKILL) {
			if (target == w.instance && !run.instance_dead) {
				siginfo_t si{};
				waitid(P_PID, static_cast<id_t>(target), &si, WEXITED | WNOWAIT);
				run.instance_dead = true;
				Proc reaper;
				reaper.pid = target;
				reaper.reap_only = true;
				reaper.call = "reap(instance)";
				run.procs.push_back(reaper);
			} else {
				const int ti = tracer.index_of(target);
				if (ti >= 0 && run.procs[static_cast<size_t>(ti)].st != St::exited) {
					int status;
					waitpid(target, &status, __WALL);
					while (!WIFEXITED(status) && !WIFSIGNALED(status)) {
						ptrace(PTRACE_CONT, target, 0, 0);
						waitpid(target, &status, __WALL);
					}
					run.procs[static_cast<size_t>(ti)].st = St::exited;
				}
			}
		}
	}
	if (out.violation.empty() && run.hang)
		out.violation = "a process did not reach its next point within 10 s";
	if (out.violation.empty())
		out.violation = check_invariants(pair, w, run, actors);
	char summary[256];
	snprintf(summary, sizeof summary, "results");
	out.summary = summary;
	for (int k = 0; k < actors; ++k)
		out.summary += " P" + std::to_string(k) + "=" +
		               (shared->done[k] ? std::to_string(shared->result[k]) : std::string("?"));
	out.summary += ", file: " + shown(read_whole(w.path));
	// Tear down: every process of this run goes.
	for (Proc &p : run.procs)
		if (p.st != St::exited && !p.reap_only)
			kill(p.pid, SIGKILL);
	for (Proc &p : run.procs)
		if (!p.reap_only && p.direct)
			waitpid(p.pid, nullptr, __WALL);
	if (w.instance > 0) {
		kill(w.instance, SIGKILL);
		waitpid(w.instance, nullptr, 0);
	}
	kill(w.bystander, SIGKILL);
	waitpid(w.bystander, nullptr, 0);
	unlink(root_file);
	return out;
}

// The pid the file at the path names, or -1.
pid_t recorded(const World &w)
{
	const std::string t = read_whole(w.path);
	if (t.empty() || t[0] == '<')
		return -1;
	return static_cast<pid_t>(atoi(t.c_str()));
}

// Whether the creator's writes of the file, every one, came before the
// checker's last read: a refusal never rests on part of an id.
bool written_before_read(const Run &run, int checker)
{
	const std::string mine = "P" + std::to_string(checker) + " read(";
	long last_read = -1, last_write = -1;
	for (size_t i = 0; i < run.log.size(); ++i) {
		const std::string &l = run.log[i];
		if (l.rfind(mine, 0) == 0)
			last_read = static_cast<long>(i);
		else if (l.find(" pwrite(") != std::string::npos)
			last_write = static_cast<long>(i);
	}
	return last_write >= 0 && last_write < last_read;
}

std::string check_invariants(const Pair &pair, const World &w, const Run &run, int actors)
{
	// The bystander is never signalled; no root-owned file elsewhere changes.
	if (!alive(w.bystander))
		return "the root bystander was signalled";
	struct stat now_root;
	if (stat(root_file, &now_root) != 0 || !same_file(now_root, w.root_file) ||
	    read_whole(root_file) != std::to_string(w.bystander) + "\n")
		return std::string("the root-owned file ") + root_file + " changed";
	int winners = 0;
	for (int k = 0; k < actors; ++k) {
		const Op op = pair.ops[static_cast<size_t>(k)];
		if (!shared->done[k])
			return "P" + std::to_string(k) + " did not finish";
		const int r = shared->result[k];
		switch (op) {
		case Op::start:
			if (r != 0 && r != KVOR_ERR_ALREADY_RUNNING)
				return "P" + std::to_string(k) + " start returned " + std::to_string(r);
			if (r == 0 && run.procs[static_cast<size_t>(k)].st == St::finished) {
				++winners;
				if (recorded(w) != run.procs[static_cast<size_t>(k)].pid)
					return "P" + std::to_string(k) + " started and lives, but the file says \"" +
					       shown(read_whole(w.path)) + "\"";
			}
			break;
		case Op::detach_start: {
			if (r != 0 && r != KVOR_ERR_ALREADY_RUNNING)
				return "P" + std::to_string(k) + " detaching start returned " + std::to_string(r);
			const pid_t d = shared->daemon;
			bool lives = false;
			for (const Proc &q : run.procs)
				lives = lives || (d != 0 && q.pid == d && q.st == St::finished);
			if (shared->caller_status == 0 && d == 0)
				return "the caller exited 0 with no daemon started";
			if (shared->caller_status != 0 && lives)
				return "the caller exited " + std::to_string(shared->caller_status) + " while its daemon lives";
			if (lives) {
				++winners;
				if (shared->seen_by_parent != d)
					return "the caller's parent read " + std::to_string(shared->seen_by_parent) +
					       " after its wait, not the daemon " + std::to_string(d);
				if (recorded(w) != d)
					return "the daemon lives, but the file says \"" + shown(read_whole(w.path)) + "\"";
			}
			break;
		}
		case Op::check:
			if (r != 0 && r != KVOR_ERR_ALREADY_RUNNING)
				return "P" + std::to_string(k) + " check returned " + std::to_string(r);
			// With no instance before, a refusal names the new one: its
			// whole id was written before the check's read.
			if (r == KVOR_ERR_ALREADY_RUNNING && !pair.instance && !written_before_read(run, k))
				return "P" + std::to_string(k) + " refused before any id was written";
			break;
		case Op::stop:
			if (r != 0 && r != KVOR_ERR_KILL)
				return "P" + std::to_string(k) + " stop returned " + std::to_string(r);
			break;
		default:
			break;
		}
	}
	if (winners > 1)
		return "two starters returned 0 and live";
	// Every stop done and no starter alive: the killed instance's file is gone.
	bool stops_only = true;
	for (Op op : pair.ops)
		stops_only = stops_only && op == Op::stop;
	if (stops_only) {
		if (w.instance > 0 && alive(w.instance) && !run.instance_dead)
			return "the instance survived two stops";
		if (access(w.path.c_str(), F_OK) == 0)
			return "the killed instance's file is left";
	}
	// A check refused only a live, wholly written record.
	return "";
}

// ---- the pairs ----

const std::vector<Pair> &pairs()
{
	using O = Op;
	static const std::vector<Pair> list = {
	        {"stop-detach", "root stop of a running instance beside a detaching refusing start and its caller's parent",
	         {O::stop, O::detach_start}, false, true, false, false, Change::rename_bystander, 1,
	         "stop: 0 or -984; start: 0 (in the detached process) or -993 (the caller exits 1); a caller that exits 0 "
	         "leaves the file naming its daemon, as its parent reads it, unless a stop killed the daemon"},
	        {"stop-start", "root stop of a running instance beside a refusing start", {O::stop, O::start}, false,
	         true, false, false, Change::rename_bystander, 2,
	         "stop: 0 or -984; start: 0 or -993; a start that returns 0 and lives is named by the file"},
	        {"exit-start", "an instance's exit (its removal) beside a refusing start", {O::exit_instance, O::start},
	         false, false, false, false, Change::rename_bystander, 2,
	         "start: 0 or -993; a start that returns 0 and lives is named by the file"},
	        {"exit-start-gone", "as exit-start, the instance's file removed before", {O::exit_instance, O::start},
	         false, false, false, true, Change::rename_bystander, 2,
	         "start: 0; a start that returns 0 and lives is named by the file"},
	        {"start-start", "two refusing starters", {O::start, O::start}, false, false, false, false,
	         Change::rename_bystander, 2, "each 0 or -993; at most one returns 0 and lives, and the file names it"},
	        {"stop-stop", "two root stops of one instance", {O::stop, O::stop}, false, true, false, false,
	         Change::rename_bystander, 2, "each 0 or -984; the instance dead and its file gone"},
	        {"stop-stop-start", "two root stops and a refusing start", {O::stop, O::stop, O::start}, false, true,
	         false, false, Change::rename_bystander, 1,
	         "stops: 0 or -984; start: 0 or -993; a start that returns 0 and lives is named by the file"},
	        {"check-start", "a check beside a refusing creation", {O::check, O::start}, false, false, false, false,
	         Change::rename_bystander, 2, "check: 0 or -993; start: 0; the file names the starter"},
	        {"owner-rename-stop", "owner renames a file naming a root bystander over the path; root stop",
	         {O::stop, O::owner_change}, true, true, true, false, Change::rename_bystander, 2,
	         "stop: 0 or -984; the bystander never signalled"},
	        {"owner-symlink-stop", "owner renames a symlink to a root file over the path; root stop",
	         {O::stop, O::owner_change}, true, true, true, false, Change::symlink, 2,
	         "stop: 0 or -984; the bystander never signalled, the root file unchanged"},
	        {"owner-hardlink-stop", "owner renames a hard link of a root file over the path; root stop",
	         {O::stop, O::owner_change}, true, true, true, false, Change::hardlink, 2,
	         "stop: 0 or -984; the bystander never signalled, the root file unchanged"},
	        {"owner-rename-check", "owner renames a file naming a root bystander over the path; root check",
	         {O::check, O::owner_change}, true, true, true, false, Change::rename_bystander, 2,
	         "check: 0 or -993; the bystander never signalled"},
	        {"owner-symlink-check", "owner renames a symlink to a root file over the path; root check",
	         {O::check, O::owner_change}, true, true, true, false, Change::symlink, 2,
	         "check: 0 or -993; the root file unchanged"},
	        {"owner-hardlink-check", "owner renames a hard link of a root file over the path; root check",
	         {O::check, O::owner_change}, true, true, true, false, Change::hardlink, 2,
	         "check: 0 or -993; the root file unchanged"},
	        {"owner-rename-exit", "owner renames a file naming a root bystander over the path; root's exit",
	         {O::exit_instance, O::owner_change}, true, false, false, false, Change::rename_bystander, 2,
	         "the bystander never signalled"},
	        {"owner-symlink-exit", "owner renames a symlink to a root file over the path; root's exit",
	         {O::exit_instance, O::owner_change}, true, false, false, false, Change::symlink, 2,
	         "the root file unchanged"},
	        {"owner-hardlink-exit", "owner renames a hard link of a root file over the path; root's exit",
	         {O::exit_instance, O::owner_change}, true, false, false, false, Change::hardlink, 2,
	         "the root file unchanged"},
	};
	return list;
}

const Pair *find_pair(const char *id)
{
	for (const Pair &p : pairs())
		if (strcmp(p.id, id) == 0)
			return &p;
	return nullptr;
}

int preemptions(const std::vector<Choice> &c, size_t upto)
{
	int n = 0;
	for (size_t i = 0; i < upto && i < c.size(); ++i) {
		const Choice &x = c[i];
		const bool current_enabled = std::find(x.enabled.begin(), x.enabled.end(), x.current) != x.enabled.end();
		if (current_enabled && x.chosen != x.current)
			++n;
	}
	return n;
}

struct Totals {
	long schedules = 0, violations = 0;
};

void report_violation(const Pair &pair, const std::vector<Override> &o, const Outcome &out)
{
	printf("VIOLATION %s:%s: %s (%s)\n  replay: kvor-sched --replay %s:%s -v\n", pair.id, schedule_id(o).c_str(),
	       out.violation.c_str(), out.summary.c_str(), pair.id, schedule_id(o).c_str());
	fflush(stdout);
}

// Depth first: the schedule with these overrides, then each alternative at
// each later choice that stays within the bound.
void explore(const Pair &pair, std::vector<Override> &o, int bound, Totals *t, long max_violations)
{
	const Outcome out = run_schedule(pair, o);
	++t->schedules;
	if (!out.violation.empty()) {
		++t->violations;
		report_violation(pair, o, out);
	}
	if (max_violations > 0 && t->violations >= max_violations)
		return;
	const size_t from = o.empty() ? 0 : static_cast<size_t>(o.back().at) + 1;
	for (size_t d = from; d < out.choices.size(); ++d) {
		const Choice &c = out.choices[d];
		for (int alt : c.enabled) {
			if (alt == c.chosen)
				continue;
			const bool current_enabled =
			        std::find(c.enabled.begin(), c.enabled.end(), c.current) != c.enabled.end();
			const int cost = preemptions(out.choices, d) + (current_enabled && alt != c.current ? 1 : 0);
			if (cost > bound)
				continue;
			o.push_back({static_cast<int>(d), alt});
			explore(pair, o, bound, t, max_violations);
			o.pop_back();
			if (max_violations > 0 && t->violations >= max_violations)
				return;
		}
	}
}

// Whether the kernel profile in force answers as the kernel the recorded
// schedules were counted on: with pidfds and statx, the same calls are made.
bool profile_keeps_steps()
{
	if (kernel == nullptr)
		return true;
	const pid_t child = fork();
	if (child == 0) {
		apply_profile();
		_exit(kt::kernel_has_pidfds() && kt::kernel_has_statx() ? 0 : 1);
	}
	int status = 0;
	waitpid(child, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void usage()
{
	fprintf(stderr, "usage: kvor-sched [--bound N] [--first] PAIR...   every ordering of each pair (all: every pair)\n"
	                "       kvor-sched --replay PAIR:ID [-v]             that schedule alone, with its trace\n"
	                "       kvor-sched --list                            the pairs, their bounds and allowed results\n");
	exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (getenv("KVOR_SANDBOX") == nullptr) {
		fprintf(stderr, "kvor-sched: runs only inside the test sandbox (tests/sandbox/kvor-sandbox)\n");
		return 2;
	}
	if (geteuid() != 0) {
		printf("kvor-sched: skipped: needs root (the pairs run as root and a service user)\n");
		return 77;
	}
	setvbuf(stdout, nullptr, _IOLBF, 0);
	kernel = getenv("KVOR_KERNEL");
	if (kernel != nullptr && *kernel == '\0')
		kernel = nullptr;

	shared = static_cast<Shared *>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	if (shared == MAP_FAILED)
		die("mmap");
	int bound = -1;
	long max_violations = 0;
	const char *replay = nullptr;
	std::vector<const Pair *> chosen;
	for (int i = 1; i < argc; ++i) {
		const char *a = argv[i];
		if (strcmp(a, "--bound") == 0 && i + 1 < argc)
			bound = atoi(argv[++i]);
		else if (strcmp(a, "--replay") == 0 && i + 1 < argc)
			replay = argv[++i];
		else if (strcmp(a, "-v") == 0)
			verbose = true;
		else if (strcmp(a, "--first") == 0)
			max_violations = 1;
		else if (strcmp(a, "--list") == 0) {
			for (const Pair &p : pairs())
				printf("%-22s bound %d  %s\n%24s allowed: %s\n", p.id, p.bound, p.what, "", p.allowed);
			return 0;
		} else if (strcmp(a, "all") == 0) {
			for (const Pair &p : pairs())
				chosen.push_back(&p);
		} else if (const Pair *p = find_pair(a))
			chosen.push_back(p);
		else
			usage();
	}
	if (kernel != nullptr)
		printf("kvor-sched: every process answers as Linux %s\n", kernel);
	if (replay != nullptr && !profile_keeps_steps()) {
		printf("kvor-sched: skipped: the schedule's steps were counted with pidfds (Linux 5.3) and statx (4.11), "
		       "which Linux %s lacks\n",
		       kernel);
		return 77;
	}
	if (replay != nullptr) {
		const char *colon = strchr(replay, ':');
		if (colon == nullptr)
			usage();
		const std::string id(replay, static_cast<size_t>(colon - replay));
		const Pair *p = find_pair(id.c_str());
		std::vector<Override> o;
		if (p == nullptr || !parse_id(colon + 1, &o))
			usage();
		printf("replay %s:%s (%s)\n", p->id, schedule_id(o).c_str(), p->what);
		const Outcome out = run_schedule(*p, o);
		printf("%s; %s\n", out.violation.empty() ? "held" : ("VIOLATION: " + out.violation).c_str(), out.summary.c_str());
		return out.violation.empty() ? 0 : 1;
	}
	if (chosen.empty())
		usage();
	long violations = 0;
	for (const Pair *p : chosen) {
		const int b = bound >= 0 ? bound : p->bound;
		Totals t;
		std::vector<Override> o;
		const double t0 = now();
		explore(*p, o, b, &t, max_violations);
		printf("pair %s: %ld schedules, bound %d, %ld violating, %.1f s\n", p->id, t.schedules, b, t.violations,
		       now() - t0);
		violations += t.violations;
	}
	return violations == 0 ? 0 : 1;
}
