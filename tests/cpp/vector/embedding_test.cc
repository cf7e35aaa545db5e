// The content embedding: the worked examples, each region's rule, shape statistics, determinism,
// unit length, and the keyed hash against its authors' reference vectors.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorl/src/primitives/siphash.h"
#include "vector/embedding.h"

namespace vessik {
namespace {

// Components before normalisation: the embedding times the norm it was divided by.
std::vector<float> raw(const Vector& v, const std::vector<float>& expected_raw) {
  float sum = -0.0f;
  for (float x : expected_raw) sum += x * x;
  const float norm = std::sqrt(sum);
  std::vector<float> want;
  for (float x : expected_raw) want.push_back(x / norm);
  return want;
}

TEST(SipHash13, AuthorsReferenceVectors) {
  // Key 00 01 .. 0f, message i = the bytes 00 .. i-1, from the reference implementation run with
  // one compression and three finalization rounds.
  const uint64_t expected[64] = {
      0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL, 0xcf75576088d38328ULL,
      0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL, 0x369095118d299a8eULL, 0x25a48eb36c063de4ULL,
      0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL, 0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL,
      0xd320d86d2a519956ULL, 0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL, 0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL,
      0xc0dc2f46a6cce040ULL, 0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL, 0xf464aeb267349c8cULL,
      0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL, 0xa91dc74e4ade3b35ULL, 0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL,
      0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL, 0x81157b6c16a7b60dULL, 0x4d54b9e57a8ff9bfULL, 0x759f12781f2a753eULL,
      0xcea1a3bebf186b91ULL, 0x2cf508d3ada26206ULL, 0xb6101c2da3c33057ULL, 0xb3f47496ae3a36a1ULL, 0x626b57547b108392ULL,
      0xc1d2363299e41531ULL, 0x667cc1923f1ad944ULL, 0x65704ffec8138825ULL, 0x24f280d1c28949a6ULL, 0xc2ca1cedfaf8876bULL,
      0xc2164bfc9f042196ULL, 0xa16e9c9368b1d623ULL, 0x49fb169c8b5114fdULL, 0x9f3143f8df074c46ULL, 0xc6fdaf2412cc86b3ULL,
      0x7eaf49d10a52098fULL, 0x1cf313559d292f9aULL, 0xc44a30dda2f41f12ULL, 0x36fae98943a71ed0ULL, 0x318fb34c73f0bce6ULL,
      0xa27abf3670a7e980ULL, 0xb4bcc0db243c6d75ULL, 0x23f8d852fdb71513ULL, 0x8f035f4da67d8a08ULL, 0xd89cd0e5b7e8f148ULL,
      0xf6f4e6bcf7a644eeULL, 0xaec59ad80f1837f2ULL, 0xc3b2f6154b6694e0ULL, 0x9d199062b7bbb3a8ULL,
  };
  std::vector<uint8_t> msg;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(quorl::siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, msg.data(), msg.size()), expected[i])
        << "length " << i;
    msg.push_back(static_cast<uint8_t>(i));
  }
}

TEST(Embedding, WorkedExamplesToTheBit) {
  struct Case {
    const char* name;
    Json content;
    std::vector<float> raw;
  };
  std::vector<float> null_raw(128, 0.0f);
  const float n[4] = {110 / 255.0f, 117 / 255.0f, 108 / 255.0f, 108 / 255.0f};
  for (int i = 0; i < 4; ++i) null_raw[i] = static_cast<float>(static_cast<unsigned char>("null"[i])) / 255.0f;
  null_raw[32] = 1.0f / 10.0f;
  for (int i = 0; i < 48; ++i) null_raw[80 + i] = n[i % 4];

  std::vector<float> empty_string_raw(128, 0.0f);
  empty_string_raw[0] = empty_string_raw[1] = 34.0f / 255.0f;
  empty_string_raw[36] = 1.0f / 10.0f;
  for (int i = 0; i < 48; ++i) empty_string_raw[80 + i] = 34.0f / 255.0f;

  const Case cases[] = {{"null", Json(nullptr), null_raw}, {"empty string", Json(""), empty_string_raw}};
  for (const auto& c : cases) {
    Vector v = synthesize_embedding(c.content, 128);
    EXPECT_EQ(v.model, "distinction-synthesis-v1");
    ASSERT_EQ(v.data->size(), 128u);
    EXPECT_EQ(*v.data, raw(v, c.raw)) << c.name;
  }
}

