/*
 * Checks the text that `display()` gives for each `DatabaseError` factory, and how
 * `clip_for_message` shortens overlong namespace and key names before they are put into a message.
 * Each case is an exact string, so any change to wording, quoting or the clip suffix shows up
 * here.
 */
#include "types/database_error.h"

#include <gtest/gtest.h>

namespace vessik {
namespace {

// Names are wrapped in single quotes with no escaping, so a quote inside a name prints as is. A
// negative timestamp prints with its minus sign.
TEST(DatabaseError, DisplayTexts) {
  struct Case {
    DatabaseError error;
    std::string expected;
  };
  const Case cases[] = {
      {DatabaseError::key_not_found("users", "alice"), "Key 'alice' not found in namespace 'users'"},
      {DatabaseError::key_not_found("n", "it's"), "Key 'it's' not found in namespace 'n'"},
      {DatabaseError::no_value_at_timestamp("users", "alice", 1704067200),
       "No value for key 'alice' in namespace 'users' at timestamp 1704067200"},
      {DatabaseError::no_value_at_timestamp("users", "alice", -1),
       "No value for key 'alice' in namespace 'users' at timestamp -1"},
      {DatabaseError::serialization("expected value at line 1 column 1"),
       "Serialization error: expected value at line 1 column 1"},
      {DatabaseError::invalid_data("x"), "Invalid data: x"},
      {DatabaseError::engine("x"), "Engine error: x"},
      {DatabaseError::storage("x"), "Storage error: x"},
      {DatabaseError::time("x"), "Time error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

TEST(DatabaseError, LongNamesAreCutInMessages) {
  // A name exactly at the limit passes through unchanged; clipping starts only past it.
  const std::string at_limit(kMaxNameInMessage, 'k');
  EXPECT_EQ(clip_for_message(at_limit), at_limit);
  // 10 << 20 is 10485760. The text keeps the first `kMaxNameInMessage` bytes and then appends
  // "...[N bytes]", where N is the length of the whole original name, not the number of bytes cut.
  EXPECT_EQ(clip_for_message(std::string(10 << 20, 'k')), at_limit + "...[10485760 bytes]");
  // A three-byte character straddles the limit: the cut falls before it, never inside it.
  std::string euros;
  while (euros.size() < kMaxNameInMessage + 3) euros += "\u20ac";
  const std::string cut = clip_for_message(euros);
  // The kept prefix is rounded down to whole three-byte characters. With a limit of 100, for
  // example, the cut would keep 99 bytes (33 euro signs), not 100.
  EXPECT_EQ(cut.substr(0, cut.find("...")), euros.substr(0, kMaxNameInMessage / 3 * 3));
  // Namespace and key are clipped separately, each with its own suffix; 1 << 20 is 1048576.
  const std::string shown =
      DatabaseError::key_not_found(std::string(1 << 20, 'n'), std::string(1 << 20, 'k')).display();
  EXPECT_EQ(shown, "Key '" + at_limit + "...[1048576 bytes]' not found in namespace '" +
                       std::string(kMaxNameInMessage, 'n') + "...[1048576 bytes]'");
}

}  // namespace
}  // namespace vessik
