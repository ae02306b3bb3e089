// What the hostile-input tables share: a record of the sandbox's writable
// trees, to show that nothing but the PID file's own path was written, and
// a bounded run in a child, to show that nothing crashed or hung.
#ifndef KVOR_HOSTILE_H
#define KVOR_HOSTILE_H

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "kvor_test.h"

namespace hostile {

// Every entry under /var/run (/run) and /tmp: type, size and modification time.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot();
// Paths added, removed or changed between two snapshots.
std::set<std::string> changes(const Snapshot &before, const Snapshot &after);

// Runs body in a child with a bound; "" when it exited with status 0, or
// what went wrong (a crash, a hang, a failed check: body returns non-zero).
std::string run_bounded(const std::function<int()> &body, int timeout_ms = 20000);


template <typename Case>
void print_case(const Case &c, std::ostream *os)
{
	*os << c.name;
}

} // namespace hostile

#endif
