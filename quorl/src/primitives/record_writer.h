// Writes records as compact JSON straight into a caller's buffer: members in the order the caller
// gives them (declaration order), strings escaped and free JSON values written exactly as the
// canonical writer does. Never fails; the caller keeps objects and arrays balanced.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/timestamp.h"

namespace quorl {

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The name of the next member of the open object; its value follows.
  void field(std::string_view name);

  void string(std::string_view s);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // non-finite as null
  void boolean(bool v);
  void null();
  void timestamp(const Timestamp& t);  // RFC 3339, "Z"
  void json(const Json& v);            // canonical text
  // Text that is already one complete JSON value.
  void raw(std::string_view json_text);

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();

  std::string& out_;
  size_t depth_ = 0;  // open containers
};

}  // namespace quorl
