// Record writer. Whether a comma is owed is read off the last byte written: inside an open
// container, a value that follows "[", "{" or a member's ":" owes none, any other value owes one
// (a complete JSON value never ends in one of those three bytes). So the writer keeps no stack.
#include "quorl/src/primitives/record_writer.h"

#include <cassert>

#include "quorl/src/primitives/canonical_json.h"

namespace quorl {

void RecordWriter::before_value() {
  if (depth_ == 0) return;
  const char last = out_.back();
  if (last != '[' && last != '{' && last != ':') out_ += ',';
}

void RecordWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
}

void RecordWriter::close(char bracket) {
  assert(depth_ > 0);
  --depth_;
  out_ += bracket;
}

void RecordWriter::field(std::string_view name) {
  assert(depth_ > 0);
  if (out_.back() != '{') out_ += ',';
  write_json_string(name, out_);
  out_ += ':';
}
void RecordWriter::string(std::string_view s) {
  before_value();
  write_json_string(s, out_);
}

void RecordWriter::u64(uint64_t v) {
  before_value();
  write_json_u64(v, out_);
}

void RecordWriter::i64(int64_t v) {
  before_value();
  write_json_i64(v, out_);
}

void RecordWriter::f64(double v) {
  before_value();
  write_json_float(v, out_);
}

void RecordWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void RecordWriter::null() {
  before_value();
  out_ += "null";
}

void RecordWriter::timestamp(const Timestamp& t) { string(t.to_rfc3339_z()); }

void RecordWriter::json(const Json& v) {
  before_value();
  write_canonical_json(v, out_);
}

void RecordWriter::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
}

}  // namespace quorl
