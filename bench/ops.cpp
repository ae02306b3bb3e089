// SPDX-License-Identifier: MIT
#include "ops.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <vector>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kvor.h>

namespace kb {

namespace {

// The digits of value and a newline, as "%d\n" writes them for an id.
size_t format_pid(char *out, pid_t value)
{
	char digits[16];
	size_t n = 0;
	// Digits come out lowest first and are reversed below: 407 is stored as 7, 0, 4 and leaves as
	// "407" and a newline, length 4. Testing at the end gives 0 its one digit.
	do
		digits[n++] = static_cast<char>('0' + value % 10);
	while ((value /= 10) > 0);
	size_t len = 0;
	while (n > 0)
		out[len++] = digits[--n];
	out[len++] = '\n';
	return len;
}

bool write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		const ssize_t n = ::write(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

bool read_all(int fd, void *data, size_t size)
{
	char *p = static_cast<char *>(data);
	while (size > 0) {
		const ssize_t n = ::read(fd, p, size);
		if (n < 0 && errno == EINTR)
			continue;
		// Zero means end of file: the other side closed its end or exited before sending
		// everything.
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

void reap(pid_t pid)
{
	while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
	}
}

bool reap_counted(pid_t pid, rusage *usage)
{
	pid_t r;
	while ((r = wait4(pid, nullptr, 0, usage)) < 0 && errno == EINTR) {
	}
	return r == pid;
}

int pidfd_open(pid_t pid)
{
	return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Texts for the floor's lookup; their wording does not matter.
constexpr const char *floor_texts[] = {
	"t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "t10", "t11", "t12",
	"t13", "t14", "t15", "t16", "t17", "t18", "t19", "t20", "t21", "t22", "t23", "t24",
};

__attribute__((noinline)) const char *floor_text(int code)
{
	if (code == 0)
		return "ok";
	// The table covers -999 to -975, so -999 maps to index 0 and -975 to index 24.
	if (code < -999 || code > -975)
		return "missing";
	return floor_texts[code + 999];
}

// Sweeps from one below the table to one above it, and 0 and 1.
template <typename Translate> const char *translate_all(Translate translate)
{
	// A volatile sink forces every store, so the compiler cannot drop a lookup as unused.
	static const char *volatile sink;
	for (int code = -1000; code <= -974; ++code)
		sink = translate(code);
	sink = translate(0);
	sink = translate(1);
	return sink;
}

Detached detach_once(int (*call)(), bool count_heap)
{
	Detached report;
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return report;
	const pid_t starter = fork();
	if (starter == 0) {
		::close(fds[0]);
		if (count_heap)
			heap_open();
		const int64_t start = now_ns();
		const int r = call();
		// Only the detached grandchild, or a starter whose call failed, gets here.
		report.elapsed_ns = r == 0 ? now_ns() - start : -1;
		if (count_heap)
			report.heap = heap_close();
		rusage usage{};
		if (getrusage(RUSAGE_SELF, &usage) == 0)
			report.child_faults = usage.ru_minflt;
		write_all(fds[1], &report, sizeof report);
		_exit(0);
	}
	::close(fds[1]);
	if (starter < 0 || !read_all(fds[0], &report, sizeof report))
		report = Detached{};
	::close(fds[0]);
	rusage usage{};
	if (starter > 0 && reap_counted(starter, &usage))
		report.starter_faults = usage.ru_minflt;
	return report;
}

int kvor_detach_call() { return kvor_daemon(nullptr, nullptr, nullptr, nullptr, KVOR_QUIET, nullptr); }
int floor_detach_call() { return ::daemon(0, 0); }

void hand_sigchld(int) {}

// The caller's end: it leaves once the child has said how the start went.
[[noreturn]] void hand_await(int end)
{
	char outcome = 1;
	ssize_t n;
	do
		n = ::read(end, &outcome, 1);
	while (n < 0 && errno == EINTR);
	_exit(n == 1 && outcome == 0 ? 0 : 1);
}

bool hand_null_is_null(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// The child's half, up to its report; false when a step failed.
bool hand_background(int null_fd, const struct sigaction &previous_action,
                     const sigset_t &previous_mask)
{
	if (setsid() < 0)
		return false;
	[[maybe_unused]] const int ignored = chdir("/");
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
		if (dup2(null_fd, fd) < 0)
			return false;
	umask(0777);
	if (sigaction(SIGCHLD, &previous_action, nullptr) != 0 ||
	    sigprocmask(SIG_SETMASK, &previous_mask, nullptr) != 0)
		return false;
	for (const int signo : {SIGTTOU, SIGTTIN, SIGTSTP})
		if (signal(signo, SIG_IGN) == SIG_ERR)
			return false;
	return true;
}

// The variant the next hand-made detach makes.
HandDetach hand_how;

// A page of the benchmark's own, written in its process before each
// touching detach (so the fork shares it, as it shares the library's
// written data) and then in the starter and in the detached child, where
// kvor_daemon writes its quiet flag and the report's end.
alignas(4096) volatile char library_like_data[4096];

// What the library's own state and errno scope make each process touch:
// its data page and errno's, each copied on the first write after a fork.
// The volatile access keeps the store of errno's own value.
void touch_like_library(size_t offset)
{
	if (!hand_how.touch_like_library)
		return;
	library_like_data[offset] = 1;
	volatile int &error = errno;
	const int saved = error;
	error = saved;
}

int hand_detach_call()
{
	// The library notes the caller's id before it detaches.
	[[maybe_unused]] const pid_t starter = getpid();
	touch_like_library(0);
	struct sigaction action {};
	action.sa_handler = hand_sigchld;
	action.sa_flags = SA_RESTART;
	struct sigaction previous_action {};
	sigset_t chld;
	sigset_t previous_mask;
	sigemptyset(&chld);
	sigaddset(&chld, SIGCHLD);
	if (sigaction(SIGCHLD, &action, &previous_action) != 0 ||
	    sigprocmask(SIG_UNBLOCK, &chld, &previous_mask) != 0)
		return -1;
	const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
	if (null_fd < 0)
		return -1;
	int ends[2];
	const bool ready = (!hand_how.judge_null || hand_null_is_null(null_fd)) &&
	                   (hand_how.socket_channel ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
	                                            : pipe2(ends, O_CLOEXEC)) == 0;
	const pid_t pid = ready ? fork() : -1;
	if (pid > 0) {
		::close(ends[1]);
		hand_await(ends[0]);
	}
	if (pid < 0) {
		if (ready) {
			::close(ends[0]);
			::close(ends[1]);
		}
		::close(null_fd);
		return -1;
	}
	::close(ends[0]);
	touch_like_library(64);
	const bool detached = hand_background(null_fd, previous_action, previous_mask);
	::close(null_fd);
	const char outcome = detached ? 0 : 1;
	[[maybe_unused]] const ssize_t sent = hand_how.socket_channel
	                                              ? send(ends[1], &outcome, 1, MSG_NOSIGNAL)
	                                              : ::write(ends[1], &outcome, 1);
	::close(ends[1]);
	return detached ? 0 : -1;
}

// The protocol for each victim is one request byte in, then the victim's id out, then one byte out
// once it is reaped. End of file on the request pipe ends the loop.
[[noreturn]] void serve_victims(int in, int out)
{
	char request;
	while (read_all(in, &request, 1)) {
		const pid_t victim = fork();
		if (victim == 0) {
			::close(in);
			::close(out);
			for (;;)
				pause();
		}
		// A failed fork still sends its -1, so next returns instead of blocking, and then the
		// helper leaves.
		if (!write_all(out, &victim, sizeof victim) || victim < 0)
			break;
		// This blocks until someone kills the victim, so only one can exist at a time: a caller
		// must stop it and call wait_reaped before it asks for another.
		reap(victim);
		const char reaped = 1;
		if (!write_all(out, &reaped, 1))
			break;
	}
	_exit(0);
}

} // namespace

int64_t now_ns()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	// Widening before the multiplication keeps the product in 64 bits whatever the size of time_t.
	return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool prepare_run_dirs()
{
	for (const char *dir : {"/var/run/benchc", "/var/run/benchd", "/var/run/benchs"})
		if (mkdir(dir, 0755) != 0 && errno != EEXIST)
			return false;
	return true;
}

bool record_pid(const char *path, pid_t pid)
{
	const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	char line[16];
	const bool ok = write_all(fd, line, format_pid(line, pid));
	// The close comes first in the condition so that the descriptor is released even after a
	// failed write.
	return ::close(fd) == 0 && ok;
}

void store_name(const char *name)
{
	kvor_daemon(name, nullptr, nullptr, nullptr, KVOR_NO_DETACH | KVOR_QUIET, nullptr);
}

int kvor_create() { return kvor_create_pid_file(); }

int floor_create()
{
	// With the mask cleared, the file gets exactly mode 0644. The mask belongs to the whole
	// process, so both ways out restore it.
	const mode_t previous = umask(0);
	const int fd = ::open(create_path, O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0) {
		umask(previous);
		return -1;
	}
	flock(fd, LOCK_EX);
	char line[16];
	const size_t len = format_pid(line, getpid());
	const bool written = ::write(fd, line, len) == static_cast<ssize_t>(len);
	flock(fd, LOCK_UN);
	const bool closed = ::close(fd) == 0;
	umask(previous);
	return written && closed ? 0 : -1;
}

int kvor_check()
{
	const char *why;
	return kvor_daemon(check_name, nullptr, nullptr, nullptr,
	                   KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH | KVOR_QUIET, &why);
}

int floor_check()
{
	const int fd = ::open(check_path, O_RDONLY);
	if (fd < 0)
		return -1;
	flock(fd, LOCK_EX);
	char text[32];
	const ssize_t n = ::read(fd, text, sizeof text);
	flock(fd, LOCK_UN);
	::close(fd);
	int pid = 0;
	// Parsing stops at the newline. A failed read gives n = -1, so the loop never runs, pid stays
	// 0 and the result is -1.
	for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
		pid = pid * 10 + (text[i] - '0');
	// Signal 0 only tests that the process exists; an id of 0 would address the caller's own
	// process group, hence the lower bound.
	return pid > 1 && ::kill(pid, 0) == 0 ? pid : -1;
}

int kvor_stop()
{
	const char *why;
	return kvor_daemon(stop_name, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, &why);
}

int floor_stop(pid_t pid)
{
	// The descriptor is taken before the kill because the helper reaps the victim at once, after
	// which the id may name nothing or another process.
	const int fd = pidfd_open(pid);
	if (fd < 0)
		return -1;
	int result = -1;
	if (::kill(pid, SIGKILL) == 0) {
		// A pidfd turns readable when its process terminates, so this waits for the end itself,
		// without a time limit.
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, -1) < 0 && errno == EINTR) {
		}
		result = 0;
	}
	::close(fd);
	return result;
}

const char *kvor_translate_all() { return translate_all(kvor_translated_error); }
const char *floor_translate_all() { return translate_all(floor_text); }

Detached kvor_detach(bool count_heap) { return detach_once(kvor_detach_call, count_heap); }
Detached floor_detach() { return detach_once(floor_detach_call, false); }

Detached hand_detach(HandDetach how)
{
	hand_how = how;
	if (how.touch_like_library)
		library_like_data[0] = 0;
	return detach_once(hand_detach_call, false);
}

namespace {

// Pages touched per child for the fault cost, and the spacing of the file's:
// fault-around maps up to 64 KiB around a faulting read, one page per window.
constexpr int cost_pages = 32;
constexpr size_t cost_window = 65536;

struct Mapping {
	void *at = MAP_FAILED;
	size_t size = 0;
	~Mapping()
	{
		if (at != MAP_FAILED)
			munmap(at, size);
	}
};

// The pages each forked child touches, written and read first by the
// parent, so that each child faults on pages its parent has: a copy on the
// write, and a file page already in the page cache on the read.
struct CostPages {
	volatile char *anon;
	const volatile char *file;
	int file_pages;
};

// Nanoseconds per copying write, in a fresh child.
int64_t copy_cost(void *arg)
{
	const auto *pages = static_cast<const CostPages *>(arg);
	const int64_t start = now_ns();
	for (int i = 0; i < cost_pages; ++i)
		pages->anon[static_cast<size_t>(i) * 4096] = 2;
	return (now_ns() - start) / cost_pages;
}

// Nanoseconds per first read of a file-backed page, in a fresh child.
int64_t read_cost(void *arg)
{
	const auto *pages = static_cast<const CostPages *>(arg);
	const int64_t start = now_ns();
	for (int i = 0; i < pages->file_pages; ++i)
		static_cast<void>(pages->file[static_cast<size_t>(i) * cost_window]);
	return (now_ns() - start) / pages->file_pages;
}

double median(std::vector<int64_t> &v)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	return static_cast<double>(v[v.size() / 2]);
}

} // namespace

FaultCost fault_cost(int forks)
{
	FaultCost cost;
	Dl_info libc{};
	if (dladdr(reinterpret_cast<void *>(&::getpid), &libc) == 0 || libc.dli_fname == nullptr)
		return cost;
	const int fd = ::open(libc.dli_fname, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return cost;
	struct stat st;
	const bool sized = fstat(fd, &st) == 0;
	Mapping file;
	Mapping anon;
	const int file_pages = sized ? std::min<int>(cost_pages, static_cast<int>(st.st_size / cost_window)) : 0;
	if (file_pages > 0) {
		file.size = static_cast<size_t>(file_pages) * cost_window;
		file.at = mmap(nullptr, file.size, PROT_READ, MAP_PRIVATE, fd, 0);
	}
	::close(fd);
	anon.size = cost_pages * 4096;
	anon.at = mmap(nullptr, anon.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (file.at == MAP_FAILED || anon.at == MAP_FAILED)
		return cost;
	CostPages pages{static_cast<volatile char *>(anon.at), static_cast<const volatile char *>(file.at),
	                file_pages};
	for (int i = 0; i < cost_pages; ++i)
		pages.anon[static_cast<size_t>(i) * 4096] = 1;
	for (int i = 0; i < file_pages; ++i)
		static_cast<void>(pages.file[static_cast<size_t>(i) * cost_window]);
	std::vector<int64_t> copies;
	std::vector<int64_t> reads;
	for (int i = 0; i < forks; ++i) {
		const int64_t copy = in_child(copy_cost, &pages);
		const int64_t read = in_child(read_cost, &pages);
		if (copy < 0 || read < 0)
			return cost;
		copies.push_back(copy);
		reads.push_back(read);
	}
	cost.copy_ns = median(copies);
	cost.file_read_ns = median(reads);
	cost.pages = file_pages;
	return cost;
}

VictimSource::VictimSource()
{
	int down[2];
	int up[2];
	if (pipe2(down, O_CLOEXEC) != 0)
		return;
	if (pipe2(up, O_CLOEXEC) != 0) {
		::close(down[0]);
		::close(down[1]);
		return;
	}
	helper_ = fork();
	// The helper must drop its copy of the request pipe's write end, or it would never see end of
	// file and the destructor would wait forever.
	if (helper_ == 0) {
		::close(down[1]);
		::close(up[0]);
		serve_victims(down[0], up[1]);
	}
	::close(down[0]);
	::close(up[1]);
	to_helper_ = down[1];
	from_helper_ = up[0];
}

VictimSource::~VictimSource()
{
	// Closing the request pipe makes the helper leave its loop, so this has to come before the
	// reap below.
	if (to_helper_ >= 0)
		::close(to_helper_);
	if (from_helper_ >= 0)
		::close(from_helper_);
	if (helper_ > 0)
		reap(helper_);
}

pid_t VictimSource::next()
{
	const char request = 1;
	pid_t victim = -1;
	if (!write_all(to_helper_, &request, 1) || !read_all(from_helper_, &victim, sizeof victim))
		return -1;
	return victim;
}

bool VictimSource::wait_reaped()
{
	char reaped;
	return read_all(from_helper_, &reaped, 1);
}

int64_t in_child(int64_t (*body)(void *), void *arg)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -1;
	const pid_t child = fork();
	if (child == 0) {
		::close(fds[0]);
		const int64_t value = body(arg);
		write_all(fds[1], &value, sizeof value);
		_exit(0);
	}
	::close(fds[1]);
	int64_t value = -1;
	// A child that dies before it writes gives end of file, so the caller sees the same -1 as when
	// body itself reports failure.
	if (child < 0 || !read_all(fds[0], &value, sizeof value))
		value = -1;
	::close(fds[0]);
	if (child > 0)
		reap(child);
	return value;
}

} // namespace kb
