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
static_assert(sizeof texts / sizeof texts[0] == last_code - first_code + 1,
              "one text for every code from -999 to -975");

} // namespace

const char *kvor_translated_error(int code)
{
	if (code == KVOR_OK)
		return "No error.";
	if (code < first_code || code > last_code)
		return "<missing explanatory text for this error>";
	return texts[code - first_code];
}
