// SPDX-License-Identifier: MIT
#include <limits.h>

#include "pidfile/pidfile.h"

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Where "%d" stands: leading blanks, then at most a '+', then digits, then
// the end, which anything else brings.
enum class Phase { blanks, sign, digits, end };

// Takes one character; the value stays 0 for anything that is no id.
Phase next_phase(Phase phase, char c, long long *value)
{
	switch (phase) {
	case Phase::blanks:
		if (is_blank(c))
			return Phase::blanks;
		if (c == '+')
			return Phase::sign;
		// A minus can only lead to a value below 1: it ends the scan here.
		[[fallthrough]];
	case Phase::sign:
	case Phase::digits:
		if (!is_digit(c))
			return Phase::end;
		*value = *value * 10 + (c - '0');
		if (*value > INT_MAX) {
			*value = 0;
			return Phase::end;
		}
		return Phase::digits;
	case Phase::end:
		break;
	}
	return Phase::end;
}

} // namespace

// "%d" by hand: stdio's scan grows a heap buffer for as many digits as the
// file holds, and the file is anyone's to fill. The value is followed wider
// than an int, so that 4294967298 does not wrap onto process 2.
int scan_recorded_pid(int fd)
{
	char buffer[4096];
	long long value = 0;
	Phase phase = Phase::blanks;
	while (phase != Phase::end) {
		const ssize_t n = read_nointr(fd, buffer, sizeof buffer);
		if (n < 0)
			return scan_read_failed;
		if (n == 0)
			break;
		for (ssize_t i = 0; i < n && phase != Phase::end; ++i)
			phase = next_phase(phase, buffer[i], &value);
	}
	return value > 0 ? static_cast<int>(value) : -1;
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
