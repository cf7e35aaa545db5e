#include "types/database_error.h"

#include <gtest/gtest.h>

namespace vessik {
namespace {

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

}  // namespace
}  // namespace vessik
