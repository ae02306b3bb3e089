// SPDX-License-Identifier: MIT
#include "syslog_catcher.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// "<PRI>Mmm dd hh:mm:ss TAG: TEXT" as glibc sends it.
LogLine line_of(const std::string &datagram)
{
	// A priority of -1 marks a datagram without a "<PRI>" prefix, whose text is then kept whole.
	LogLine line{-1, datagram};
	if (datagram.empty() || datagram[0] != '<')
		return line;
	const size_t close = datagram.find('>');
	if (close == std::string::npos)
		return line;
	// LOG_PRI drops the facility bits: "<27>" gives 3, LOG_ERR.
	line.priority = LOG_PRI(std::atoi(datagram.c_str() + 1));
	// The stamp and its trailing space take 16 characters, so with "<27>" (close = 3) the search
	// for the tag's ": " starts at 20. In a shorter datagram find() gives npos, and all after '>'
	// becomes the text.
	const size_t stamp_end = close + 1 + 16;
	const size_t colon = datagram.find(": ", stamp_end);
	line.text = colon == std::string::npos ? datagram.substr(close + 1) : datagram.substr(colon + 2);
	return line;
}

} // namespace

std::string to_string(const LogLine &line)
{
	return "<" + std::to_string(line.priority) + "> " + line.text;
}

void PrintTo(const LogLine &line, std::ostream *os) { *os << to_string(line); }

SyslogCatcher::SyslogCatcher()
{
	fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	// fd_ stays negative here; poll() ignores such a descriptor, so receive() just times out.
	if (fd_ < 0) {
		ADD_FAILURE() << "socket: " << std::strerror(errno);
		return;
	}
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	std::strcpy(addr.sun_path, "/dev/log");
	// bind() fails with EADDRINUSE if the path already exists.
	unlink(addr.sun_path);
	if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		ADD_FAILURE() << "bind /dev/log: " << std::strerror(errno);
	// Like a system's logger: processes that gave up root still reach it.
	chmod(addr.sun_path, 0666);
	// syslog() may still hold a connection to an earlier catcher.
	closelog();
}

SyslogCatcher::~SyslogCatcher()
{
	if (fd_ >= 0)
		close(fd_);
	unlink("/dev/log");
	closelog();
}

bool SyslogCatcher::receive(int timeout_ms)
{
	pollfd p{fd_, POLLIN, 0};
	if (poll(&p, 1, timeout_ms) <= 0)
		return false;
	char buf[65536];
	// A datagram socket hands over one whole message per recv(), hence one LogLine each.
	const ssize_t n = recv(fd_, buf, sizeof buf, 0);
	if (n < 0)
		return false;
	lines_.push_back(line_of(std::string(buf, static_cast<size_t>(n))));
	return true;
}

std::vector<LogLine> SyslogCatcher::drain(int quiet_ms)
{
	// Each datagram restarts the quiet period. lines_ is not cleared, so later calls return
	// earlier lines too.
	while (receive(quiet_ms)) {
	}
	return lines_;
}

std::vector<LogLine> SyslogCatcher::wait_for(size_t count, int timeout_ms)
{
	const int step = 10;
	for (int waited = 0; lines_.size() < count && waited < timeout_ms; waited += step)
		receive(step);
	// Also collects lines beyond count, so surplus messages show up in the result.
	return drain(20);
}
