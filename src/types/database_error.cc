#include "types/database_error.h"

namespace vessik {

std::string DatabaseError::display() const {
  switch (kind_) {
    case Kind::kKeyNotFound:
      return "Key '" + key_ + "' not found in namespace '" + ns_ + "'";
    case Kind::kNoValueAtTimestamp:
      return "No value for key '" + key_ + "' in namespace '" + ns_ + "' at timestamp " + std::to_string(timestamp_);
    case Kind::kSerializationFailed:
      return "Serialization error: " + key_;
    case Kind::kInvalidData:
      return "Invalid data: " + key_;
    case Kind::kEngineFailure:
      return "Engine error: " + key_;
    case Kind::kStorageFailure:
      return "Storage error: " + key_;
    case Kind::kTimeFailure:
      return "Time error: " + key_;
  }
  return {};
}

}  // namespace vessik
