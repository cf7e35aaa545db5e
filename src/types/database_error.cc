/*
 * Turns a DatabaseError into its message text. Key kinds quote the namespace and the key after
 * clip_for_message, so a long name costs at most 256 bytes and a length suffix. Text kinds put
 * their payload after a fixed prefix, unclipped.
 */
#include "types/database_error.h"

namespace vessik {

std::string clip_for_message(std::string_view name) {
  if (name.size() <= kMaxNameInMessage) return std::string(name);
  // Moves back past UTF-8 continuation bytes: with 300 bytes and a continuation byte at 256, the
  // cut comes before that character, followed by "...[300 bytes]".
  size_t cut = kMaxNameInMessage;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...[" + std::to_string(name.size()) + " bytes]";
}

std::string DatabaseError::display() const {
  switch (kind_) {
    case Kind::kKeyNotFound:
      return "Key '" + clip_for_message(key_) + "' not found in namespace '" + clip_for_message(ns_) + "'";
    case Kind::kNoValueAtTimestamp:
      return "No value for key '" + clip_for_message(key_) + "' in namespace '" + clip_for_message(ns_) +
             "' at timestamp " + std::to_string(timestamp_);
    case Kind::kSerializationFailed: return "Serialization error: " + key_;
    case Kind::kInvalidData: return "Invalid data: " + key_;
    case Kind::kEngineFailure: return "Engine error: " + key_;
    case Kind::kStorageFailure: return "Storage error: " + key_;
    case Kind::kTimeFailure: return "Time error: " + key_;
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}

}  // namespace vessik
