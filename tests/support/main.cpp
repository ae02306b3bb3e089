// SPDX-License-Identifier: MIT
// Test entry: refuses to run anywhere but in the sandbox, so that no test
// can touch the host's /run, /dev/log or /etc. Whether the cases run one a
// process (as CTest runs them) or all in one, each finds the sandbox as the
// binary found it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "kernel_profile.h"
#include "kvor_test.h"
#include "sandbox_state.h"

namespace {

constexpr long tmpfs_magic = 0x01021994;

bool in_sandbox()
{
	struct statfs run;
	return std::getenv("KVOR_SANDBOX") != nullptr && statfs("/run", &run) == 0 &&
	       run.f_type == tmpfs_magic;
}

// Puts back after each case what it left: its PID files, run directories,
// mounts and /dev/log, and the umask.
class RestoreSandbox : public testing::EmptyTestEventListener {
public:
	void OnTestEnd(const testing::TestInfo &) override
	{
		start_.restore();
		kt::undo_case_leftovers();
	}

private:
	const kt::SandboxState start_;
};

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (!in_sandbox()) {
		std::fprintf(stderr, "refusing to run outside the sandbox: run through ctest "
		                     "or tests/sandbox/kvor-sandbox\n");
		return 2;
	}
	// KVOR_KERNEL=4.9: the whole run answers as that kernel would.
	if (const char *kernel = std::getenv("KVOR_KERNEL"); kernel != nullptr && *kernel != '\0') {
		if (const int rc = kt::apply_kernel_profile(kernel); rc != 0) {
			std::fprintf(stderr, "cannot answer as Linux %s: %s\n", kernel, std::strerror(-rc));
			return 2;
		}
	}
	testing::UnitTest::GetInstance()->listeners().Append(new RestoreSandbox);
	return RUN_ALL_TESTS();
}
