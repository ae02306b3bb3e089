/* SPDX-License-Identifier: MIT */
/* Test-only interposer: stands in front of libc for the calls libkvor.so
 * makes, so that a test can make the nth call of a function fail, be skipped
 * or wait. Only calls whose return address lies in libkvor.so are counted and
 * touched; everything else goes straight to libc. Written in C so that each
 * definition matches libc's declaration exactly.
 *
 * Rules come from kvf_arm(), called by each test. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "faults.h"

enum { max_rules = 32, max_counters = 48, name_size = 24, trace_size = 1 << 18 };

struct rule {
	char fn[name_size];
	int first;
	int times;
	int action;
	int value;
};

struct counter {
	char fn[name_size];
	int calls;
};

static struct rule rules[max_rules];
static int rule_count;
static struct counter counters[max_counters];
static int counter_count;
static char trace_text[trace_size];
static size_t trace_len;
static int *injected; /* shared with every process forked after load */
static int own_injected;

static void *next_symbol(const char *name)
{
	void *p = dlsym(RTLD_NEXT, name);
	if (p == NULL) {
		fprintf(stderr, "kvor faults: no %s after the interposer\n", name);
		abort();
	}
	return p;
}

static int (*next_nanosleep)(const struct timespec *, struct timespec *);

static void pause_for(long usec)
{
	struct timespec t = {usec / 1000000, (usec % 1000000) * 1000};
	while (next_nanosleep(&t, &t) != 0 && errno == EINTR) {
	}
}

/* ---- control ---------------------------------------------------------- */

void kvf_reset(void)
{
	rule_count = 0;
	counter_count = 0;
	trace_len = 0;
	trace_text[0] = '\0';
}

void kvf_arm(const char *fn, int nth, int times, int action, int value)
{
	if (rule_count == max_rules)
		abort();
	struct rule *r = &rules[rule_count++];
	snprintf(r->fn, sizeof r->fn, "%s", fn);
	r->first = nth;
	r->times = times;
	r->action = action;
	r->value = value;
}

static struct counter *counter_of(const char *fn, int create)
{
	for (int i = 0; i < counter_count; ++i)
		if (strcmp(counters[i].fn, fn) == 0)
			return &counters[i];
	if (!create || counter_count == max_counters)
		return NULL;
	struct counter *c = &counters[counter_count++];
	snprintf(c->fn, sizeof c->fn, "%s", fn);
	c->calls = 0;
	return c;
}

int kvf_calls(const char *fn)
{
	const struct counter *c = counter_of(fn, 0);
	return c != NULL ? c->calls : 0;
}

int kvf_injected(void) { return injected != NULL ? *injected : own_injected; }

const char *kvf_trace(void) { return trace_text; }

