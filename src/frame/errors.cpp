#include "internal.h"

namespace {

constexpr int first_code = KVOR_ERR_OTHER;
constexpr int last_code = KVOR_ERR_USER_GROUP_PAIR;

// Indexed by code - first_code, from -999 up to -975.
constexpr const char *texts[] = {
	"Other error.",
	"Internal error: return value missing.",
	"Unexpected error.",
	"Fatal error.",
	"Not initialized.",
	"Bad input.",
	"Can't start daemon. Already running.",
	"Can't create pid-file.",
	"Failed to lock pid-file.",
	"Failed to unlock pid-file.",
	"Failed to close pid-file.",
	"Cannot write to pid-file.",
	"Missing name for pid-file.",
	"The fork operation failed.",
	"Could not receive return value from daemon process.",
	"Failed to kill running daemon.",
	"Failed to set uid and gid.",
	"Failed to get uid.",
	"Failed to get gid.",
	"Failed to set gid.",
	"Failed to run initgroups().",
	"Failed to set uid.",
	"Failed to set effective uid.",
	"Failed to set real uid.",
	"User group and user ID were not both specified.",
};
constexpr int code_count = last_code - first_code + 1;
static_assert(sizeof texts / sizeof texts[0] == code_count,
              "one text for every code from -999 to -975");

constexpr unsigned pool_size()
{
	unsigned size = 0;
	for (const char *text : texts)
		size += __builtin_strlen(text) + 1;
	return size;
}

// The texts laid end to end, found by offset: no pointer table, so no
// relocation per code at load time, and one address per code for good.
struct Pool {
	char chars[pool_size()];
	unsigned short offset[code_count];
};

constexpr Pool make_pool()
{
	Pool pool{};
	unsigned at = 0;
	for (int i = 0; i < code_count; ++i) {
		pool.offset[i] = static_cast<unsigned short>(at);
		for (const char *c = texts[i]; *c != '\0'; ++c)
			pool.chars[at++] = *c;
		pool.chars[at++] = '\0';
	}
	return pool;
}

constexpr Pool pool = make_pool();

} // namespace

const char *kvor_translated_error(int code)
{
	if (code == KVOR_OK)
		return "No error.";
	if (code < first_code || code > last_code)
		return "<missing explanatory text for this error>";
	return pool.chars + pool.offset[code - first_code];
}
