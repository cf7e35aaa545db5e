// JSON forms of the identity records and the proof hash. Records read from the store arrive as
// JSON values: they are written back to their compact text and read by the strict record reader,
// so every reading error has the reader's own wording; positions in that text are dropped, since
// the caller never saw it.
#include "auth/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"

namespace vessik {
namespace {

using quorl::JsonReader;
using quorl::RecordShape;

// The order here is the array form's field order and the index handed to the read_record callbacks
// below (0 display_name … 3 metadata).
constexpr std::string_view kUserDataFields[] = {"display_name", "bio", "avatar_hash", "metadata"};
constexpr std::string_view kIdentityFields[] = {"public_key", "user_data",  "nonce",
                                                "difficulty", "proof_hash", "created_at"};

// An absent text becomes JSON null rather than an omitted member, so the written object always has
// all four keys.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The reader's error without its position in a text the caller never saw.
JsonError positionless(const JsonReader& r) { return JsonError{r.error().message}; }

// Starts from an empty object, so metadata is an object even when the map has no entries.
bool read_metadata(JsonReader& r, Json& out) {
  out = Json::object();
  return r.read_map([&](std::string&& key) {
    Json value;
    if (!r.read_value(value)) return false;
    out[std::move(key)] = std::move(value);
    return true;
  });
}

// Reads the nested value whole and re-reads it with deserialize_identity_user_data, so the
// three-element array form is accepted here too; an inner error is reported through r.fail with
// its own message.
bool read_user_data_field(JsonReader& r, IdentityUserData& out) {
  Json value;
  if (!r.read_value(value)) return false;
  auto data = deserialize_identity_user_data(value);
  if (!data) return r.fail(data.error().message);
  out = std::move(*data);
  return true;
}

bool read_difficulty(JsonReader& r, uint8_t& out) {
  uint64_t value = 0;
  if (!r.read_u64(value, "u8")) return false;
  // For example, 300 passes read_u64 but fails here with "invalid value: integer `300`, expected
  // u8".
  if (value > 255) return r.fail("invalid value: integer `" + std::to_string(value) + "`, expected u8");
  out = static_cast<uint8_t>(value);
  return true;
}

ProofDigest sha256(std::string_view text) {
  ProofDigest out{};
  unsigned int len = 0;
  // A failing digest is a broken platform, not bad input: a wrong hash must never be returned.
  if (EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    std::abort();
  return out;
}

}  // namespace

// For example, 0 becomes 2, 4 stays 4, and 12 becomes 8.
uint8_t clamp_difficulty(uint8_t configured) { return std::clamp<uint8_t>(configured, 2, 8); }

Json serialize_identity_user_data(const IdentityUserData& data) {
  Json out = Json::object();
  out["display_name"] = optional_text(data.display_name);
  out["bio"] = optional_text(data.bio);
  out["avatar_hash"] = optional_text(data.avatar_hash);
  // A metadata value that is not an object is written as an empty object, which keeps the struct's
  // always-an-object rule.
  out["metadata"] = data.metadata.is_object() ? data.metadata : Json::object();
  return out;
}

Json serialize_identity(const Identity& identity) {
  Json out = Json::object();
  out["public_key"] = identity.public_key;
  out["user_data"] = serialize_identity_user_data(identity.user_data);
  out["nonce"] = identity.nonce;
  out["difficulty"] = static_cast<uint64_t>(identity.difficulty);
  out["proof_hash"] = identity.proof_hash;
  // created_at uses the same "Z" form as the proof text, so a stored record reproduces its own
  // proof hash.
  out["created_at"] = identity.created_at.to_rfc3339_z();
  return out;
}

quorl::Result<IdentityUserData, JsonError> deserialize_identity_user_data(const Json& value) {
  // The array form may leave out the metadata, like the object form.
  std::string text;
  // A three-element array (display_name, bio, avatar_hash) is padded with an empty metadata
  // object: ["a",null,null] becomes ["a",null,null,{}].
  if (value.is_array() && value.size() == 3) {
    Json padded = value;
    padded.push_back(Json::object());
    text = quorl::canonical_json(padded);
  } else {
    text = quorl::canonical_json(value);
  }
  // Both forms are turned back into canonical text, so one strict reader handles object and array
  // alike.
  JsonReader r(text);
  IdentityUserData out;
  const RecordShape shape{"struct IdentityUserData", kUserDataFields, 0b1111};
  const bool ok = r.read_record(shape, [&](size_t i) {
    switch (i) {
      case 0: return r.read_optional_string(out.display_name);
      case 1: return r.read_optional_string(out.bio);
      case 2: return r.read_optional_string(out.avatar_hash);
      default: return read_metadata(r, out.metadata);
    }
  });
  if (!ok || !r.finish()) return quorl::make_unexpected(positionless(r));
  return out;
}

quorl::Result<Identity, JsonError> deserialize_identity(const Json& value) {
  const std::string text = quorl::canonical_json(value);
  JsonReader r(text);
  Identity out;
  const RecordShape shape{"struct Identity", kIdentityFields, 0};
  const bool ok = r.read_record(shape, [&](size_t i) {
    switch (i) {
      case 0: return r.read_string(out.public_key);
      case 1: return read_user_data_field(r, out.user_data);
      case 2: return r.read_u64(out.nonce);
      case 3: return read_difficulty(r, out.difficulty);
      case 4: return r.read_string(out.proof_hash);
      default: return r.read_timestamp(out.created_at);
    }
  });
  if (!ok || !r.finish()) return quorl::make_unexpected(positionless(r));
  return out;
}

// The halves are written by hand so the nonce search can place each decimal nonce between them
// without re-serializing the record; their bytes must equal what compute_proof_hash produces for
// that nonce, or a mined identity fails verify_identity in create_identity.
ProofTextParts proof_text_parts(std::string_view public_key, const IdentityUserData& user_data,
                                const Timestamp& created_at) {
  ProofTextParts parts;
  parts.before_nonce = "{\"created_at\":";
  quorl::write_json_string(created_at.to_rfc3339_z(), parts.before_nonce);
  parts.before_nonce += ",\"nonce\":";
  parts.after_nonce = ",\"public_key\":";
  quorl::write_json_string(public_key, parts.after_nonce);
  parts.after_nonce += ",\"user_data\":";
  quorl::write_canonical_json(serialize_identity_user_data(user_data), parts.after_nonce);
  parts.after_nonce += '}';
  return parts;
}

// Builds the same four-member object as proof_text_parts and hashes its canonical text;
// verify_identity relies on this to recompute a record's digest.
ProofDigest compute_proof_hash(std::string_view public_key, const IdentityUserData& user_data, uint64_t nonce,
                               const Timestamp& created_at) {
  Json proof = Json::object();
  proof["public_key"] = std::string(public_key);
  proof["user_data"] = serialize_identity_user_data(user_data);
  proof["nonce"] = nonce;
  proof["created_at"] = created_at.to_rfc3339_z();
  return sha256(quorl::canonical_json(proof));
}

// Each zero byte counts as two hex digits, and the first nonzero byte adds one more when its high
// nibble is zero: bytes 00 00 0a … give 2 + 2 + 1 = 5, while 00 3f … gives 2.
int leading_zero_hex_digits(const ProofDigest& digest) {
  int zeros = 0;
  for (uint8_t byte : digest) {
    if (byte != 0) return zeros + (byte < 16 ? 1 : 0);
    zeros += 2;
  }
  return zeros;
}

bool verify_identity(const Identity& identity) {
  const ProofDigest digest =
      compute_proof_hash(identity.public_key, identity.user_data, identity.nonce, identity.created_at);
  const auto stored = quorl::hex_decode(identity.proof_hash);
  // Hex that does not decode, or that decodes to a different length or different bytes than the
  // recomputed digest, makes the record fail.
  if (!stored || !std::equal(stored->begin(), stored->end(), digest.begin(), digest.end())) return false;
  // Compared against the record's stored difficulty as it stands, with no clamping.
  return leading_zero_hex_digits(digest) >= identity.difficulty;
}

}  // namespace vessik
