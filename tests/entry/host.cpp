/*
 * Forks a host process, lets the body fill a Report there, and carries it back to the test as raw
 * bytes through a pipe. When the call detaches, the child returns from it and runs the rest of the
 * body, so the child sends the report.
 */
#include "host.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kvor.h"
#include "kvor_test.h"

namespace host {

namespace {

void copy(char (&to)[sizeof Report::text], const char *from) { std::snprintf(to, sizeof to, "%s", from); }

} // namespace

std::string link_of(const char *path)
{
	char buf[256];
	const ssize_t n = readlink(path, buf, sizeof buf - 1);
	return n < 0 ? std::string("<") + std::strerror(errno) + ">" : std::string(buf, static_cast<size_t>(n));
}

void call_daemon(const Call &call, Report &report)
{
	static const char untouched[] = "<untouched>";
	const char *text = untouched;
	errno = entry_errno;
	report.result = kvor_daemon(call.name, call.mask, call.user, call.group, call.options,
	                            call.want_text ? &text : nullptr);
	// Saved before the later calls here can overwrite errno.
	report.err = errno;
	copy(report.text, text);
	report.pid = getpid();
	// A detached child may run before its caller has ended; wait for that.
	for (int i = 0; i < 5000 && report.pid != report.host && getppid() == report.host; ++i)
		usleep(1000);
	report.ppid = getppid();
	report.sid = getsid(0);
	// umask() can only be read by setting it, so the next line puts the old value back.
	report.umask = umask(0);
	umask(report.umask);
	if (getcwd(report.cwd, sizeof report.cwd) == nullptr)
		std::snprintf(report.cwd, sizeof report.cwd, "<%s>", std::strerror(errno));
	std::snprintf(report.out, sizeof report.out, "%s", link_of("/proc/self/fd/1").c_str());
}

Hosted run(const std::function<void(Report &)> &body, bool linger)
{
	kt::Pipe pipe;
	Hosted hosted{};
	hosted.host_status = kt::run_forked([&] {
		pipe.close_read();
		Report report{};
		report.host = getpid();
		report.follow_up = no_follow_up;
		body(report);
		const ssize_t n = write(pipe.write_fd(), &report, sizeof report);
		pipe.close_write();
		// Only a detached child lingers; its write end is closed first, because an open one would
		// withhold end of file from the reader.
		while (linger && report.pid != report.host)
			pause();
		return n == sizeof report ? 0 : 1;
	});
	const std::string bytes = pipe.receive_all();
	// A missing or partial report leaves hosted.report zeroed.
	hosted.received = bytes.size() == sizeof hosted.report;
	if (hosted.received)
		std::memcpy(&hosted.report, bytes.data(), sizeof hosted.report);
	return hosted;
}

} // namespace host
