// SPDX-License-Identifier: MIT
#include "supervisor.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <poll.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sweep {

namespace {

// The marks: getpriority() with a "which" no caller ever passes, answered
// by the supervisor without running it.
constexpr long mark_which = 0x6b766f72;
constexpr long mark_begin = 1;
constexpr long mark_end = 2;

std::string call_name(int nr)
{
	char *name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
	std::string text = name != nullptr ? name : "syscall" + std::to_string(nr);
	std::free(name);
	return text;
}

// Every call goes to the supervisor, but sendmsg, by which the listener
// itself is handed over (the library and glibc's syslog send with sendto).
int install_filter()
{
	sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
	};
	sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		return -1;
	return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// One descriptor, or an errno value when there is none, over the socket.
void send_listener(int sock, int fd, int error)
{
	char data = static_cast<char>(error);
	iovec iov{&data, 1};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	if (fd >= 0) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
	}
	// sendmsg() in glibc is the sendmsg system call, which the filter lets by.
	[[maybe_unused]] const ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
}

// The listener, or -1 with the error the process reported.
int receive_listener(int sock, int *error)
{
	char data = 0;
	iovec iov{&data, 1};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
		*error = errno;
		return -1;
	}
	*error = data;
	const cmsghdr *c = CMSG_FIRSTHDR(&msg);
	if (c == nullptr || c->cmsg_type != SCM_RIGHTS)
		return -1;
	int fd;
	std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
	return fd;
}

struct Counter {
	bool counting = false;
	bool over = false;
	std::map<std::string, int> by_name;
	bool after_signal = false;  // the last call was rt_sigreturn
	bool counting_call = false; // the call being answered was counted
	int last_nr = -1;           // the last counted call, to tell its restart
	unsigned long long last_args[6] = {};
};

class Supervisor {
public:
	Supervisor(const Plan &plan, Run *run, pid_t requester) : plan_(plan), run_(run), requester_(requester) {}
	// Answers one notification; false when the answers cannot be given.
	bool answer(int listener);
	std::vector<pid_t> seen() const
	{
		std::vector<pid_t> pids;
		for (const auto &[pid, role] : roles_)
			pids.push_back(pid);
		return pids;
	}

private:
	// The requester is the caller; a process first seen later was forked
	// inside the request, and every one of its calls counts.
	Role role_of(pid_t pid)
	{
		const auto it = roles_.find(pid);
		if (it != roles_.end())
			return it->second;
		const Role role = pid == requester_ ? caller : child;
		roles_[pid] = role;
		if (role == child)
			counters_[pid].counting = true;
		return role;
	}

	Plan plan_;
	Run *run_;
	pid_t requester_;
	std::map<pid_t, Role> roles_;
	std::map<pid_t, Counter> counters_;
};

