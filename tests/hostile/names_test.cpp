// SPDX-License-Identifier: MIT
// Hostile daemon names: format directives, lengths around the path's limit,
// empty and dot base names, control characters, invalid UTF-8. Each start,
// refuse check and stop gives a clear code, and nothing is written but the
// PID file's own path.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <syslog.h>

#include "hostile.h"
#include "frame/frame.h"
#include "pidfile/pidfile.h"

namespace {

struct NameCase {
	const char *name;
	std::string daemon;   // the name given to kvor_daemon
	bool make_dir;        // create /var/run/BASE/ first
	int start;            // result of refuse-if-running + PID file, foreground
	int err;              // errno after a failed start (0: none expected)
};
void PrintTo(const NameCase &c, std::ostream *os) { kt::print_case(c, os); }

std::vector<NameCase> name_cases()
{
	const std::string a504(504, 'a'), a505(505, 'a');
	return {
		{"FormatDirectives", "%n%s%x%p", true, 0, 0},
		{"FormatDirectivesNoDirectory", "%n%s%x%p", false, KVOR_ERR_PID_CREATE, ENOENT},
		{"FormatDirectivesInThePath", "/usr/%n/%s%n", true, 0, 0},
		{"Chars504", a504, false, KVOR_ERR_PID_CREATE, ENAMETOOLONG},
		{"Chars505", a505, false, KVOR_ERR_PID_CREATE, ENAMETOOLONG},
		{"Chars1023", std::string(1023, 'b'), false, KVOR_ERR_PID_CREATE, ENAMETOOLONG},
		{"Chars1024", std::string(1024, 'c'), false, KVOR_ERR_PID_CREATE, ENAMETOOLONG},
		{"Chars4096", std::string(4096, 'd'), false, KVOR_ERR_PID_CREATE, ENAMETOOLONG},
		{"LongPathShortBase", std::string(4000, '/') + "svcd", true, 0, 0},
		{"Slash", "/", false, KVOR_ERR_PID_NAME, 0},
		{"TrailingSlash", "x/", false, KVOR_ERR_PID_NAME, 0},
		{"Empty", "", false, KVOR_ERR_PID_NAME, 0},
		// The base name is used as it stands: "." and ".." give /var/run/..pid
		// and /var/...pid (read-only in the sandbox).
		{"Dot", ".", false, 0, 0},
		{"DotDot", "..", false, KVOR_ERR_PID_CREATE, EROFS},
		{"ControlCharacters", "a\nb\tc\x01\x1b[2J\x7f", true, 0, 0},
		{"InvalidUtf8", "\xff\xfe\xc3\x28\xe2\x82", true, 0, 0},
		{"QuotesAndSpaces", "a b'\"`$(id)", true, 0, 0},
		{"SyslogPriorityLookalike", "<0>svcd", true, 0, 0},
	};
}

// Every line, in order: what the start logs for its result, then the stop's
// warning, which reports the errno of the stop's read (the stale file's
// vanished process when the start wrote one, else the 0 the stop begins with).
std::vector<LogLine> expected_lines(const NameCase &c, const std::string &path)
{
	std::vector<LogLine> lines;
	if (c.start == 0)
		lines.push_back({LOG_DEBUG, "Sucessfully started"});
	if (c.start == KVOR_ERR_PID_CREATE) {
		const std::string e = kt::errno_text(c.err);
		lines.push_back({LOG_ERR, "Cant create pid file " + path + ". " + e});
		lines.push_back({LOG_ERR, "Could not create PID file " + path + ": " + e});
	}
	lines.push_back({LOG_WARNING, "Failed to kill daemon: " + kt::errno_text(c.start == 0 ? ESRCH : 0)});
	return lines;
}

class HostileName : public testing::TestWithParam<NameCase> {};

TEST_P(HostileName, ClearCodesAndNoStrayWrites)
{
	const NameCase &c = GetParam();
	SyslogCatcher log;
	store_daemon_name(c.daemon.c_str());
	const bool named = has_daemon_name();
	const std::string base = named ? daemon_name : "";
	const std::string path = pid_file_path(daemon_name);
	if (c.make_dir)
		kt::make_dirs("/var/run/" + base);
	const hostile::Snapshot before = hostile::snapshot();

	kt::Fields got = kt::run_child([&](kt::Report &r) {
		errno = 0;
		const char *text = nullptr;
		const int start = kvor_daemon(c.daemon.c_str(), nullptr, nullptr, nullptr,
		                              KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE |
		                                  KVOR_NO_DETACH,
		                              &text);
		const int e = errno;
		r.add("start", start);
		r.add("errno", e);
		r.add("pid", getpid());
	});
	ASSERT_EQ(got["exit"], "0");
	const int start = std::stoi(got["start"]);
	const int err = std::stoi(got["errno"]);
	EXPECT_EQ(start, c.start);
	// A failed PID file leaves its own errno, everything else the caller's.
	EXPECT_EQ(err, c.start == KVOR_ERR_PID_CREATE ? c.err : 0) << kt::errno_text(err);

	// The starter ended with _exit: a PID file it wrote is still there,
	// naming a process that is gone, so a stop finds nothing to kill.
	EXPECT_EQ(kt::run_child([&] {
		return kvor_daemon(c.daemon.c_str(), nullptr, nullptr, nullptr, KVOR_KILL_RUNNING,
		                   nullptr) == KVOR_ERR_KILL
		           ? 0
		           : 1;
	}).what(),
	          "");

	std::set<std::string> allowed;
	if (start == 0) {
		allowed.insert(std::filesystem::path(path).lexically_normal());
		EXPECT_EQ(kt::read_file(path), got["pid"] + "\n");
	}
	const std::set<std::string> changed = hostile::changes(before, hostile::snapshot());
	EXPECT_EQ(changed, allowed);

	EXPECT_EQ(log.drain(), expected_lines(c, path));
	EXPECT_LE(path.size(), 1023u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileName, testing::ValuesIn(name_cases()),
                         kt::case_name);

// error_text null: the same results, nothing stored anywhere.
struct NullTextCase {
	const char *name;
	const char *daemon;
	const char *user;
	const char *group;
	int options;
	int result;
};
void PrintTo(const NullTextCase &c, std::ostream *os) { kt::print_case(c, os); }

class NullErrorText : public testing::TestWithParam<NullTextCase> {};

TEST_P(NullErrorText, SameResultAsWithText)
{
	const NullTextCase &c = GetParam();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	const std::string failure = kt::run_child([&] {
		const char *text = nullptr;
		const int with = kvor_daemon(c.daemon, nullptr, c.user, c.group, c.options, &text);
		unlink(kt::svcd_pid.c_str());
		const int without = kvor_daemon(c.daemon, nullptr, c.user, c.group, c.options, nullptr);
		return with == c.result && without == c.result &&
		               std::strcmp(text, kvor_translated_error(c.result)) == 0
		           ? 0
		           : 1;
	}).what();
	EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(
	Hostile, NullErrorText,
	testing::Values(NullTextCase{"Success", "svcd", nullptr, nullptr, KVOR_NO_DETACH, 0},
	                NullTextCase{"PidFile", "svcd", nullptr, nullptr,
	                             KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, 0},
	                NullTextCase{"UserWithoutGroup", "svcd", "svc", nullptr, KVOR_NO_DETACH,
	                             KVOR_ERR_USER_GROUP_PAIR},
	                NullTextCase{"NoName", nullptr, nullptr, nullptr,
	                             KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, KVOR_ERR_PID_NAME},
	                NullTextCase{"Stop", "svcd", nullptr, nullptr, KVOR_KILL_RUNNING,
	                             KVOR_ERR_KILL},
	                NullTextCase{"NoSuchUser", "svcd", "nosuchuser", "svc", KVOR_NO_DETACH,
	                             KVOR_ERR_GET_UID}),
	kt::case_name);

// Any mode_t value: only the permission bits reach the process's mask, and
// the PID file still gets exactly 0644.
class OddMask : public testing::TestWithParam<mode_t> {};

TEST_P(OddMask, OnlyPermissionBitsApply)
{
	const mode_t mask = GetParam();
	SyslogCatcher log;
	kt::make_dirs(kt::svcd_dir);
	kt::Fields got = kt::run_child([&](kt::Report &r) {
		r.add("result", kvor_daemon("svcd", &mask, nullptr, nullptr,
		                            KVOR_NO_DETACH | KVOR_CREATE_PID_FILE, nullptr));
		r.add("umask", umask(0));
	});
	ASSERT_EQ(got["exit"], "0");
	EXPECT_EQ(got["result"], "0");
	EXPECT_EQ(got["umask"], std::to_string(mask & 0777));
	EXPECT_EQ(kt::file_mode(kt::svcd_pid), 0644);
}

INSTANTIATE_TEST_SUITE_P(Hostile, OddMask,
                         testing::Values(mode_t{0}, mode_t{0777}, mode_t{07777}, mode_t{0170000},
                                         mode_t{0177777}, static_cast<mode_t>(-1)),
                         [](const auto &info) { return "Mask" + std::to_string(info.param); });

} // namespace
