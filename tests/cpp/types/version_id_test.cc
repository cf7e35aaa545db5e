#include "types/version_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessik {
namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every text must come back byte for byte, whichever form holds it, and ids of different texts
// must differ: a near-miss of a binary form that were taken as binary would come back changed.
TEST(VersionId, EveryTextComesBackAsItWentIn) {
  const std::vector<std::string> texts = {
      kDigest,                           // a distinction
      kDigest + "_1765500000123456789",  // a write id
      kDigest + "_0",
      kDigest + "_-500000000",            // before 1970
      kDigest + "_-9223372036854775808",  // the earliest count
      "merge_" + kDigest + "_42",
      // near misses, kept as text
      "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef",  // upper case
      kDigest.substr(1),                                                   // 63 digits
      kDigest + "_",
      kDigest + "_007",  // leading zeros
      kDigest + "_-0",
      kDigest + "_+5",
      kDigest + "_9223372036854775808",  // past int64
      kDigest + "_12x",
      "merge_" + kDigest,  // merge without a count
      "Merge_" + kDigest + "_1",
      "tombstone_FullKey { namespace: \"ns\", key: \"k\" }_1765500000123456789",  // on the heap
      "",
      "tombstone",
      "ns:key",
      std::string(40, 'x'),  // the longest held in place
      std::string(41, 'x'),  // the shortest on the heap
      std::string("a\0b", 3),
  };
  std::vector<VersionId> ids;
  for (const auto& t : texts) {
    ids.emplace_back(t);
    EXPECT_EQ(ids.back().text(), t);
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_FALSE(ids[i].is_absent());
    for (size_t j = 0; j < ids.size(); ++j) {
      EXPECT_EQ(ids[i] == ids[j], i == j) << texts[i] << " vs " << texts[j];
    }
    const VersionId again(texts[i]);
    EXPECT_TRUE(again == ids[i]);
    EXPECT_EQ(again.hash(), ids[i].hash());
  }
  EXPECT_FALSE(VersionId::absent() == VersionId(""));
  EXPECT_TRUE(VersionId::absent() == VersionId::absent());
  EXPECT_EQ(VersionId::absent().text(), "");
}

TEST(VersionId, CopiesAndMovesKeepTheTextAndLeaveTheSourceUsable) {
  for (const std::string& t : {kDigest + "_7", std::string("short"), std::string(100, 'h')}) {
    VersionId a(t);
    VersionId b = a;  // copy
    VersionId c = std::move(a);
    EXPECT_EQ(b.text(), t);
    EXPECT_EQ(c.text(), t);
    a = c;  // assignment into a moved-from id
    EXPECT_EQ(a.text(), t);
    b = std::move(c);
    EXPECT_EQ(b.text(), t);
    b = b;  // self-assignment keeps the text
    EXPECT_EQ(b.text(), t);
    c = VersionId(std::string(60, 'z'));
    EXPECT_EQ(c.text(), std::string(60, 'z'));
  }
}

}  // namespace
}  // namespace vessik
