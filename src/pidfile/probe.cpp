// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>

#include "pidfile/file.h"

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
	explicit FieldScan(const char *field) : field_(field) {}
	bool found() const { return phase_ == done; }
	unsigned long value() const { return value_; }

	bool feed(char c)
	{
		switch (phase_) {
		case name: return feed_name(c);
		case blanks: return feed_blank(c);
		case digits: return feed_digit(c);
		case done:
		case failed: break;
		}
		return false;
	}
	void end() { phase_ = phase_ == digits ? done : failed; }

private:
	enum Phase { name, blanks, digits, done, failed };

	bool feed_name(char c)
	{
		if (c == '\n')
			matched_ = 0;
		else if (matched_ < 0)
			return true;
		else if (field_[matched_] == '\0' && c == ':')
			phase_ = blanks;
		else if (field_[matched_] == c)
			++matched_;
		else
			matched_ = -1;
		return true;
	}
	bool feed_blank(char c)
	{
		if (c == ' ' || c == '\t')
			return true;
		phase_ = digits;
		if (is_digit(c))
			return feed_digit(c);
		phase_ = failed;
		return false;
	}
	bool feed_digit(char c)
	{
		if (!is_digit(c)) {
			phase_ = done;
			return false;
		}
		if (value_ > (ULONG_MAX - 9) / 10) {
			phase_ = failed;
			return false;
		}
		value_ = value_ * 10 + static_cast<unsigned long>(c - '0');
		return true;
	}

	const char *field_;
	long matched_ = 0; // characters of the name matched on this line; -1: not this line
	Phase phase_ = name;
	unsigned long value_ = 0;
};

// The state letter of /proc/PID/stat, after the last ')': the command name
// before it may hold anything, ')' and spaces included. '\0' when it cannot
// be read.
char proc_state(pid_t pid)
{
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

// A process whose main thread alone has ended shows Z as well; only the
// thread count tells it from one that has wholly exited. False whenever
// /proc cannot tell.
bool has_exited(pid_t pid)
{
	if (proc_state(pid) != 'Z')
		return false;
	unsigned long threads = 0;
	return proc_status_field(pid, "Threads", &threads) && threads == 1;
}

enum class Ended { yes, no, unknown };

// A pidfd answers for a fraction of what /proc/PID/stat costs; unknown where
// pidfds are missing, refused by a filter, or cannot name pid (a thread's id).
Ended pidfd_says(pid_t pid)
{
	Fd fd(open_pidfd(pid));
	if (!fd)
		return errno == ESRCH ? Ended::yes : Ended::unknown;
	const int exited = pidfd_exited(fd.get());
	if (exited < 0)
		return Ended::unknown;
	return exited > 0 ? Ended::yes : Ended::no;
}

} // namespace

bool proc_status_field(pid_t pid, const char *field, unsigned long *value)
{
	char path[40];
	proc_path(path, pid, "/status");
	Fd fd(open_nointr(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	FieldScan scan(field);
	char buffer[1024];
	if (!feed_file(fd.get(), scan, buffer) || !scan.found())
		return false;
	*value = scan.value();
	return true;
}

// kill(pid, 0) succeeds on a zombie, which an init that reaps slowly, or
// never, may keep for good: it is no running instance.
int probe_process(pid_t pid)
{
	if (kill(pid, 0) != 0)
		return -1;
	const Ended ended = pidfd_says(pid);
	if (ended == Ended::yes || (ended == Ended::unknown && has_exited(pid))) {
		errno = ESRCH;
		return -1;
	}
	return 0;
}

// 1 is init, which never ends: a probe would tell nothing, and one from a
// caller that is not root would be refused.
bool is_running_instance(pid_t pid) { return pid == 1 || probe_process(pid) == 0; }
