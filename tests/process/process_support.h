// What the process-control tests share: children that report back as
// key=value lines, sleepers that are not the test's own children, ids taken
// for good, and a seccomp filter that makes chosen system calls fail.
#ifndef KVOR_TESTS_PROCESS_SUPPORT_H
#define KVOR_TESTS_PROCESS_SUPPORT_H

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "kvor_test.h"

namespace pc {

// errno set before every call under test, so that "as on entry" shows.
inline constexpr int caller_errno = 4321;

inline std::string text_of(int error) { return std::strerror(error); }

using Fields = std::map<std::string, std::string>;

// What a child collects; sent to the test as "key=value" lines.
class Report {
public:
	void add(const std::string &key, const std::string &value) { text_ += key + "=" + value + "\n"; }
	void add(const std::string &key, long value) { add(key, std::to_string(value)); }
	const std::string &text() const { return text_; }

private:
	std::string text_;
};

Fields parse(const std::string &text);

// Runs body in a forked child that must end within timeout_ms (one that
// hangs is killed) and returns what it reported, plus "exit": its exit code,
// or "hung".
Fields run_child(const std::function<void(Report &)> &body, int timeout_ms = 20000);

// "uid=R/E/S gid=R/E/S groups=A,B" with the groups sorted.
std::string ids_now();

// Takes real, effective and saved ids and the supplementary groups for good
// (needs root): groups first, then the group ids, then the user ids.
bool become(uid_t ruid, uid_t euid, uid_t suid, gid_t gid, const std::vector<gid_t> &groups);

// A sleeper whose parent leaves at once, so that the sandbox's init reaps it
// when it dies and a probe then sees it vanish. setup runs in it first (to
// change ids); pid() is -1 when it failed. Killed on destruction.
class Orphan {
public:
	explicit Orphan(const std::function<bool()> &setup = {});
	~Orphan();
	Orphan(const Orphan &) = delete;
	Orphan &operator=(const Orphan &) = delete;
	pid_t pid() const { return pid_; }

private:
	pid_t pid_ = -1;
};

// One system call answered with an error instead of being run; only when
// its second argument is arg1, if that is given.
struct Denial {
	const char *syscall;
	int error;
	long arg1 = -1;
};

// Installs a seccomp filter on the calling process for good: each named call
// fails with its error, everything else runs. Names the architecture lacks
// are passed over. Returns 0 or the negative errno of the failing step;
// -ENOSYS when the tests were built without libseccomp.
int deny_syscalls(std::initializer_list<Denial> denials);

// fork() fails with EAGAIN: glibc forks through clone, and a clone3 that
// reports ENOSYS sends it back to clone.
inline int deny_fork()
{
	return deny_syscalls({{"clone", EAGAIN}, {"clone3", ENOSYS}, {"fork", EAGAIN}, {"vfork", EAGAIN}});
}

// setreuid() fails with EPERM, on 32-bit ARM through setreuid32.
inline int deny_setreuid() { return deny_syscalls({{"setreuid", EPERM}, {"setreuid32", EPERM}}); }

// kill(pid, signo) fails with error; other signals still go.
inline int deny_signal(int signo, int error) { return deny_syscalls({{"kill", error, signo}}); }

// Whether a case that needs a seccomp filter may skip after rc: a build
// without libseccomp has none to load, and qemu-user, which emulates the
// process and not its kernel, refuses every filter. A real kernel that
// refuses one is a failure.
inline bool seccomp_refused(int rc)
{
	if (rc != -EINVAL && rc != -ENOSYS)
		return false;
#if KVOR_TEST_HAVE_SECCOMP
	return std::getenv("KVOR_EMULATOR") != nullptr;
#else
	return true;
#endif
}

// Why such a case skips.
inline const char *seccomp_missing()
{
#if KVOR_TEST_HAVE_SECCOMP
	return "qemu-user refuses seccomp filters: it emulates the process, not the kernel";
#else
	return "built without libseccomp";
#endif
}

// The catcher's socket takes the test's umask; callers that gave up root
// must still reach it.
inline void let_every_user_log() { chmod("/dev/log", 0666); }

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace pc

#endif
