#include "kvor_test.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

std::string read_file(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "<cannot open " + path + ": " + std::strerror(errno) + ">";
	std::string text;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(fd);
	return text;
}

void write_file(const std::string &path, const std::string &contents, mode_t mode)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
	ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
	ASSERT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
	close(fd);
}

bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path, mode_t mode)
{
	for (size_t pos = 1; pos != std::string::npos;) {
		pos = path.find('/', pos + 1);
		const std::string prefix = path.substr(0, pos);
		if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
			FAIL() << "mkdir " << prefix << ": " << std::strerror(errno);
	}
}

int file_mode(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

int run_forked(const std::function<int()> &body)
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = -1;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return status;
}

int exit_code(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

Pipe::Pipe()
{
	if (pipe2(fds_, O_CLOEXEC) != 0)
		ADD_FAILURE() << "pipe: " << std::strerror(errno);
}

Pipe::~Pipe()
{
	close_read();
	close_write();
}

void Pipe::close_read()
{
	if (fds_[0] >= 0)
		close(fds_[0]);
	fds_[0] = -1;
}

void Pipe::close_write()
{
	if (fds_[1] >= 0)
		close(fds_[1]);
	fds_[1] = -1;
}

void Pipe::send(const std::string &text) const
{
	size_t done = 0;
	while (done < text.size()) {
		const ssize_t n = write(fds_[1], text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += static_cast<size_t>(n);
	}
}

std::string Pipe::receive_all(int timeout_ms)
{
	close_write();
	std::string text;
	char buf[4096];
	for (;;) {
		pollfd p{fds_[0], POLLIN, 0};
		const int r = poll(&p, 1, timeout_ms);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		const ssize_t n = read(fds_[0], buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, static_cast<size_t>(n));
	}
	return text;
}

pid_t spawn_sleeper()
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0) {
		setpgid(0, 0);
		for (;;)
			pause();
	}
	return pid;
}

pid_t spawn_orphan()
{
	Pipe report;
	const int status = run_forked([&] {
		const pid_t pid = fork();
		if (pid == 0) {
			report.close_write(); // the test reads until every writer is gone
			setsid();
			for (;;)
				pause();
		}
		report.send(std::to_string(pid));
		return 0;
	});
	EXPECT_EQ(exit_code(status), 0);
	return std::stoi(report.receive_all());
}

int run_bounded(const std::function<int()> &body, int timeout_ms)
{
	std::fflush(nullptr);
	const pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	const int status = reap(pid, timeout_ms);
	if (status == -1) {
		kill(pid, SIGKILL);
		reap(pid);
	}
	return status;
}

int reap(pid_t pid, int timeout_ms)
{
	for (int waited = 0; waited <= timeout_ms; ++waited) {
		int status;
		const pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid)
			return status;
		if (r < 0 && errno != EINTR)
			return -1;
		usleep(1000);
	}
	return -1;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

} // namespace kt
