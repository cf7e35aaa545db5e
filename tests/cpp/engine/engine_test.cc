#include "quorl/src/engine/engine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quorl {
namespace {

const std::string kZeroOne = "ef134f2a180ba05de91ab32d2976f51de13b68d823ea784171b1b0dafee67be4";

// The fold as plain syntheses through the public interface: the reference for the fast path.
Distinction naive_fold(Engine& e, Distinction acc, std::string_view bytes) {
  for (unsigned char b : bytes) acc = e.synthesize(acc, byte_distinction(b));
  return acc;
}

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// Runs first in its own process under ctest: building the byte table must not touch other engines.
TEST(Engine, ByteTableBuildLeavesExistingEnginesAlone) {
  Engine e;
  (void)byte_distinction(200);
  EXPECT_EQ(e.distinction_count(), 2u);
  EXPECT_EQ(e.relationship_count(), 1u);
}

TEST(Engine, ByteDistinctions) {
  struct Case {
    uint8_t byte;
    std::string id;
  };
  const Case cases[] = {
      {0, "0"},
      {1, kZeroOne},
      {2, "6bab8d5b7c6f7ed1acd59161a1c7e7aab56f54e3abb072b30dbd5587afefd01e"},
      {255, "dbf0ce9c693a7b09c9db52ec23e455f06fc742cc55f13ea9645f665da7c05c84"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_distinction(c.byte).id, c.id) << int(c.byte);
  for (int b = 1; b < 256; ++b) {
    const std::string& id = byte_distinction(static_cast<uint8_t>(b)).id;
    EXPECT_EQ(id.size(), 64u) << b;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
  }
}

TEST(Engine, SynthesisAndCounts) {
  Engine e;
  EXPECT_EQ(e.zero().id, "0");
  EXPECT_EQ(e.one().id, "1");
  EXPECT_EQ(e.distinction_count(), 2u);
  EXPECT_EQ(e.relationship_count(), 1u);

  // Equal inputs return the input and record nothing.
  for (const Distinction& d : {e.zero(), e.one(), Distinction{kZeroOne}}) {
    EXPECT_EQ(e.synthesize(d, d), d);
    EXPECT_EQ(e.distinction_count(), 2u);
  }

  Distinction zo = e.synthesize(e.zero(), e.one());
  EXPECT_EQ(zo.id, kZeroOne);
  EXPECT_EQ(e.synthesize(e.one(), e.zero()), zo);
  EXPECT_EQ(e.distinction_count(), 3u);
  EXPECT_EQ(e.relationship_count(), 3u);

  // A new result adds one distinction and two pairs; repeating it, in either order, adds nothing.
  Distinction x = e.synthesize(zo, e.one());
  EXPECT_EQ(e.distinction_count(), 4u);
  EXPECT_EQ(e.relationship_count(), 5u);
  EXPECT_EQ(e.synthesize(e.one(), zo), x);
  EXPECT_EQ(e.distinction_count(), 4u);
  EXPECT_EQ(e.relationship_count(), 5u);
}

TEST(Engine, FoldEdges) {
  Engine e;
  EXPECT_EQ(e.fold_bytes(e.one(), std::string_view()), e.one());
  EXPECT_EQ(e.bytes_to_distinction(std::string_view("\0\0", 2)), e.zero());
  EXPECT_EQ(e.distinction_count(), 2u);
  // From "0", bytes 0 then 1 hash "0:" + id(1), which is how byte 2's own id was built.
  EXPECT_EQ(e.bytes_to_distinction(std::string_view("\0\x01", 2)), byte_distinction(2));
}

TEST(Engine, NullValue) {
  Engine e;
  EXPECT_EQ(e.value_to_distinction(Json()).id, "f15e009f14891c71e71f6de3c1d7376b95a230e7ba28c9d6ede3e8d2d674caf7");
  EXPECT_EQ(e.distinction_count(), 6u);
  EXPECT_EQ(e.relationship_count(), 9u);
}

// A value's distinction is the fold of its canonical text from "0".
TEST(Engine, ValueFoldsItsCanonicalText) {
  struct Case {
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {Json("a/b"), R"("a/b")"},
      {Json("a\tb"), R"("a\tb")"},
      {Json::parse(R"({"b":1,"a":true})"), R"({"a":true,"b":1})"},
      {Json(1e16), "1e+16"},
      {Json(-0.0), "-0.0"},
      {Json::array({uint64_t{1}, nullptr}), "[1,null]"},
  };
  Engine quiet(Engine::Mode::kNonRecording);
  for (const auto& c : cases) {
    EXPECT_EQ(quiet.value_to_distinction(c.value), quiet.bytes_to_distinction(c.text)) << c.text;
  }
}

// The fast fold (midstates, fixed-size ids) must agree with plain syntheses, in ids and in what a
// recording engine keeps; a non-recording engine gives the same ids and keeps nothing.
TEST(Engine, FastFoldMatchesSyntheses) {
  std::mt19937 rng(7);
  Engine fast, slow, quiet(Engine::Mode::kNonRecording);
  const Distinction odd_start{"not-canonical"};
  for (int round = 0; round < 40; ++round) {
    std::string bytes = random_bytes(rng, rng() % 80);
    if (round % 5 == 0) bytes.insert(0, std::string(3, '\0'));
    for (const Distinction& start : {fast.zero(), fast.one(), Distinction{kZeroOne}, odd_start}) {
      Distinction want = naive_fold(slow, start, bytes);
      EXPECT_EQ(fast.fold_bytes(start, bytes), want);
      EXPECT_EQ(quiet.fold_bytes(start, bytes), want);
    }
  }
  EXPECT_EQ(fast.distinction_count(), slow.distinction_count());
  EXPECT_EQ(fast.relationship_count(), slow.relationship_count());
  EXPECT_GT(fast.distinction_count(), 1000u);
  EXPECT_FALSE(quiet.recording());
  EXPECT_EQ(quiet.distinction_count(), 2u);
  EXPECT_EQ(quiet.relationship_count(), 1u);
}

// Threads fold overlapping byte strings into one engine: the engine ends exactly as after the
// same folds done one after another.
TEST(Engine, ConcurrentFoldsRecordEachDistinctionOnce) {
  std::mt19937 rng(11);
  std::vector<std::string> inputs;
  for (int i = 0; i < 16; ++i) inputs.push_back(random_bytes(rng, 200));
  Engine serial, shared;
  std::vector<Distinction> want;
  for (const auto& in : inputs) want.push_back(serial.bytes_to_distinction(in));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < inputs.size(); ++i) {
        size_t k = (i + t) % inputs.size();
        if (shared.bytes_to_distinction(inputs[k]) != want[k]) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int m : mismatches) EXPECT_EQ(m, 0);
  EXPECT_EQ(shared.distinction_count(), serial.distinction_count());
  EXPECT_EQ(shared.relationship_count(), serial.relationship_count());
}

}  // namespace
}  // namespace quorl
