// SPDX-License-Identifier: MIT
// Receives the datagrams that glibc's syslog() sends to /dev/log.
#ifndef KVOR_TEST_SYSLOG_CATCHER_H
#define KVOR_TEST_SYSLOG_CATCHER_H

#include <ostream>
#include <string>
#include <vector>

struct LogLine {
	int priority; // LOG_ERR, LOG_WARNING, LOG_DEBUG, ...
	std::string text;
	bool operator==(const LogLine &) const = default;
};

std::string to_string(const LogLine &line);
void PrintTo(const LogLine &line, std::ostream *os);

class SyslogCatcher {
public:
	// Binds /dev/log; only possible inside the sandbox's private /dev.
	SyslogCatcher();
	~SyslogCatcher();
	SyslogCatcher(const SyslogCatcher &) = delete;
	SyslogCatcher &operator=(const SyslogCatcher &) = delete;

	// Everything received so far, waiting up to quiet_ms after the last datagram.
	std::vector<LogLine> drain(int quiet_ms = 50);
	// Waits up to timeout_ms until at least count lines have arrived in all.
	std::vector<LogLine> wait_for(size_t count, int timeout_ms = 5000);

private:
	bool receive(int timeout_ms);
	int fd_ = -1;
	std::vector<LogLine> lines_;
};

#endif
