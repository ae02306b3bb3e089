// SPDX-License-Identifier: MIT
#include "daemon_host.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "kvor.h"

namespace host {

namespace {

// Keys must match the ones decode() reads; note is added even when empty, since decode() takes
// that key as the sign of a report.
std::string encode(const Report &r)
{
	kt::Report out;
	out.add("host", r.host);
	out.add("pid", r.pid);
	out.add("ppid", r.ppid);
	out.add("sid", r.sid);
	out.add("result", r.result);
	out.add("err", r.err);
	out.add("follow_up", r.follow_up);
	out.add("denial", r.denial);
	out.add("umask", static_cast<long>(r.umask));
	out.add("text", r.text);
	out.add("cwd", r.cwd);
	out.add("out", r.out);
	out.add("note", r.note);
	return out.text();
}

bool decode(const std::string &text, Report *r)
{
	kt::Fields f = kt::parse(text);
	// Without this return, the missing keys would read as empty strings and std::stoi would throw.
	if (f.count("note") == 0)
		return false;
	r->host = std::stoi(f["host"]);
	r->pid = std::stoi(f["pid"]);
	r->ppid = std::stoi(f["ppid"]);
	r->sid = std::stoi(f["sid"]);
	r->result = std::stoi(f["result"]);
	r->err = std::stoi(f["err"]);
	r->follow_up = std::stoi(f["follow_up"]);
	r->denial = std::stoi(f["denial"]);
	r->umask = static_cast<mode_t>(std::stol(f["umask"]));
	r->text = f["text"];
	r->cwd = f["cwd"];
	r->out = f["out"];
	r->note = f["note"];
	return true;
}

} // namespace

std::string link_of(const char *path)
{
	char buf[256];
	// readlink() writes no terminator, so the string's length comes from n.
	const ssize_t n = readlink(path, buf, sizeof buf - 1);
	return n < 0 ? std::string("<") + std::strerror(errno) + ">" : std::string(buf, static_cast<size_t>(n));
}

void call_daemon(const Call &call, Report &report)
{
	static const char untouched[] = "<untouched>";
	// Keeps pointing at the marker when want_text is false, as the call then gets a null pointer.
	const char *text = untouched;
	errno = caller_errno;
	report.result = kvor_daemon(call.name, call.mask, call.user, call.group, call.options,
	                            call.want_text ? &text : nullptr);
	// Saved first, because the calls below may overwrite errno.
	report.err = errno;
	report.text = text;
	report.pid = getpid();
	// A detached child may run before its caller has ended; wait for that.
	for (int i = 0; i < 5000 && report.pid != report.host && getppid() == report.host; ++i)
		usleep(1000);
	// Still the host's id if the wait gave up, after 5000 sleeps of 1 ms.
	report.ppid = getppid();
	report.sid = getsid(0);
	// The mask can only be read by setting one, so the next line puts it back.
	report.umask = umask(0);
	umask(report.umask);
	char dir[256];
	report.cwd = getcwd(dir, sizeof dir) != nullptr ? dir : "<" + std::string(std::strerror(errno)) + ">";
	report.out = link_of("/proc/self/fd/1");
}

Hosted run(const std::function<void(Report &)> &body, bool linger)
{
	kt::Pipe pipe;
	Hosted hosted;
	hosted.host_exit = kt::run_child([&] {
		pipe.close_read();
		Report report;
		// Set before body runs, so a detached child inherits it and differs in pid.
		report.host = getpid();
		body(report);
		// One write of a short text: a report from a detached child arrives whole.
		pipe.send(encode(report));
		// Closed before lingering, or a reader waiting for end of file would wait on the paused
		// child.
		pipe.close_write();
		while (linger && report.pid != report.host)
			pause();
		return 0;
	}).exit_code();
	hosted.received = decode(pipe.receive_all(), &hosted.report);
	return hosted;
}

} // namespace host
