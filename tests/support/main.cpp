// SPDX-License-Identifier: MIT
// Test entry: refuses to run anywhere but in the sandbox, so that no test
// can touch the host's /run, /dev/log or /etc.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "kernel_profile.h"

namespace {

constexpr long tmpfs_magic = 0x01021994;

bool in_sandbox()
{
	struct statfs run;
	return std::getenv("KVOR_SANDBOX") != nullptr && statfs("/run", &run) == 0 &&
	       run.f_type == tmpfs_magic;
}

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
	return RUN_ALL_TESTS();
}
