// The walk a take uses to find a peer's value large without writing its text: its answer is the
// text's length against the bound (exact for values without escapes, multi-digit numbers or empty
// containers), and it holds one place per level of nesting, never one per member. What it holds is
// read from the largest allocation the walking thread makes: this test's own operator new notes
// it, which is why the walk has an executable of its own.
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "core/database_replicas.h"

namespace {

thread_local bool noting = false;
thread_local size_t largest = 0;

}  // namespace

void* operator new(size_t n) {
  if (noting && n > largest) largest = n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace vessik {
namespace {

// The largest allocation the walk made, and its answer.
std::pair<size_t, bool> walked(const Json& value, size_t bytes) {
  largest = 0;
  noting = true;
  const bool large = DatabaseReplicas::text_at_least(value, bytes);
  noting = false;
  return {largest, large};
}

Json nested(int depth) {
  Json v = Json::array({0, "leaf"});
  for (int i = 0; i < depth; ++i) v = Json::object({{"k" + std::to_string(i % 10), std::move(v)}, {"n", 0}});
  return v;
}

TEST(TextWalk, AnswersByTheTextsLengthAndHoldsOnlyItsDepth) {
  constexpr size_t kMembers = 1'000'000;
  Json members = Json::object();
  for (size_t i = 0; i < 1000; ++i) members["member" + std::to_string(i)] = Json::array({0, 0, "x"});
  struct Case {
    const char* name;
    Json value;
  };
  const Case cases[] = {
      {"an array of a million zeros", Json(Json::array_t(kMembers, Json(0)))},
      {"an array of a million small arrays", Json(Json::array_t(kMembers / 4, Json::array({0, Json::array({"y"})})))},
      {"an object of many members", members},
      {"a long string", Json(std::string(kMembers, 'x'))},
      {"nesting a hundred deep", nested(100)},
      {"a lone number", Json(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t text = quorl::Engine::value_text(c.value).size();
    for (const auto& [bytes, large] : {std::pair{text, true}, std::pair{text + 1, false}, std::pair{text / 2, true}}) {
      SCOPED_TRACE(bytes);
      const auto [held, answer] = walked(c.value, bytes);
      EXPECT_EQ(answer, large);
      // A place per level is a few dozen bytes: 128 levels stay far below this, a million members
      // (a pointer each) far above.
      EXPECT_LT(held, 16u << 10);
    }
  }
}

}  // namespace
}  // namespace vessik
