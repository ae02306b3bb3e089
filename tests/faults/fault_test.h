// SPDX-License-Identifier: MIT
// What the fault tests share: arming the interposer, counting descriptors,
// a fixture that insists a fault really was injected.
#ifndef KVOR_FAULT_TEST_H
#define KVOR_FAULT_TEST_H

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "faults.h"
#include "kvor_test.h"

namespace ft {

struct Arm {
	const char *fn;
	int action;
	int value;
	int nth = 1;
	int times = 1;
};

inline Arm fail(const char *fn, int err, int nth = 1, int times = 1)
{
	return {fn, KVF_FAIL, err, nth, times};
}
inline Arm skip(const char *fn, int nth = 1, int times = 1) { return {fn, KVF_SKIP, 0, nth, times}; }
inline Arm delay(const char *fn, int usec, int nth = 1) { return {fn, KVF_DELAY, usec, nth, 1}; }
inline Arm hold(const char *fn, int fd, int nth = 1) { return {fn, KVF_HOLD, fd, nth, 1}; }

// Where a held process waits: it writes one byte when it reaches the armed
// call and goes on when release() answers.
class Hold {
public:
	Hold();
	~Hold();
	Hold(const Hold &) = delete;
	Hold &operator=(const Hold &) = delete;
	int held_end() const { return fds_[1]; }
	// Waits up to timeout_ms for the held process to reach its call.
	bool reached(int timeout_ms = 10000);
	void release();

private:
	int fds_[2];
};

// Forgets earlier rules and counts, then arms these.
void arm(const std::vector<Arm> &arms);

// Starts a child that arms arms, runs call and exits with 0 when it returned
// want; the child's pid.
pid_t start_armed(const std::vector<Arm> &arms, const std::function<int()> &call, int want);

// The descriptors of pid whose links read target: fd and its flags each.
std::vector<std::pair<int, long>> descriptors_to(pid_t pid, const std::string &target);

// The fault tables' short name for kt::errno_text.
inline std::string E(int err) { return kt::errno_text(err); }

// Every case injects at least one fault; a run without the interposer in
// front of libc fails here instead of passing for the wrong reason.
class Faults : public testing::Test {
protected:
	void SetUp() override
	{
		// Processes that have left root behind log too.
		kt::let_every_user_log();
		kvf_reset();
		injected_before_ = kvf_injected();
	}
	void TearDown() override
	{
		if (IsSkipped())
			return;
		EXPECT_GT(kvf_injected(), injected_before_)
			<< "no fault was injected: is libkvor_faults.so in front of libc?";
	}
	// Stores the name the way a host does, and forgets the success line.
	void use_name(const char *name);
	// The run directory, the stored name svcd and a live instance recorded in
	// its PID file, as a refusal or a stop finds them; the instance's pid.
	pid_t record_live_instance();
	// The lines logged since the last look, once at least count are in.
	std::vector<LogLine> new_lines(size_t count);

	SyslogCatcher log;

private:
	int injected_before_ = 0;
	size_t seen_ = 0;
};

} // namespace ft

#endif