bool Supervisor::answer(int listener)
{
	seccomp_notif req;
	std::memset(&req, 0, sizeof req);
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
		return errno == ENOENT || errno == EINTR; // its process died meanwhile
	seccomp_notif_resp resp;
	std::memset(&resp, 0, sizeof resp);
	resp.id = req.id;
	const pid_t pid = static_cast<pid_t>(req.pid);
	const Role role = role_of(pid);
	Counter &c = counters_[pid];
	const int nr = req.data.nr;
	c.counting_call = false;
	const bool mark = nr == SYS_getpriority && static_cast<long>(req.data.args[0]) == mark_which;
	if (mark) {
		// Answered here, not run: the mark is no call of the request.
		if (static_cast<long>(req.data.args[1]) == mark_begin && !c.over)
			c.counting = true;
		else if (c.counting) {
			c.counting = false;
			c.over = true;
		}
	} else {
		resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		// A signal's handler returns through rt_sigreturn, and a call it
		// interrupted comes again with the same arguments: the signal's
		// calls, not the request's.
		const bool after_signal = c.after_signal;
		c.after_signal = nr == SYS_rt_sigreturn;
		const bool restart = after_signal && nr == c.last_nr &&
		                     std::memcmp(req.data.args, c.last_args, sizeof c.last_args) == 0;
		if (c.counting && nr != SYS_rt_sigreturn && !restart) {
			c.last_nr = nr;
			std::memcpy(c.last_args, req.data.args, sizeof c.last_args);
			const std::string name = call_name(nr);
			const int seen = ++c.by_name[name];
			c.counting_call = true;
			run_->calls[role].push_back({name, static_cast<unsigned long>(req.data.args[1])});
			if (role == plan_.role && name == plan_.name && seen == plan_.occurrence && plan_.error != 0) {
				resp.flags = 0;
				resp.error = -plan_.error;
				run_->failed = name;
			}
			if (nr == SYS_exit_group || nr == SYS_exit) {
				c.counting = false;
				c.over = true;
			}
		}
	}
	if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) == 0)
		return true;
	if (errno == ENOENT) {
		// Withdrawn: a signal interrupted the wait for this answer (the call
		// comes again after the handler, and counts then) or the process died.
		if (!mark && c.counting_call) {
			Call &last = run_->calls[role].back();
			--c.by_name[last.name];
			if (resp.error != 0)
				run_->failed.clear();
			run_->calls[role].pop_back();
			c.last_nr = -1;
		}
		return true;
	}
	run_->refused_error = errno;
	run_->refused = std::string("the listener refused an answer (") + std::strerror(errno) +
	                "): seccomp user notification with SECCOMP_USER_NOTIF_FLAG_CONTINUE needs Linux 5.5";
	return false;
}

void kill_all(pid_t requester, const std::vector<pid_t> &seen)
{
	kill(requester, SIGKILL);
	for (pid_t p : seen)
		kill(p, SIGKILL);
}

} // namespace

void begin_count() { syscall(SYS_getpriority, mark_which, mark_begin); }
void end_count() { syscall(SYS_getpriority, mark_which, mark_end); }

Run supervise(const Plan &plan, const std::function<void(int)> &body, int bound_ms)
{
	Run run;
	int report[2];
	int hand[2];
	if (pipe2(report, O_CLOEXEC) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, hand) != 0) {
		run.refused = std::string("no pipe: ") + std::strerror(errno);
		return run;
	}
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		close(report[0]);
		close(hand[0]);
		const int listener = install_filter();
		send_listener(hand[1], listener, listener < 0 ? errno : 0);
		if (listener < 0)
			_exit(111);
		// From here every call waits for the supervisor's answer.
		close(listener);
		close(hand[1]);
		body(report[1]);
		_exit(0);
	}
	close(report[1]);
	close(hand[1]);
	int error = 0;
	const int listener = receive_listener(hand[0], &error);
	close(hand[0]);
	if (listener < 0) {
		run.refused_error = error;
		run.refused = std::string("no seccomp listener (") + std::strerror(error) +
		              "): the sweep needs seccomp user notification (SECCOMP_FILTER_FLAG_NEW_LISTENER, Linux 5.0)";
		waitpid(pid, &run.status, 0);
		close(report[0]);
		return run;
	}
	Supervisor sup(plan, &run, pid);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
	bool report_open = true;
	bool reaped = false;
	while (report_open || !reaped) {
		if (std::chrono::steady_clock::now() > deadline) {
			run.hung = true;
			kill_all(pid, sup.seen());
			break;
		}
		pollfd fds[2] = {{listener, POLLIN, 0}, {report_open ? report[0] : -1, POLLIN, 0}};
		const int n = poll(fds, 2, 10);
		if (n < 0 && errno != EINTR)
			break;
		if ((fds[0].revents & POLLIN) != 0 && !sup.answer(listener)) {
			kill_all(pid, sup.seen());
			break;
		}
		if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
			char buffer[4096];
			const ssize_t got = read(report[0], buffer, sizeof buffer);
			if (got > 0)
				run.report.append(buffer, static_cast<size_t>(got));
			else if (got == 0)
				report_open = false;
		}
		if (!reaped && waitpid(pid, &run.status, WNOHANG) == pid)
			reaped = true;
	}
	if (!reaped)
		waitpid(pid, &run.status, 0);
	close(listener);
	close(report[0]);
	return run;
}

} // namespace sweep
