/*
 * Forks helper processes for process-control tests and makes chosen system calls fail. A child's
 * findings travel back as text through a pipe, and the parent turns them into a map together with
 * how the child ended. Sleepers are forked twice, so the test is not their parent and learns their
 * pid through a pipe too. Id changes and filters last as long as the process, so they belong in a
 * forked child.
 */
#include "process_support.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <grp.h>
#include <sstream>
#include <unistd.h>

#if KVOR_TEST_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace pc {

Fields parse(const std::string &text)
{
	Fields fields;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);) {
		const size_t eq = line.find('=');
		// Splits at the first '=' only, so "file=a=b" yields key "file" and value "a=b"; a
		// repeated key keeps its last value.
		if (eq != std::string::npos)
			fields[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return fields;
}

Fields run_child(const std::function<void(Report &)> &body, int timeout_ms)
{
	kt::Pipe pipe;
	// Empties stdio buffers, or the child could print inherited output a second time.
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		pipe.close_read();
		Report report;
		body(report);
		pipe.send(report.text());
		_exit(0);
	}
	// Read before reaping: a child whose report overfills the pipe blocks until someone reads.
	const std::string text = pipe.receive_all(timeout_ms);
	const int status = kt::reap(pid, timeout_ms);
	Fields fields = parse(text);
	if (status == -1) {
		kill(pid, SIGKILL);
		kt::reap(pid);
		fields["exit"] = "hung";
	} else {
		fields["exit"] = std::to_string(kt::exit_code(status));
	}
	return fields;
}

std::string ids_now()
{
	uid_t ru, eu, su;
	gid_t rg, eg, sg;
	getresuid(&ru, &eu, &su);
	getresgid(&rg, &eg, &sg);
	std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
	groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
	std::sort(groups.begin(), groups.end());
	std::string text = "uid=" + std::to_string(ru) + "/" + std::to_string(eu) + "/" + std::to_string(su) +
	                   " gid=" + std::to_string(rg) + "/" + std::to_string(eg) + "/" + std::to_string(sg) +
	                   " groups=";
	for (size_t i = 0; i < groups.size(); ++i)
		text += (i == 0 ? "" : ",") + std::to_string(groups[i]);
	return text;
}

bool become(uid_t ruid, uid_t euid, uid_t suid, gid_t gid, const std::vector<gid_t> &groups)
{
	// User ids go last, since giving up root takes away the right to change groups.
	return setgroups(groups.size(), groups.data()) == 0 && setresgid(gid, gid, gid) == 0 &&
	       setresuid(ruid, euid, suid) == 0;
}

Orphan::Orphan(const std::function<bool()> &setup)
{
	kt::Pipe ready;
	std::fflush(nullptr);
	const pid_t middle = fork();
	if (middle == 0) {
		ready.close_read();
		if (fork() == 0) {
			if (setup && !setup())
				_exit(1);
			ready.send(std::to_string(getpid()));
			// The sleeper never exits by itself, so an open write end would deny the reader its
			// end of file.
			ready.close_write();
			for (;;)
				pause();
		}
		_exit(0);
	}
	kt::reap(middle);
	const std::string text = ready.receive_all();
	if (!text.empty())
		pid_ = static_cast<pid_t>(std::stol(text));
}

Orphan::~Orphan()
{
	// After a failed setup pid_ is -1, and kill(-1) would signal every process the caller may
	// reach.
	if (pid_ > 0)
		kill(pid_, SIGKILL);
}

#if KVOR_TEST_HAVE_SECCOMP
int deny_syscalls(std::initializer_list<Denial> denials)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (ctx == nullptr)
		return -ENOMEM;
	// The kernel's own errno rather than a blanket ECANCELED, so that a
	// platform refusing filters (EINVAL, ENOSYS) can be told apart.
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
	for (const Denial &d : denials) {
		if (rc != 0)
			break;
		const int nr = seccomp_syscall_resolve_name(d.syscall);
		// Negative numbers stand for calls this architecture does not have.
		if (nr < 0)
			continue;
		const uint32_t action = SCMP_ACT_ERRNO(static_cast<uint32_t>(d.error));
		// With arg1 9, kill(pid, 9) fails while kill(pid, 0) still runs.
		if (d.arg1 < 0)
			rc = seccomp_rule_add(ctx, action, nr, 0);
		else // datum_b given too: clang counts it missing inside the macro
			rc = seccomp_rule_add(ctx, action, nr, 1, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(d.arg1), 0));
	}
	if (rc == 0)
		rc = seccomp_load(ctx);
	seccomp_release(ctx);
	return rc;
}
#else
int deny_syscalls(std::initializer_list<Denial>) { return -ENOSYS; }
#endif

} // namespace pc
