// SPDX-License-Identifier: MIT
// A shorter line written over a longer one: only the cut made under the lock
// keeps the longer line's tail out. The interposer holds the shorter starter
// between its open and its lock while the longer one writes, so the order is
// certain; without the cut, the tail stays.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

#include "fault_test.h"
#include "kvor.h"

namespace {

const std::string &P = kt::svcd_pid;

struct RewriteCase {
	const char *name;
	bool cut; // the creation cuts the file under its lock
	std::string contents;
};
void PrintTo(const RewriteCase &c, std::ostream *os) { kt::print_case(c, os); }

class OverLongerLine : public ft::Faults, public testing::WithParamInterface<RewriteCase> {};

TEST_P(OverLongerLine, ShorterLineWrittenLast)
{
	const RewriteCase &c = GetParam();
	kt::make_dirs(kt::svcd_dir);
	use_name("svcd");
	if (!kt::next_pid_is(999))
		GTEST_SKIP() << "cannot choose the next pid (ns_last_pid not writable)";

	auto starter = [&](int hold_usec) {
		std::vector<ft::Arm> arms;
		if (hold_usec > 0)
			arms.push_back(ft::delay("flock", hold_usec));
		if (!c.cut)
			arms.push_back(ft::skip("ftruncate", 1, -1));
		ft::arm(arms);
		_exit(kvor_create_pid_file() == 0 ? 0 : 1);
	};
	std::fflush(nullptr);
	const pid_t shorter = fork();
	if (shorter == 0)
		starter(400000);
	// Once the shorter starter has opened (and truncated) the file, the
	// longer one writes its whole line first.
	for (int i = 0; i < 2000 && !kt::exists(P); ++i)
		usleep(500);
	const pid_t longer = fork();
	if (longer == 0)
		starter(0);
	ASSERT_EQ(shorter, 999);
	// Under qemu-user each forked child starts a helper thread of the
	// emulator's, which takes the id after its own: there any four-digit id
	// will do for the longer line.
	if (std::getenv("KVOR_EMULATOR") == nullptr) {
		ASSERT_EQ(longer, 1000);
	} else {
		ASSERT_GE(longer, 1000);
		ASSERT_LT(longer, 10000);
	}
	EXPECT_EQ(kt::exit_code(kt::reap(longer)), 0);
	EXPECT_EQ(kt::read_file(P), std::to_string(longer) + "\n");
	EXPECT_EQ(kt::exit_code(kt::reap(shorter)), 0);
	EXPECT_EQ(kt::read_file(P), c.contents);
}

INSTANTIATE_TEST_SUITE_P(Race, OverLongerLine,
                         testing::Values(RewriteCase{"CutToWhatWasWritten", true, "999\n"},
                                         RewriteCase{"WithoutTheCutTheTailStays", false, "999\n\n"}),
                         kt::case_name);

} // namespace
