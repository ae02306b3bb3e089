#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "frame/frame.h"
#include "pidfile/pidfile.h"
#include "kvor_test.h"

namespace {

// What a process that stored the given names sees of the PID file: the
// path built, the creation's result, and what the reader then reports.
struct Seen {
	std::string path;
	int created = 0;
	int read = 0;
	pid_t child = 0;
};

Seen after_storing(const std::vector<const char *> &names)
{
	kt::Pipe report;
	const int status = kt::run_forked([&] {
		report.close_read();
		for (const char *name : names)
			store_daemon_name(name);
		const std::string path = pid_file_path(daemon_name);
		const int created = kvor_create_pid_file();
		const int read = read_running_pid();
		report.send(std::to_string(getpid()) + " " + std::to_string(created) + " " +
		            std::to_string(read) + " " + path);
		return 0; // ends with _exit: a created file stays for the test
	});
	Seen seen;
	const std::string text = report.receive_all();
	char path[1100] = {};
	if (kt::exit_code(status) != 0 ||
	    std::sscanf(text.c_str(), "%d %d %d %1099s", &seen.child, &seen.created, &seen.read, path) != 4)
		ADD_FAILURE() << "child reported \"" << text << "\"";
	seen.path = path;
	return seen;
}

TEST(StoredName, RulesSeenThroughThePidFile)
{
	struct Case {
		const char *label;
		std::vector<const char *> names;
		const char *stored; // null: no name in force
	};
	const Case cases[] = {
		{"nothing stored", {}, nullptr},
		{"plain name", {"svcd"}, "svcd"},
		{"program path", {"/usr/sbin/svcd"}, "svcd"},
		{"relative path a/b/c", {"a/b/c"}, "c"},
		{"null keeps the earlier name", {"a/b/c", nullptr}, "c"},
		{"empty keeps the earlier name", {"a/b/c", ""}, "c"},
		{"the later name replaces", {"first", "second"}, "second"},
		{"x/ clears", {"a/b/c", "x/"}, nullptr},
		{"lone slash clears", {"a/b/c", "/"}, nullptr},
		{"a name after clearing", {"a/b/c", "/", "svcd"}, "svcd"},
	};
	const std::string &unknown = kt::unknown_pid;
	// Without a name the reader looks here; the test process is alive.
	kt::write_file(unknown, std::to_string(getpid()) + "\n");
	for (const Case &c : cases) {
		if (c.stored != nullptr)
			kt::make_dirs(std::string("/var/run/") + c.stored);
		const Seen seen = after_storing(c.names);
		if (c.stored == nullptr) {
			EXPECT_EQ(seen.path, unknown) << c.label;
			EXPECT_EQ(seen.created, KVOR_ERR_PID_NAME) << c.label;
			EXPECT_EQ(seen.read, getpid()) << c.label;
			continue;
		}
		const std::string path = std::string("/var/run/") + c.stored + "/" + c.stored + ".pid";
		EXPECT_EQ(seen.path, path) << c.label;
		EXPECT_EQ(seen.created, 0) << c.label;
		EXPECT_EQ(seen.read, seen.child) << c.label;
		EXPECT_EQ(kt::read_file(path), std::to_string(seen.child) + "\n") << c.label;
		unlink(path.c_str());
	}
	EXPECT_EQ(kt::read_file(unknown), std::to_string(getpid()) + "\n") << "never written";
}

// The stored copy is the library's own: the caller's buffer may change.
TEST(StoredName, IsACopyOfTheCallersText)
{
	char name[] = "/usr/sbin/svcd";
	store_daemon_name(name);
	name[10] = 'X';
	EXPECT_STREQ(pid_file_path(daemon_name), "/var/run/svcd/svcd.pid");
}

} // namespace
