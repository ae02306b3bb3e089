// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <string.h>

#include "pidfile/pidfile.h"

namespace {

// "/proc/PID" followed by leaf, without snprintf's machinery.
void proc_path(char *out, pid_t pid, const char *leaf)
{
	memcpy(out, "/proc/", 6);
	size_t n = 6 + format_id(out + 6, pid) - 1;
	const size_t leaf_size = strlen(leaf) + 1;
	memcpy(out + n, leaf, leaf_size);
}


// Finds "FIELD:" at the start of a line and the number after it, one
// character at a time: a line of any length (Groups:) may come first.
class FieldScan {
public:
	enum Step { more, found, failed };
	explicit FieldScan(const char *field) : field_(field) {}
	unsigned long value() const { return value_; }

	Step feed(char c)
	{
		switch (phase_) {
		case name: return feed_name(c);
		case blanks: return feed_blank(c);
		case digits: return feed_digit(c);
		}
		return failed;
	}
	Step end() const { return phase_ == digits ? found : failed; }

private:
	enum Phase { name, blanks, digits };

	Step feed_name(char c)
	{
		if (c == '\n')
			matched_ = 0;
		else if (matched_ < 0)
			return more;
		else if (field_[matched_] == '\0' && c == ':')
			phase_ = blanks;
		else if (field_[matched_] == c)
			++matched_;
		else
			matched_ = -1;
		return more;
	}
	Step feed_blank(char c)
	{
		if (c == ' ' || c == '\t')
			return more;
		phase_ = digits;
		return is_digit(c) ? feed_digit(c) : failed;
	}
	Step feed_digit(char c)
	{
		if (!is_digit(c))
			return found;
		if (value_ > (ULONG_MAX - 9) / 10)
			return failed;
		value_ = value_ * 10 + static_cast<unsigned long>(c - '0');
		return more;
	}

	const char *field_;
	long matched_ = 0; // characters of the name matched on this line; -1: not this line
	Phase phase_ = name;
	unsigned long value_ = 0;
};

} // namespace

bool proc_status_field(pid_t pid, const char *field, unsigned long *value)
{
	ErrnoScope keep; // captures nothing: the caller's errno stays
	char path[40];
	proc_path(path, pid, "/status");
	Fd fd(open_nointr(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	FieldScan scan(field);
	char buffer[1024];
	for (;;) {
		const ssize_t n = read_nointr(fd.get(), buffer, sizeof buffer);
		if (n < 0)
			return false;
		FieldScan::Step step = n == 0 ? scan.end() : FieldScan::more;
		for (ssize_t i = 0; i < n && step == FieldScan::more; ++i)
			step = scan.feed(buffer[i]);
		if (step == FieldScan::found)
			*value = scan.value();
		if (step != FieldScan::more)
			return step == FieldScan::found;
	}
}

// The state letter of /proc/PID/stat, after the last ')': the command name
// before it may hold anything, ')' and spaces included.
char proc_state(pid_t pid)
{
	ErrnoScope keep;
	char path[40];
	proc_path(path, pid, "/stat");
	Fd fd(open_nointr(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return '\0';
	char text[512];
	const ssize_t n = read_nointr(fd.get(), text, sizeof text);
	if (n <= 0)
		return '\0';
	const char *close = static_cast<const char *>(memrchr(text, ')', static_cast<size_t>(n)));
	if (close == nullptr || text + n - close < 3 || close[1] != ' ')
		return '\0';
	return close[2];
}
