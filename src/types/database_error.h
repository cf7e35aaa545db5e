// DatabaseError: the one error type of the store and the database core, seven kinds, each
// rendering to exactly one message text (the text a Python caller reads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "quorl/src/primitives/result.h"

namespace vessik {

class DatabaseError {
 public:
  enum class Kind : uint8_t {
    kKeyNotFound = 0,
    kNoValueAtTimestamp = 1,
    kSerializationFailed = 2,
    kInvalidData = 3,
    kEngineFailure = 4,
    kStorageFailure = 5,
    kTimeFailure = 6,
  };

  static DatabaseError key_not_found(std::string ns, std::string key) {
    return DatabaseError(Kind::kKeyNotFound, std::move(ns), std::move(key), 0);
  }
  static DatabaseError no_value_at_timestamp(std::string ns, std::string key, int64_t unix_seconds) {
    return DatabaseError(Kind::kNoValueAtTimestamp, std::move(ns), std::move(key), unix_seconds);
  }
  // `text` is the JSON reader's or writer's own message, position suffix included.
  static DatabaseError serialization(std::string text) {
    return text_kind(Kind::kSerializationFailed, std::move(text));
  }
  static DatabaseError invalid_data(std::string text) { return text_kind(Kind::kInvalidData, std::move(text)); }
  static DatabaseError engine(std::string text) { return text_kind(Kind::kEngineFailure, std::move(text)); }
  static DatabaseError storage(std::string text) { return text_kind(Kind::kStorageFailure, std::move(text)); }
  static DatabaseError time(std::string text) { return text_kind(Kind::kTimeFailure, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& ns() const { return ns_; }     // key kinds only
  const std::string& key() const { return key_; }   // key kinds only
  int64_t timestamp() const { return timestamp_; }  // kNoValueAtTimestamp only
  const std::string& text() const { return key_; }  // text kinds: the payload text

  // The message text: "Key 'k' not found in namespace 'ns'", "Storage error: ...", ...
  std::string display() const;

 private:
  DatabaseError(Kind kind, std::string ns, std::string key, int64_t ts)
      : kind_(kind), ns_(std::move(ns)), key_(std::move(key)), timestamp_(ts) {}
  static DatabaseError text_kind(Kind kind, std::string text) {
    return DatabaseError(kind, std::string(), std::move(text), 0);
  }

  Kind kind_;
  std::string ns_;
  std::string key_;  // the key, or the payload text of the text kinds
  int64_t timestamp_;
};

// A caller's name (key, namespace, view or identity id) as it appears inside a message: whole when
// short, else its first bytes (cut on a character boundary) and its full length, so an error about
// a 10 MB key is not itself 10 MB.
inline constexpr size_t kMaxNameInMessage = 256;
std::string clip_for_message(std::string_view name);

template <class T>
using Result = quorl::Result<T, DatabaseError>;
using quorl::make_unexpected;
using quorl::Unit;

inline quorl::Unexpected<DatabaseError> fail(DatabaseError e) { return {std::move(e)}; }

}  // namespace vessik
