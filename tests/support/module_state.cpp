// SPDX-License-Identifier: MIT
// Built into the test binaries that link the static archive: a case that
// stores a name, or quiets the log, in the test's own process leaves the
// module as it found it for the next case there.
#include "frame/frame.h"
#include "kvor_test.h"

namespace {

void clear_module_state()
{
	store_daemon_name("/"); // a name with an empty base clears it, and its lost-name error
	quiet_flag = false;
}

const bool registered = kt::after_each_case(clear_module_state);

} // namespace
