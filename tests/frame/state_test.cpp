// SPDX-License-Identifier: MIT
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/frame.h"
#include "pidfile/pidfile.h"
#include "kvor_test.h"

namespace {

// A process stores the names, then reports what it sees of the PID file:
// the path built, the creation's result, and what the reader then reports.
kt::Fields after_storing(const std::vector<const char *> &names)
{
	return kt::run_child([&](kt::Report &r) {
		for (const char *name : names)
			store_daemon_name(name);
		r.add("path", pid_file_path(daemon_name));
		r.add("created", kvor_create_pid_file());
		r.add("read", read_running_pid());
		r.add("child", getpid());
	}); // ends with _exit: a created file stays for the test
}

struct NameCase {
	const char *name;
	std::vector<const char *> names;
	const char *stored; // null: no name in force
};
void PrintTo(const NameCase &c, std::ostream *os) { kt::print_case(c, os); }

class StoredName : public testing::TestWithParam<NameCase> {};

TEST_P(StoredName, RulesSeenThroughThePidFile)
{
	const NameCase &c = GetParam();
	const std::string &unknown = kt::unknown_pid;
	const std::string self = std::to_string(getpid());
	// Without a name the reader looks here; the test process is alive.
	kt::write_file(unknown, self + "\n");
	if (c.stored != nullptr)
		kt::make_dirs(std::string("/var/run/") + c.stored);
	kt::Fields seen = after_storing(c.names);
	ASSERT_EQ(seen["exit"], "0");
	if (c.stored == nullptr) {
		EXPECT_EQ(seen["path"], unknown);
		EXPECT_EQ(seen["created"], std::to_string(KVOR_ERR_PID_NAME));
		EXPECT_EQ(seen["read"], self);
	} else {
		const std::string path = std::string("/var/run/") + c.stored + "/" + c.stored + ".pid";
		EXPECT_EQ(seen["path"], path);
		EXPECT_EQ(seen["created"], "0");
		EXPECT_EQ(seen["read"], seen["child"]);
		EXPECT_EQ(kt::read_file(path), seen["child"] + "\n");
		unlink(path.c_str());
	}
	EXPECT_EQ(kt::read_file(unknown), self + "\n") << "never written";
}

INSTANTIATE_TEST_SUITE_P(Frame, StoredName,
                         testing::Values(NameCase{"NothingStored", {}, nullptr},
                                         NameCase{"PlainName", {"svcd"}, "svcd"},
                                         NameCase{"ProgramPath", {"/usr/sbin/svcd"}, "svcd"},
                                         NameCase{"RelativePath", {"a/b/c"}, "c"},
                                         NameCase{"NullKeepsTheEarlierName", {"a/b/c", nullptr}, "c"},
                                         NameCase{"EmptyKeepsTheEarlierName", {"a/b/c", ""}, "c"},
                                         NameCase{"TheLaterNameReplaces", {"first", "second"}, "second"},
                                         NameCase{"TrailingSlashClears", {"a/b/c", "x/"}, nullptr},
                                         NameCase{"LoneSlashClears", {"a/b/c", "/"}, nullptr},
                                         NameCase{"ANameAfterClearing", {"a/b/c", "/", "svcd"}, "svcd"}),
                         kt::case_name);

// The stored copy is the library's own: the caller's buffer may change.
TEST(StoredName, IsACopyOfTheCallersText)
{
	char name[] = "/usr/sbin/svcd";
	store_daemon_name(name);
	name[10] = 'X';
	EXPECT_STREQ(pid_file_path(daemon_name), "/var/run/svcd/svcd.pid");
}

} // namespace