TEST(Embedding, KeyHashRegion) {
  // The first key in byte order lands in component 48: "a" gives 243, "name" 192.
  EXPECT_EQ(quorl::siphash13(0, 0, std::string("a\xFF")) % 256, 243u);
  EXPECT_EQ(quorl::siphash13(0, 0, std::string("name\xFF")) % 256, 192u);
  Json many = Json::object();
  for (int i = 0; i < 40; ++i) many["k" + std::to_string(100 + i)] = i;
  Json first32 = Json::object();
  for (int i = 0; i < 32; ++i) first32["k" + std::to_string(100 + i)] = 0;
  auto keys_of = [](const Json& j) {
    Vector v = synthesize_embedding(j);
    return std::vector<float>(v.data->begin() + 48, v.data->begin() + 80);
  };
  // Only the 32 smallest keys are hashed; no component of the region is zero here.
  auto region = keys_of(many);
  for (float x : region) EXPECT_GT(x, 0.0f);
  // Same keys in the region (scaled by different norms), so the ratios between components agree.
  auto other = keys_of(first32);
  for (int i = 1; i < 32; ++i) EXPECT_NEAR(region[i] / region[0], other[i] / other[0], 1e-5) << i;
  // Not an object: the region stays zero.
  for (float x : keys_of(Json::array({1, 2}))) EXPECT_EQ(x, 0.0f);
}

TEST(Embedding, ShapeStatistics) {
  struct Case {
    const char* name;
    Json value;
    std::array<float, 16> expected;
  };
  std::array<float, 16> nested{};
  nested[8] = 3;  // objects at depth 0, 1 and 2
  nested[9] = 1.0f / 10.0f + 1.0f / 10.0f + 0.0f / 10.0f;
  nested[10] = 0.0f / 5.0f + 1.0f / 5.0f + 2.0f / 5.0f;
  std::array<float, 16> numbers{};
  numbers[6] = 1;
  numbers[7] = 4.0f / 10.0f;
  numbers[2] = 2;  // -1 and 9223372036854775807
  numbers[3] = 2;  // 9223372036854775808 and 1.0
  std::array<float, 16> strings{};
  strings[6] = 1;
  strings[7] = 3.0f / 10.0f;
  strings[4] = 3;
  strings[5] = 0.0f / 100.0f + 3.0f / 100.0f + 4.0f / 100.0f;  // "", "abc", "\xC3\xA9\xC3\xA9" in bytes
  strings[0] = 0;
  const Case cases[] = {
      {"nested objects", Json::parse(R"({"a":{"b":{}}})"), nested},
      {"number kinds",
       Json::array(
           {Json(-1), Json(uint64_t{9223372036854775807ULL}), Json(uint64_t{9223372036854775808ULL}), Json(1.0)}),
       numbers},
      {"string lengths in bytes", Json::array({"", "abc", "\xC3\xA9\xC3\xA9"}), strings},
  };
  for (const auto& c : cases) {
    std::array<float, 16> s{};
    structure_features(c.value, 0, s);
    EXPECT_EQ(s, c.expected) << c.name;
  }
  // Statistic components saturate at 1.
  Vector v = synthesize_embedding(Json::array(
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
  // Component 32 held min(12 / 10, 1) = 1 and component 38 (one array) 0.1 before normalising.
  EXPECT_NEAR((*v.data)[32] / (*v.data)[38], 10.0f, 1e-4);
}

TEST(Embedding, DeterministicUnitLengthAndBoundedRegions) {
  Json a = Json::parse(R"({"b":[1,2,3],"a":"x"})");
  Json b = Json::parse(R"({"a":"x","b":[1,2,3]})");
  EXPECT_EQ(*synthesize_embedding(a).data, *synthesize_embedding(b).data);
  for (const Json& j : {a, Json(nullptr), Json(std::string(500, 'z')), Json::parse(R"([[[[[[{"deep":true}]]]]]])")}) {
    Vector v = synthesize_embedding(j);
    float sum = -0.0f;
    for (float x : *v.data) sum += x * x;
    EXPECT_NEAR(std::sqrt(sum), 1.0f, 1e-5);
  }
  // Bytes past index 63 leave the byte fold alone, bytes past 47 the cyclic region.
  Json long_a = Json(std::string(70, 'a'));
  Json long_b = Json(std::string(63, 'a') + std::string(7, 'b'));
  auto va = synthesize_embedding(long_a), vb = synthesize_embedding(long_b);
  // Same length, so every statistic agrees; the texts differ only from byte 64 on.
  EXPECT_EQ(*va.data, *vb.data);
}

TEST(Embedding, DeepNestingIsSafe) {
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  std::array<float, 16> s{};
  structure_features(deep, 0, s);
  EXPECT_EQ(s[6], 100001.0f);
  // nlohmann's own destructor recurses; take the chain apart from the bottom.
  while (!deep.empty()) {
    Json inner = std::move(deep[0]);
    deep = std::move(inner);
  }
}

}  // namespace
}  // namespace vessik
