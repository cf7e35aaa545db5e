// Hex, base-58, SipHash-1-3 and the LRU list against known vectors and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorl/src/primitives/base58.h"
#include "quorl/src/primitives/hex.h"
#include "quorl/src/primitives/lru.h"
#include "quorl/src/primitives/siphash.h"

namespace quorl {
namespace {

// Dereferences the decode result directly, so it is only for the valid hex written in these
// tables.
std::vector<uint8_t> bytes_of(std::string_view hex) { return *hex_decode(hex); }

// Decoding rejects odd lengths, non-hex characters, leading spaces and a "0x" prefix, but takes
// either case. `is_lower_hex` rejects upper case and any other character.
TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hex_encode(std::string_view()), "");
  EXPECT_EQ(bytes_of("0001ABff"), (std::vector<uint8_t>{0x00, 0x01, 0xab, 0xff}));
  for (std::string_view bad : {"0", "abc", "0g", "zz", " 0", "0x00"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
  EXPECT_TRUE(is_lower_hex("0123456789abcdef"));
  EXPECT_FALSE(is_lower_hex("ABCD"));
  EXPECT_FALSE(is_lower_hex("ab/c"));
}

// Each leading zero byte becomes a '1', so ten zero bytes give ten '1's, and empty input gives
// empty text.
TEST(Base58, EncodesKnownVectors) {
  struct Case {
    const char* hex;
    const char* text;
  };
  const Case cases[] = {
      {"", ""},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"636363", "aPEr"},
      {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"516b6fcd0f", "ABnLTmg"},
      {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
      {"572e4794", "3EFU7m"},
      {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
      {"10c8511e", "Rt5zm"},
      {"00000000000000000000", "1111111111"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(bytes_of(c.hex)), c.text) << c.hex;
  }
}

// The message lengths are 0, 1, 2, 7, 8, 9, 16, 17, 33 and 64, covering each tail length class
// around the 8-byte block and several whole blocks.
TEST(SipHash13, MatchesReferenceVectors) {
  // Expected values come from an independent SipHash-1-3 (a hash-seeded interpreter whose
  // seed-derived key is the one shown), over every tail length class around the 8-byte block.
  struct Case {
    uint64_t k0, k1;
    const char* msg_hex;
    uint64_t expected;
  };
  const Case cases[] = {
      // The reference key 00..0f over the empty message.
      {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "", 0xabac0158050fc4dcULL},
      {0, 0, "00", 0x68a914128e01e473ULL},
      {0, 0, "0001", 0x010bac45c41e3669ULL},
      {0, 0, "00010203040506", 0x2f098ab0c751325aULL},
      {0, 0, "0001020304050607", 0xead411e67ebe2eeaULL},
      {0, 0, "000102030405060708", 0x75927f9d95124362ULL},
      {0, 0, "000102030405060708090a0b0c0d0e0f", 0x8972188433a5c5b7ULL},
      {0, 0, "68656c6c6f", 0xe2e77b41cb4e1f9eULL},
      {0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL, "00", 0xecd3e5afcecda4b9ULL},
      {0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL, "0001020304050607", 0xc0b5739e7e28dd01ULL},
      {0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL, "000102030405060708090a0b0c0d0e0f10", 0x9f5bb4237f61907fULL},
      {0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL,
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f",
       0x7e644b6edc375dc8ULL},
      {0xdc504fd368cd90afULL, 0xb920bb9ffe99e9c1ULL,
       "616263616263616263616263616263616263616263616263616263616263616263", 0x1671f3e1b1acb15cULL},
  };
  for (const auto& c : cases) {
    auto msg = bytes_of(c.msg_hex);
    EXPECT_EQ(siphash13(c.k0, c.k1, msg.data(), msg.size()), c.expected) << c.msg_hex;
  }
}

// The 16 key bytes are read as two little-endian words: bytes 00..07 give k0 = 0x0706050403020100.
TEST(SipHash13, BytesKeyIsLittleEndianWords) {
  uint8_t key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(siphash13_bytes_key(key, "abc", 3), siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "abc", 3));
  // A change in k1 alone must change the hash.
  EXPECT_NE(siphash13(0, 0, "abc"), siphash13(0, 1, "abc"));
}

// `touch` returns true only when it inserts a new item; touching an existing one moves it to most
// recent. `evict` removes the oldest item, and returns nothing when the list is empty.
TEST(LruList, TouchReordersAndEvictTakesTheOldest) {
  LruList<std::string> lru;
  EXPECT_FALSE(lru.evict().has_value());
  EXPECT_TRUE(lru.touch("a"));
  EXPECT_TRUE(lru.touch("b"));
  EXPECT_TRUE(lru.touch("c"));
  EXPECT_FALSE(lru.touch("a"));  // a is now the most recent
  EXPECT_EQ(*lru.oldest(), "b");
  // `erase` reports whether the item was present, so erasing it again returns false.
  EXPECT_TRUE(lru.erase("b"));
  EXPECT_FALSE(lru.erase("b"));
  EXPECT_EQ(lru.size(), 2u);
  EXPECT_EQ(lru.evict(), "c");
  EXPECT_EQ(lru.evict(), "a");
  EXPECT_TRUE(lru.empty());
  EXPECT_FALSE(lru.contains("a"));
}

}  // namespace
}  // namespace quorl
