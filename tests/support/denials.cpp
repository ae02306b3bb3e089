// SPDX-License-Identifier: MIT
#include "denials.h"

#include <cstdint>
#include <cstdlib>

#if KVOR_TEST_HAVE_SECCOMP
#include <seccomp.h>
#endif

namespace kt {

#if KVOR_TEST_HAVE_SECCOMP
int deny_syscalls(std::initializer_list<Denial> denials)
{
	scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
	if (ctx == nullptr)
		return -ENOMEM;
	// The kernel's own errno rather than a blanket ECANCELED, so that a
	// platform refusing filters (EINVAL, ENOSYS) can be told apart.
	int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
	for (const Denial &d : denials) {
		if (rc != 0)
			break;
		const int nr = seccomp_syscall_resolve_name(d.syscall);
		// Negative numbers stand for calls this architecture does not have.
		if (nr < 0)
			continue;
		const uint32_t action = SCMP_ACT_ERRNO(static_cast<uint32_t>(d.error));
		if (d.arg1 < 0)
			rc = seccomp_rule_add(ctx, action, nr, 0);
		else
			rc = seccomp_rule_add(ctx, action, nr, 1, SCMP_A1(SCMP_CMP_EQ, static_cast<scmp_datum_t>(d.arg1), 0));
	}
	if (rc == 0)
		rc = seccomp_load(ctx);
	seccomp_release(ctx);
	return rc;
}
#else
int deny_syscalls(std::initializer_list<Denial>) { return -ENOSYS; }
#endif

bool seccomp_refused(int rc)
{
#if KVOR_TEST_HAVE_SECCOMP
	return (rc == -EINVAL || rc == -ENOSYS) && std::getenv("KVOR_EMULATOR") != nullptr;
#else
	return rc == -ENOSYS;
#endif
}

} // namespace kt
