// SPDX-License-Identifier: MIT
#include "frame/frame.h"

namespace {

// Turns a result code into constant text without a search at run time. The rows are checked and
// packed into one character pool while compiling, and a lookup then only checks the range and adds
// an offset. The returned pointers lead into static storage, so callers must not free them.
struct Row {
	int code;
	const char *text;
};

// Each text beside its code, exact to the letter because callers compare
// them; the order of the rows does not matter.
constexpr Row rows[] = {
	{KVOR_ERR_USER_GROUP_PAIR, "User group and user ID were not both specified."},
	{KVOR_ERR_SET_RUID, "Failed to set real uid."},
	{KVOR_ERR_SET_EUID, "Failed to set effective uid."},
	{KVOR_ERR_SET_UID, "Failed to set uid."},
	{KVOR_ERR_INITGROUPS, "Failed to run initgroups()."},
	{KVOR_ERR_SET_GID, "Failed to set gid."},
	{KVOR_ERR_GET_GID, "Failed to get gid."},
	{KVOR_ERR_GET_UID, "Failed to get uid."},
	{KVOR_ERR_SET_UID_GID, "Failed to set uid and gid."},
	{KVOR_ERR_KILL, "Failed to kill running daemon."},
	{KVOR_ERR_CHILD_RESULT, "Could not receive return value from daemon process."},
	{KVOR_ERR_FORK, "The fork operation failed."},
	{KVOR_ERR_PID_NAME, "Missing name for pid-file."},
	{KVOR_ERR_PID_WRITE, "Cannot write to pid-file."},
	{KVOR_ERR_PID_CLOSE, "Failed to close pid-file."},
	{KVOR_ERR_PID_UNLOCK, "Failed to unlock pid-file."},
	{KVOR_ERR_PID_LOCK, "Failed to lock pid-file."},
	{KVOR_ERR_PID_CREATE, "Can't create pid-file."},
	{KVOR_ERR_ALREADY_RUNNING, "Can't start daemon. Already running."},
	{KVOR_ERR_BAD_INPUT, "Bad input."},
	{KVOR_ERR_NOT_INITIALIZED, "Not initialized."},
	{KVOR_ERR_FATAL, "Fatal error."},
	{KVOR_ERR_UNEXPECTED, "Unexpected error."},
	{KVOR_ERR_NO_RETURN_VALUE, "Internal error: return value missing."},
	{KVOR_ERR_OTHER, "Other error."},
};

// The codes run upwards from -999 to -975, which gives 25 slots; code minus first_code is the slot
// index, 0 to 24.
constexpr int first_code = KVOR_ERR_OTHER;
constexpr int last_code = KVOR_ERR_USER_GROUP_PAIR;
constexpr int code_count = last_code - first_code + 1;

// Counts matches instead of stopping at the first, so that a duplicate code shows up as 2.
constexpr int rows_for(int code)
{
	int n = 0;
	for (const Row &row : rows)
		n += row.code == code;
	return n;
}

constexpr bool every_code_once()
{
	for (int code = first_code; code <= last_code; ++code)
		if (rows_for(code) != 1)
			return false;
	// The loop proves one row for each code in range; an equal total then rules out a row whose
	// code lies outside it.
	return sizeof rows / sizeof rows[0] == code_count;
}
static_assert(every_code_once(), "one text for every code from -999 to -975, and none twice");

constexpr const char *row_text(int code)
{
	for (const Row &row : rows)
		if (row.code == code)
			return row.text;
	return "";
}

constexpr unsigned pool_size()
{
	unsigned size = 0;
	// The extra 1 is each text's terminating NUL.
	for (const Row &row : rows)
		size += __builtin_strlen(row.text) + 1;
	return size;
}

// The texts laid end to end in code order, found by offset: no pointer
// table, so no relocation per code at load time, and one address per code
// for good.
struct Pool {
	char chars[pool_size()];
	// Offsets must stay below 65536, as the cast in make_pool() would silently wrap a larger one.
	unsigned short offset[code_count];
};

constexpr Pool make_pool()
{
	Pool pool{};
	unsigned at = 0;
	for (int i = 0; i < code_count; ++i) {
		// Slot 0 (-999, "Other error.") takes 12 characters and a NUL, so slot 1 (-998) starts at
		// 13.
		pool.offset[i] = static_cast<unsigned short>(at);
		for (const char *c = row_text(first_code + i); *c != '\0'; ++c)
			pool.chars[at++] = *c;
		pool.chars[at++] = '\0';
	}
	return pool;
}

constexpr Pool pool = make_pool();

} // namespace

[[gnu::visibility("default")]]
const char *kvor_translated_error(int code)
{
	// Zero lies above last_code, so it must be answered before the range check.
	if (code == KVOR_OK)
		return "No error.";
	if (code < first_code || code > last_code)
		return "<missing explanatory text for this error>";
	return pool.chars + pool.offset[code - first_code];
}
