// SPDX-License-Identifier: MIT
// The same service in C++: the header must compile as C++ too, and its
// constants must be usable where C++ wants constant expressions.
#include <kvor.h>

#include <cstdio>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

using namespace std::literals;

namespace {

constexpr int start_options = KVOR_REFUSE_IF_RUNNING | KVOR_CREATE_PID_FILE;
constexpr int status_options = KVOR_REFUSE_IF_RUNNING | KVOR_NO_DETACH | KVOR_QUIET;
static_assert(KVOR_OK == 0 && KVOR_ERR_ALREADY_RUNNING == -993);

int report(std::string_view name, const char *what, const char *why)
{
	// A string_view does not promise a terminator, so its length goes in as the precision, which
	// printf takes as an int.
	std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(name.size()), name.data(), what, why);
	return 1;
}

// Not returning is what lets start end without a return statement after its call.
[[noreturn]] void serve()
{
	for (;;)
		pause();
}

// The library gets path, the whole of argv[0]; name, its last component, is for messages only.
int start(const char *path, std::string_view name, const char *user, const char *group)
{
	const char *why = nullptr;
	const mode_t mask = 022;
	if (kvor_daemon(path, &mask, user, group, start_options, &why) < 0)
		return report(name, "start", why);
	serve();
}

int status(const char *path, std::string_view name)
{
	const char *why = nullptr;
	switch (kvor_daemon(path, nullptr, nullptr, nullptr, status_options, &why)) {
	case KVOR_ERR_ALREADY_RUNNING:
		std::printf("%.*s is running\n", static_cast<int>(name.size()), name.data());
		return 0;
	case KVOR_OK:
		std::printf("%.*s is not running\n", static_cast<int>(name.size()), name.data());
		return 3;
	// By the init-script convention 0 means running, 3 not running and 4 unknown, so the 1 from
	// report is dropped here.
	default:
		report(name, "status", why);
		return 4;
	}
}

int stop(const char *path, std::string_view name)
{
	const char *why = nullptr;
	if (kvor_daemon(path, nullptr, nullptr, nullptr, KVOR_KILL_RUNNING, &why) < 0)
		return report(name, "stop", why);
	std::printf("%.*s stopped\n", static_cast<int>(name.size()), name.data());
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	std::string_view name = argv[0];
	// For "/usr/bin/foo" rfind gives 8, so nine characters go and "foo" stays; without a slash the
	// name stays whole.
	if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
		name.remove_prefix(slash + 1);
	// With no argument argv[1] is null, from which no string_view may be built.
	const std::string_view command = argc > 1 ? argv[1] : "";

	openlog(name.data(), LOG_PID, LOG_DAEMON); // a suffix of argv[0], so terminated
	if (command == "start" && argc == 2)
		return start(argv[0], name, nullptr, nullptr);
	// With the sv suffix == compares text; two plain char pointers would compare addresses.
	if (command == "start" && argc == 6 && argv[2] == "--user"sv && argv[4] == "--group"sv)
		return start(argv[0], name, argv[3], argv[5]);
	if (command == "status" && argc == 2)
		return status(argv[0], name);
	if (command == "stop" && argc == 2)
		return stop(argv[0], name);
	std::fprintf(stderr, "usage: %s start [--user USER --group GROUP] | status | stop\n", argv[0]);
	return 2;
}
