// SPDX-License-Identifier: MIT
// What the hostile-input tables share: a record of the sandbox's writable
// trees, to show that nothing but the PID file's own path was written.
#ifndef KVOR_HOSTILE_H
#define KVOR_HOSTILE_H

#include <map>
#include <set>
#include <string>

#include "kvor_test.h"

namespace hostile {

// Every entry under /var/run (/run) and /tmp: type, size and modification time.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot();
// Paths added, removed or changed between two snapshots.
std::set<std::string> changes(const Snapshot &before, const Snapshot &after);

} // namespace hostile

#endif
