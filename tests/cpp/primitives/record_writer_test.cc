/*
 * Checks that RecordWriter appends compact JSON text to a string the caller owns. Object fields
 * come out in the order they were written, while a value passed through json() is written in
 * canonical form. The finished text must also parse back.
 */
#include "quorl/src/primitives/record_writer.h"

#include <gtest/gtest.h>

#include "quorl/src/primitives/json_reader.h"

namespace quorl {
namespace {

TEST(RecordWriter, FieldsInGivenOrderWithCanonicalValues) {
  std::string out;
  RecordWriter w(out);
  w.begin_object();
  w.field("version");
  w.u64(1);
  w.field("op");
  w.string("put \"q\"\n");
  w.field("prev_hash");
  w.null();
  w.field("timestamp");
  w.timestamp({1714566645, 120'000'000});
  w.field("value");
  w.json(Json::parse(R"({"z":1.0,"a":[-1,true]})"));
  w.field("list");
  w.begin_array();
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.i64(-3);
  w.f64(1e16);
  w.boolean(false);
  w.raw("[1]");
  w.end_array();
  w.field("empty");
  w.begin_object();
  w.end_object();
  w.end_object();
  // The outer fields keep call order, but the nested value's keys come out sorted ("a" before "z")
  // with 1.0 kept as written. The timestamp's 120'000'000 nanoseconds shrink to ".120", 1e16
  // becomes 1e+16, and raw text is copied unchanged.
  EXPECT_EQ(out, R"({"version":1,"op":"put \"q\"\n","prev_hash":null,"timestamp":"2024-05-01T12:30:45.120Z",)"
                 R"("value":{"a":[-1,true],"z":1.0},"list":[[],{},-3,1e+16,false,[1]],"empty":{}})");
  EXPECT_TRUE(parse_json(out).ok());
}

TEST(RecordWriter, AppendsToExistingText) {
  std::string out = "prefix:";
  // The writer appends rather than clearing, so whatever the string already holds stays in front
  // of the new value.
  RecordWriter w(out);
  w.string("a");
  EXPECT_EQ(out, "prefix:\"a\"");
}

}  // namespace
}  // namespace quorl
