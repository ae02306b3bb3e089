// SPDX-License-Identifier: MIT
#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kvor.h"

namespace {

// Pins the wording that kvor_translated_error gives for each result code. One test walks the table
// of codes and expected texts, checking the content, the pointer and errno for each row; the other
// feeds codes absent from the table and expects one shared fallback text.
struct CodeText {
	int code;
	const char *text;
};

// Failure codes run without a gap from -999 to -975, written as plain numbers so the test does not
// follow a renumbered constant.
constexpr CodeText table[] = {
	{KVOR_OK, "No error."},
	{-975, "User group and user ID were not both specified."},
	{-976, "Failed to set real uid."},
	{-977, "Failed to set effective uid."},
	{-978, "Failed to set uid."},
	{-979, "Failed to run initgroups()."},
	{-980, "Failed to set gid."},
	{-981, "Failed to get gid."},
	{-982, "Failed to get uid."},
	{-983, "Failed to set uid and gid."},
	{-984, "Failed to kill running daemon."},
	{-985, "Could not receive return value from daemon process."},
	{-986, "The fork operation failed."},
	{-987, "Missing name for pid-file."},
	{-988, "Cannot write to pid-file."},
	{-989, "Failed to close pid-file."},
	{-990, "Failed to unlock pid-file."},
	{-991, "Failed to lock pid-file."},
	{-992, "Can't create pid-file."},
	{-993, "Can't start daemon. Already running."},
	{-994, "Bad input."},
	{-995, "Not initialized."},
	{-996, "Fatal error."},
	{-997, "Unexpected error."},
	{-998, "Internal error: return value missing."},
	{-999, "Other error."},
};

constexpr const char *missing = "<missing explanatory text for this error>";

TEST(TranslatedError, EveryCodeHasItsOwnStableText)
{
	std::set<std::string> seen;
	for (const CodeText &row : table) {
		// A marker value: if either lookup below wrote errno, the later comparison would fail.
		errno = 1234;
		const char *text = kvor_translated_error(row.code);
		EXPECT_STREQ(text, row.text) << "code " << row.code;
		// Compares addresses, not characters, so a text rebuilt elsewhere on the second call
		// fails.
		EXPECT_EQ(text, kvor_translated_error(row.code)) << "same pointer for " << row.code;
		EXPECT_EQ(errno, 1234) << "code " << row.code;
		// The set holds std::string copies, so two codes sharing equal wording fail even at
		// different addresses.
		EXPECT_TRUE(seen.insert(text).second) << "text of " << row.code << " is not distinct";
	}
}

TEST(TranslatedError, ValuesOutsideTheTableHaveTheMissingText)
{
	// -974 and -1000 sit just past either end of the table, and 975 is a listed code with its sign
	// lost.
	for (int code : {-974, -1000, -1, 1, -500, 975, INT_MIN, INT_MAX}) {
		const char *text = kvor_translated_error(code);
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, missing) << "code " << code;
	}
}

} // namespace
