#include <limits.h>

#include "pidfile/pidfile.h"

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int id_or_none(long long value) { return value > 0 ? static_cast<int>(value) : -1; }

} // namespace

// "%d" by hand: stdio's scan grows a heap buffer for as many digits as the
// file holds, and the file is anyone's to fill. The value is followed wider
// than an int, so that 4294967298 does not wrap onto process 2.
int scan_recorded_pid(int fd, ErrnoScope *err)
{
	char buffer[4096];
	long long value = 0;
	bool digits = false;
	bool sign = false;
	for (;;) {
		const ssize_t n = read_retry(fd, buffer, sizeof buffer);
		if (n < 0) {
			if (err != nullptr)
				err->capture();
			return -1;
		}
		if (n == 0)
			return id_or_none(value);
		for (ssize_t i = 0; i < n; ++i) {
			const char c = buffer[i];
			if (is_digit(c)) {
				digits = true;
				value = value * 10 + (c - '0');
				if (value > INT_MAX)
					return -1;
				continue;
			}
			// A minus can only lead to a value below 1.
			if (digits || sign || c == '-' || (c != '+' && !is_blank(c)))
				return id_or_none(value);
			sign = c == '+';
		}
	}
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