__attribute__((constructor)) static void load(void)
{
	next_nanosleep = next_symbol("nanosleep");
	void *page = mmap(NULL, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (page != MAP_FAILED)
		injected = page;
}

/* ---- interception ----------------------------------------------------- */

static int from_kvor(const void *caller)
{
	Dl_info info;
	if (dladdr(caller, &info) == 0 || info.dli_fname == NULL)
		return 0;
	const char *base = strrchr(info.dli_fname, '/');
	base = base != NULL ? base + 1 : info.dli_fname;
	return strncmp(base, "libkvor.so", 10) == 0;
}

static void trace_call(const char *fn, const char *format, va_list args)
{
	if (trace_len + 128 >= sizeof trace_text)
		return;
	int n = snprintf(trace_text + trace_len, 64, "%s(", fn);
	trace_len += (size_t)n;
	n = vsnprintf(trace_text + trace_len, 64, format, args);
	trace_len += (size_t)(n < 63 ? n : 63);
	trace_len += (size_t)snprintf(trace_text + trace_len, 3, ") ");
}

/* Counts and traces a call from libkvor; returns the rule that applies to it,
 * or NULL (also for every call from elsewhere). */
static const struct rule *intercept(const char *fn, const void *caller, const char *format, ...)
{
	if (!from_kvor(caller))
		return NULL;
	va_list args;
	va_start(args, format);
	trace_call(fn, format, args);
	va_end(args);
	struct counter *c = counter_of(fn, 1);
	const int call = c != NULL ? ++c->calls : 0;
	for (int i = 0; i < rule_count; ++i) {
		const struct rule *r = &rules[i];
		if (strcmp(r->fn, fn) != 0 || call < r->first)
			continue;
		if (r->times >= 0 && call >= r->first + r->times)
			continue;
		++own_injected;
		if (injected != NULL)
			__atomic_add_fetch(injected, 1, __ATOMIC_SEQ_CST);
		return r;
	}
	return NULL;
}

/* Applies a rule before the call. Returns 1 when the call must not be made:
 * the interposer then returns its failure value (errno set) or, for
 * KVF_SKIP, 0. A delay waits and lets the call go ahead. */
static int preempt(const struct rule *r)
{
	if (r == NULL)
		return 0;
	if (r->action == KVF_DELAY) {
		pause_for(r->value);
		return 0;
	}
	if (r->action == KVF_HOLD) {
		/* Straight to the kernel: the interposer's own read and write
		 * must not count or hold themselves. */
		char byte = 'h';
		const int saved = errno;
		if (syscall(SYS_write, r->value, &byte, 1) == 1)
			while (syscall(SYS_read, r->value, &byte, 1) < 0 && errno == EINTR) {
			}
		errno = saved;
		return 0;
	}
	if (r->action == KVF_FAIL)
		errno = r->value;
	return 1;
}

static int failed(const struct rule *r, int failure)
{
	return r->action == KVF_SKIP ? 0 : failure;
}

static const char *lock_name(int op)
{
	switch (op) {
	case LOCK_EX: return "EX";
	case LOCK_EX | LOCK_NB: return "EX|NB";
	case LOCK_UN: return "UN";
	default: return "?";
	}
}

/* ---- files ------------------------------------------------------------ */

static mode_t mode_argument(int flags, va_list args)
{
	return (flags & (O_CREAT | __O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
	static int (*next)(const char *, int, ...);
	if (next == NULL)
		next = next_symbol("open");
	va_list args;
	va_start(args, flags);
	const mode_t mode = mode_argument(flags, args);
	va_end(args);
	const struct rule *r = intercept("open", __builtin_return_address(0), "%s", path);
	if (preempt(r))
		return failed(r, -1);
	return next(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	static int (*next)(const char *, int, ...);
	if (next == NULL)
		next = next_symbol("open64");
	va_list args;
	va_start(args, flags);
	const mode_t mode = mode_argument(flags, args);
	va_end(args);
	const struct rule *r = intercept("open", __builtin_return_address(0), "%s", path);
	if (preempt(r))
		return failed(r, -1);
	return next(path, flags, mode);
}

int flock(int fd, int operation)
{
	static int (*next)(int, int);
	if (next == NULL)
		next = next_symbol("flock");
	const struct rule *r = intercept("flock", __builtin_return_address(0), "%s", lock_name(operation));
	if (preempt(r))
		return failed(r, -1);
	return next(fd, operation);
}

ssize_t read(int fd, void *buffer, size_t size)
{
	static ssize_t (*next)(int, void *, size_t);
	if (next == NULL)
		next = next_symbol("read");
	const struct rule *r = intercept("read", __builtin_return_address(0), "%d", fd);
	if (preempt(r))
		return failed(r, -1);
	return next(fd, buffer, size);
}

/* pwrite under its plain and its large-file name, each fetched and called
 * with its own offset type: on 32-bit ARM a 64-bit offset travels in a
 * register pair of its own. */
ssize_t pwrite(int fd, const void *buffer, size_t size, off_t offset)
{
	static ssize_t (*next)(int, const void *, size_t, off_t);
	if (next == NULL)
		next = next_symbol("pwrite");
	const struct rule *r = intercept("pwrite", __builtin_return_address(0), "%lld", (long long)offset);
	if (preempt(r))
		return failed(r, -1);
	return next(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void *buffer, size_t size, off64_t offset)
{
	static ssize_t (*next)(int, const void *, size_t, off64_t);
	if (next == NULL)
		next = next_symbol("pwrite64");
	const struct rule *r = intercept("pwrite", __builtin_return_address(0), "%lld", (long long)offset);
	if (preempt(r))
		return failed(r, -1);
	return next(fd, buffer, size, offset);
}

int close(int fd)
{
	static int (*next)(int);
	if (next == NULL)
		next = next_symbol("close");
	const struct rule *r = intercept("close", __builtin_return_address(0), "%d", fd);
	/* A failing close still releases the descriptor, as close(2) does when
	 * it reports an error. */
	const int result = next(fd);
	if (r == NULL || r->action != KVF_FAIL)
		return result;
	errno = r->value;
	return -1;
}

/* fstat under each name glibc may route it through: plain, large-file,
 * and 64-bit time on 32-bit targets. */
static int stat_fd(const char *name, const void *caller, int fd, void *st)
{
	static int (*next[3])(int, void *);
	static const char *const names[3] = {"fstat", "fstat64", "__fstat64_time64"};
	int which = 0;
	while (which < 2 && strcmp(names[which], name) != 0)
		++which;
	if (next[which] == NULL)
		next[which] = next_symbol(name);
	const struct rule *r = intercept("fstat", caller, "%d", fd);
	if (preempt(r))
		return failed(r, -1);
	return next[which](fd, st);
}

int fstat(int fd, struct stat *st) { return stat_fd("fstat", __builtin_return_address(0), fd, st); }
int fstat64(int fd, struct stat64 *st)
{
	return stat_fd("fstat64", __builtin_return_address(0), fd, st);
}
int __fstat64_time64(int fd, void *st)
{
	return stat_fd("__fstat64_time64", __builtin_return_address(0), fd, st);
}

int unlink(const char *path)
{
	static int (*next)(const char *);
	if (next == NULL)
		next = next_symbol("unlink");
	const struct rule *r = intercept("unlink", __builtin_return_address(0), "%s", path);
	if (preempt(r))
		return failed(r, -1);
	return next(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
	static int (*next)(int, const char *, int);
	if (next == NULL)
		next = next_symbol("unlinkat");
	const struct rule *r = intercept("unlinkat", __builtin_return_address(0), "%s", path);
	if (preempt(r))
		return failed(r, -1);
	return next(dirfd, path, flags);
}

int ftruncate(int fd, off_t length)
{
	static int (*next)(int, off_t);
	if (next == NULL)
		next = next_symbol("ftruncate");
	const struct rule *r = intercept("ftruncate", __builtin_return_address(0), "%ld", (long)length);
	if (preempt(r))
		return failed(r, -1);
	return next(fd, length);
}

/* ---- processes and signals -------------------------------------------- */

int kill(pid_t pid, int sig)
{
	static int (*next)(pid_t, int);
	if (next == NULL)
		next = next_symbol("kill");
	const struct rule *r = intercept("kill", __builtin_return_address(0), "%d,%d", (int)pid, sig);
	if (preempt(r))
		return failed(r, -1);
	return next(pid, sig);
}

int nanosleep(const struct timespec *request, struct timespec *remaining)
{
	const struct rule *r =
		intercept("nanosleep", __builtin_return_address(0), "%ld", (long)request->tv_nsec);
	if (r != NULL && r->action == KVF_FAIL && r->value == EINTR) {
		/* Interrupted at once: all of it is left to sleep. */
		if (remaining != NULL)
			*remaining = *request;
		errno = EINTR;
		return -1;
	}
	if (preempt(r))
		return failed(r, -1);
	return next_nanosleep(request, remaining);
}

int sigaction(int signo, const struct sigaction *action, struct sigaction *previous)
{
	static int (*next)(int, const struct sigaction *, struct sigaction *);
	if (next == NULL)
		next = next_symbol("sigaction");
	const struct rule *r = intercept("sigaction", __builtin_return_address(0), "%d", signo);
	if (preempt(r))
		return failed(r, -1);
	return next(signo, action, previous);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *previous)
{
	static int (*next)(int, const sigset_t *, sigset_t *);
	if (next == NULL)
		next = next_symbol("sigprocmask");
	const char *name = how == SIG_BLOCK ? "BLOCK" : how == SIG_UNBLOCK ? "UNBLOCK" : "SETMASK";
	const struct rule *r = intercept("sigprocmask", __builtin_return_address(0), "%s", name);
	if (preempt(r))
		return failed(r, -1);
	return next(how, set, previous);
}

int sigemptyset(sigset_t *set)
{
	static int (*next)(sigset_t *);
	if (next == NULL)
		next = next_symbol("sigemptyset");
	const struct rule *r = intercept("sigemptyset", __builtin_return_address(0), "");
	if (preempt(r))
		return failed(r, -1);
	return next(set);
}

int sigaddset(sigset_t *set, int signo)
{
	static int (*next)(sigset_t *, int);
	if (next == NULL)
		next = next_symbol("sigaddset");
	const struct rule *r = intercept("sigaddset", __builtin_return_address(0), "%d", signo);
	if (preempt(r))
		return failed(r, -1);
	return next(set, signo);
}

sighandler_t signal(int signo, sighandler_t handler)
{
	static sighandler_t (*next)(int, sighandler_t);
	if (next == NULL)
		next = next_symbol("signal");
	const struct rule *r = intercept("signal", __builtin_return_address(0), "%d", signo);
	if (preempt(r))
		return r->action == KVF_SKIP ? SIG_DFL : SIG_ERR;
	return next(signo, handler);
}

pid_t fork(void)
{
	static pid_t (*next)(void);
	if (next == NULL)
		next = next_symbol("fork");
	const struct rule *r = intercept("fork", __builtin_return_address(0), "");
	if (preempt(r))
		return failed(r, -1);
	return next();
}

pid_t setsid(void)
{
	static pid_t (*next)(void);
	if (next == NULL)
		next = next_symbol("setsid");
	const struct rule *r = intercept("setsid", __builtin_return_address(0), "");
	if (preempt(r))
		return failed(r, -1);
	return next();
}

int socketpair(int domain, int type, int protocol, int fds[2])
{
	static int (*next)(int, int, int, int[2]);
	if (next == NULL)
		next = next_symbol("socketpair");
	const struct rule *r = intercept("socketpair", __builtin_return_address(0), "%d", domain);
	if (preempt(r))
		return failed(r, -1);
	return next(domain, type, protocol, fds);
}

/* ---- memory ----------------------------------------------------------- */

char *strdup(const char *text)
{
	static char *(*next)(const char *);
	if (next == NULL)
		next = next_symbol("strdup");
	const struct rule *r = intercept("strdup", __builtin_return_address(0), "%s", text);
	if (preempt(r))
		return NULL;
	return next(text);
}

/* ---- pidfds, statx and poll ------------------------------------------- */
/* The library reaches pidfd_open, pidfd_send_signal, statx and openat2 through
 * syscall(2), so the interposer counts those numbers under their own names
 * and lets every other number pass untouched. */

#include "frame/syscall_numbers.h"

long syscall(long number, ...)
{
	static long (*next)(long, ...);
	if (next == NULL)
		next = next_symbol("syscall");
	va_list args;
	va_start(args, number);
	long a[6];
	for (int i = 0; i < 6; ++i)
		a[i] = va_arg(args, long);
	va_end(args);
	const struct rule *r = NULL;
	const void *caller = __builtin_return_address(0);
	if (number == SYS_pidfd_open)
		r = intercept("pidfd_open", caller, "%ld,%ld", a[0], a[1]);
	else if (number == SYS_pidfd_send_signal)
		r = intercept("pidfd_send_signal", caller, "%ld,%ld", a[0], a[1]);
	else if (number == SYS_statx)
		r = intercept("statx", caller, "%s", (const char *)a[1]);
	else if (number == SYS_openat2)
		r = intercept("openat2", caller, "%s", (const char *)a[1]);
	if (preempt(r))
		return failed(r, -1);
	return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* poll, and the name fortified builds send it to. A skipped call reports
 * that nothing is ready: to the stop's wait, a process still running. */
int poll(struct pollfd *fds, nfds_t count, int timeout)
{
	static int (*next)(struct pollfd *, nfds_t, int);
	if (next == NULL)
		next = next_symbol("poll");
	const struct rule *r = intercept("poll", __builtin_return_address(0), "%d", fds != NULL ? fds[0].fd : -1);
	if (preempt(r))
		return failed(r, -1);
	return next(fds, count, timeout);
}

int __poll_chk(struct pollfd *fds, nfds_t count, int timeout, size_t size)
{
	static int (*next)(struct pollfd *, nfds_t, int, size_t);
	if (next == NULL)
		next = next_symbol("__poll_chk");
	const struct rule *r = intercept("poll", __builtin_return_address(0), "%d", fds != NULL ? fds[0].fd : -1);
	if (preempt(r))
		return failed(r, -1);
	return next(fds, count, timeout, size);
}

/* ---- users and groups ------------------------------------------------- */

struct passwd *getpwnam(const char *name)
{
	static struct passwd *(*next)(const char *);
	if (next == NULL)
		next = next_symbol("getpwnam");
	const struct rule *r = intercept("getpwnam", __builtin_return_address(0), "%.32s", name);
	if (preempt(r))
		return NULL;
	return next(name);
}

struct group *getgrnam(const char *name)
{
	static struct group *(*next)(const char *);
	if (next == NULL)
		next = next_symbol("getgrnam");
	const struct rule *r = intercept("getgrnam", __builtin_return_address(0), "%.32s", name);
	if (preempt(r))
		return NULL;
	return next(name);
}

int setreuid(uid_t real, uid_t effective)
{
	static int (*next)(uid_t, uid_t);
	if (next == NULL)
		next = next_symbol("setreuid");
	const struct rule *r =
		intercept("setreuid", __builtin_return_address(0), "%d,%d", (int)real, (int)effective);
	if (preempt(r))
		return failed(r, -1);
	return next(real, effective);
}

int setgid(gid_t gid)
{
	static int (*next)(gid_t);
	if (next == NULL)
		next = next_symbol("setgid");
	const struct rule *r = intercept("setgid", __builtin_return_address(0), "%d", (int)gid);
	if (preempt(r))
		return failed(r, -1);
	return next(gid);
}

int initgroups(const char *user, gid_t gid)
{
	static int (*next)(const char *, gid_t);
	if (next == NULL)
		next = next_symbol("initgroups");
	const struct rule *r = intercept("initgroups", __builtin_return_address(0), "%.32s,%d", user, (int)gid);
	if (preempt(r))
		return failed(r, -1);
	return next(user, gid);
}

int setuid(uid_t uid)
{
	static int (*next)(uid_t);
	if (next == NULL)
		next = next_symbol("setuid");
	const struct rule *r = intercept("setuid", __builtin_return_address(0), "%d", (int)uid);
	if (preempt(r))
		return failed(r, -1);
	return next(uid);
}

/* ---- 64-bit names ----------------------------------------------------- */
/* libkvor.so is built with 64-bit off_t and time_t: glibc's headers then
 * send its calls to these names instead (ftruncate64 on every target, the
 * time64 ones on 32-bit targets only). Each counts under the plain name, so
 * a test arms "ftruncate" or "nanosleep" wherever it runs. */

int ftruncate64(int fd, off64_t length)
{
	static int (*next)(int, off64_t);
	if (next == NULL)
		next = next_symbol("ftruncate64");
	const struct rule *r = intercept("ftruncate", __builtin_return_address(0), "%lld", (long long)length);
	if (preempt(r))
		return failed(r, -1);
	return next(fd, length);
}

#if __TIMESIZE == 32
/* glibc's struct __timespec64 on a 32-bit target, which no public header
 * declares: a 64-bit tv_sec, a 32-bit tv_nsec and padding. */
struct timespec64 {
	long long tv_sec;
	long tv_nsec;
	int padding;
};

int __nanosleep64(const struct timespec64 *request, struct timespec64 *remaining)
{
	static int (*next)(const struct timespec64 *, struct timespec64 *);
	if (next == NULL)
		next = next_symbol("__nanosleep64");
	const struct rule *r =
		intercept("nanosleep", __builtin_return_address(0), "%ld", (long)request->tv_nsec);
	if (r != NULL && r->action == KVF_FAIL && r->value == EINTR) {
		if (remaining != NULL)
			*remaining = *request;
		errno = EINTR;
		return -1;
	}
	if (preempt(r))
		return failed(r, -1);
	return next(request, remaining);
}
#endif
