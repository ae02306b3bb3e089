// SPDX-License-Identifier: MIT
#include <limits.h>

#include "pidfile/file.h"

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "%d" one character at a time: leading blanks, then at most a '+', then
// digits; anything else ends it. The value is followed wider than an int,
// so that 4294967298 does not wrap onto process 2, and stays 0 for what is
// no id.
class IdScan {
public:
	int value() const { return value_ > 0 ? static_cast<int>(value_) : -1; }

	bool feed(char c)
	{
		switch (phase_) {
		case blanks: return feed_blank(c);
		case digits: return feed_digit(c);
		}
		return false;
	}
	void end() const {}

private:
	enum Phase { blanks, digits };

	bool feed_blank(char c)
	{
		if (is_blank(c))
			return true;
		phase_ = digits;
		// A minus can only lead to a value below 1: it ends the scan here.
		return c == '+' || feed_digit(c);
	}
	bool feed_digit(char c)
	{
		if (!is_digit(c))
			return false;
		value_ = value_ * 10 + (c - '0');
		if (value_ <= INT_MAX)
			return true;
		value_ = 0;
		return false;
	}

	Phase phase_ = blanks;
	long long value_ = 0;
};

} // namespace

// "%d" by hand: stdio's scan grows a heap buffer for as many digits as the
// file holds, and the file is anyone's to fill.
int scan_recorded_pid(int fd)
{
	char buffer[4096];
	IdScan scan;
	if (!feed_file(fd, scan, buffer))
		return scan_read_failed;
	return scan.value();
}

// By subtraction: 32-bit ARM has no divide instruction, and libgcc's
// helpers would add some 870 bytes.
size_t format_id(char *out, pid_t pid)
{
	static constexpr unsigned powers[] = {1000000000, 100000000, 10000000, 1000000, 100000,
	                                      10000,      1000,      100,      10,      1};
	unsigned v = static_cast<unsigned>(pid);
	size_t n = 0;
	for (const unsigned power : powers) {
		char digit = '0';
		for (; v >= power; v -= power)
			++digit;
		if (digit != '0' || n != 0 || power == 1)
			out[n++] = digit;
	}
	out[n] = '\n';
	return n + 1;
}
