// Identities: the key pair against RFC 8032, the proof text and its hash against the documented
// text, the reused proof buffer across digit-count changes, the record check, the record's JSON
// form and its reading errors, creation through the database (difficulty clamp, no secret in the
// stored record, records that answer only for their own id, memory-only records, concurrent
// creations) and a cancelled creation that stops.
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "core/vessik.h"
#include "quorl/src/primitives/base58.h"
#include "quorl/src/primitives/canonical_json.h"
#include "quorl/src/primitives/hex.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"
#include "support/vessik_access.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hex text of a byte span, used to compare keys and digests with the hex strings written in the
// cases.
std::string hex(std::span<const uint8_t> bytes) { return quorl::hex_encode(bytes.data(), bytes.size()); }

// SHA-256 through OpenSSL's one-shot EVP_Digest, apart from the code under test, so the documented
// digest is checked against a separate implementation; len comes back as 32, giving 64 hex digits.
std::string sha256_hex(std::string_view text) {
  uint8_t out[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr);
  return quorl::hex_encode(out, len);
}

// Precondition: the text must parse as RFC 3339, because the result is dereferenced without a
// check.
Timestamp at(std::string_view text) { return *Timestamp::parse_rfc3339(text); }

// The metadata keys go in as "b" then "a", yet the documented text lists "a" first, so the proof
// text must order keys itself. The unset bio and avatar_hash appear there as null.
IdentityUserData sample_user_data() {
  IdentityUserData data;
  data.display_name = "Ann";
  data.metadata = Json::object({{"b", 1u}, {"a", "x"}});
  return data;
}

// Background work is off, so only the test's own calls touch the store; the configured difficulty
// still passes through clamp_difficulty.
std::shared_ptr<Vessik> open_memory(uint8_t difficulty) {
  VessikConfig config;
  config.background_enabled = false;
  config.auth.difficulty = difficulty;
  return runtime::run_sync(Vessik::open_in_memory(config));
}

// Runs create_identity to completion on the runtime and turns its error text into a test failure.
MinedIdentity create(Vessik& db, IdentityUserData data = {}) {
  auto created = runtime::run_sync(db.create_identity(std::move(data)));
  if (!created) ADD_FAILURE() << created.error().display();
  return std::move(created).value();
}

// Each case pairs a 32-byte seed with its expected public key, both as hex; ed25519_public_key
// takes a fixed-extent span, so the decoded length is asserted before the span is built.
TEST(IdentityKey, PublicKeyMatchesRfc8032Vectors) {
  struct Case {
    const char* seed;
    const char* public_key;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
      {"f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e"},
  };
  for (const Case& c : cases) {
    auto seed = quorl::hex_decode(c.seed);
    ASSERT_TRUE(seed && seed->size() == 32);
    auto key = ed25519_public_key(std::span<const uint8_t, 32>(seed->data(), 32));
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_EQ(hex(*key), c.public_key) << c.seed;
  }
}

// The broken source fills the buffer but returns 0, so draw_seed must judge success by the return
// value, never by whether bytes were written; mining at difficulty 2 with the same source has to
// surface the same kind of error.
TEST(IdentityKey, FailingRandomSourceIsAnErrorNotAWeakerKey) {
  RandomSource broken = [](unsigned char* out, int len) {
    for (int i = 0; i < len; ++i) out[i] = 0xAA;  // what a careless fallback might leave behind
    return 0;
  };
  auto seed = draw_seed(broken);
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().display(), "Key generation error: the operating system's random source failed");
  auto mined = runtime::run_sync(mine_identity(IdentityUserData{}, 2, broken));
  ASSERT_FALSE(mined);
  EXPECT_EQ(mined.error().kind(), AuthError::Kind::kKeyGeneration);
}

// Moving a SecretSeed hands its bytes to the target and zeroes the source: the source then reads
// back as 64 '0' hex digits, that is 32 zero bytes.
TEST(IdentityKey, SeedIsWipedWhenMovedFrom) {
  auto seed = draw_seed();
  ASSERT_TRUE(seed);
  const std::string before = hex(seed->bytes());
  SecretSeed moved = std::move(*seed);
  EXPECT_EQ(hex(moved.bytes()), before);
  EXPECT_EQ(hex(seed->bytes()), std::string(64, '0'));
}

// The proof text written out by hand, and its digest computed by an independent tool.
constexpr std::string_view kDocumentedText =
    R"({"created_at":"2026-12-12T22:00:00.123Z","nonce":42,"public_key":"pk",)"
    R"("user_data":{"avatar_hash":null,"bio":null,"display_name":"Ann","metadata":{"a":"x","b":1}}})";
constexpr std::string_view kDocumentedDigest = "491a85e8fdb711817337caf6dafd6bddbdee6ee7251a9cfa8899f838dc2f1a86";

// Three roads must meet at one digest: the independent SHA-256 of the written text,
// compute_proof_hash, and a ProofText advanced nonce by nonce.
TEST(ProofHash, IsSha256OfTheDocumentedText) {
  const Timestamp created = at("2026-12-12T22:00:00.123Z");
  EXPECT_EQ(sha256_hex(kDocumentedText), kDocumentedDigest);
  EXPECT_EQ(hex(compute_proof_hash("pk", sample_user_data(), 42, created)), kDocumentedDigest);

  // A ProofText starts at nonce 0, so 42 calls to advance bring it to nonce 42, the nonce in the
  // documented text.
  ProofText text(proof_text_parts("pk", sample_user_data(), created));
  for (int i = 0; i < 42; ++i) ASSERT_TRUE(text.advance());
  EXPECT_EQ(text.text(), kDocumentedText);
  EXPECT_EQ(hex(text.digest()), kDocumentedDigest);
}

// Nonces 0 to 10050 cross every change in digit count up to five digits (9 to 10, 99 to 100, 999
// to 1000, 9999 to 10000), and the text must stay before_nonce + decimal nonce + after_nonce at
// each step.
TEST(ProofHash, ReusedBufferFollowsEveryNonceAcrossDigitCountChanges) {
  const Timestamp created = at("2026-01-02T03:04:05Z");
  const ProofTextParts parts = proof_text_parts("key", IdentityUserData{}, created);
  ProofText text(parts);
  const void* storage = text.text().data();
  for (uint64_t n = 0; n <= 10'050; ++n) {
    ASSERT_EQ(text.nonce(), n);
    ASSERT_EQ(text.text(), parts.before_nonce + std::to_string(n) + parts.after_nonce) << n;
    // Hashing every nonce would be slow, so digests are checked at multiples of 997 and at the
    // digit-count boundaries.
    if (n % 997 == 0 || n == 9 || n == 10 || n == 9999 || n == 10000) {
      ASSERT_EQ(text.digest(), compute_proof_hash("key", IdentityUserData{}, n, created)) << n;
    }
    ASSERT_TRUE(text.advance());
  }
  // After 10050 advances the text must still live at its first address, so ProofText has to
  // reserve room for longer nonces up front.
  EXPECT_EQ(text.text().data(), storage) << "the buffer was reallocated";
}

// Digits are counted per nibble: 0x10 gives 0, 0x0a gives 1, 0x00 0xff gives 2, 0x00 0x00 0x0f
// gives 5. An all-zero digest gives all 64.
TEST(ProofHash, LeadingZeroHexDigits) {
  struct Case {
    std::vector<uint8_t> head;
    int zeros;
  };
  const Case cases[] = {
      {{0x10}, 0}, {{0x0a}, 1}, {{0x00, 0xff}, 2}, {{0x00, 0x00, 0x0f}, 5}, {{0x00, 0x00, 0x00, 0x10}, 6},
  };
  for (const Case& c : cases) {
    ProofDigest d{};
    // Filling the rest with 0xff stops the count at the head bytes, whatever their length.
    d.fill(0xff);
    std::copy(c.head.begin(), c.head.end(), d.begin());
    EXPECT_EQ(leading_zero_hex_digits(d), c.zeros);
  }
  EXPECT_EQ(leading_zero_hex_digits(ProofDigest{}), 64);
}

TEST(ProofHash, DifficultyIsClampedToTwoThroughEight) {
  // Any configured value maps into 2..8: below 2 becomes 2, above 8 becomes 8, and values in range
  // pass through.
  const std::pair<uint8_t, uint8_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {4, 4}, {8, 8}, {9, 8}, {255, 8}};
  for (auto [configured, used] : cases) EXPECT_EQ(clamp_difficulty(configured), used) << int(configured);
}

// verify_identity recomputes the proof hash from the record's fields, so a change to any hashed
// field must fail it.
TEST(VerifyIdentity, AcceptsOnlyTheRecordItsHashWasMadeFor) {
  auto db = open_memory(2);
  const Identity good = create(*db, sample_user_data()).identity;
  ASSERT_TRUE(verify_identity(good));

  struct Case {
    const char* what;
    void (*change)(Identity&);
    bool verifies;
  };
  // Changes to the hashed fields fail. The hash text is read case-insensitively but must be 64
  // valid hex digits. A stored difficulty of 0 still verifies, while 64 demands more leading zero
  // digits than a difficulty-2 hash has.
  const Case cases[] = {
      {"display name", [](Identity& i) { i.user_data.display_name = "Bob"; }, false},
      {"metadata", [](Identity& i) { i.user_data.metadata["c"] = true; }, false},
      {"nonce", [](Identity& i) { ++i.nonce; }, false},
      {"created_at", [](Identity& i) { i.created_at.nanos ^= 1; }, false},
      {"public key", [](Identity& i) { i.public_key += "1"; }, false},
      {"upper-case hash",
       [](Identity& i) {
         // Upper-casing changes only the spelling of the hex, not its value, so the record still
         // verifies.
         for (auto& ch : i.proof_hash) ch = static_cast<char>(toupper(ch));
       },
       true},
      {"odd-length hash", [](Identity& i) { i.proof_hash.pop_back(); }, false},
      {"non-hex hash", [](Identity& i) { i.proof_hash.back() = 'g'; }, false},
      {"short hash", [](Identity& i) { i.proof_hash.resize(62); }, false},
      {"stored difficulty 0", [](Identity& i) { i.difficulty = 0; }, true},
      {"difficulty above the hash", [](Identity& i) { i.difficulty = 64; }, false},
  };
  // Each case edits its own copy, so every check starts from the mined, verifying record.
  for (const Case& c : cases) {
    Identity changed = good;
    c.change(changed);
    EXPECT_EQ(verify_identity(changed), c.verifies) << c.what;
  }
}

// A created_at with one fractional digit is written back with exactly three, and a serialized
// record must read back to the same JSON.
TEST(IdentityRecord, RoundTripsAndReadsTheArrayForms) {
  Identity identity;
  identity.public_key = "pk";
  identity.user_data = sample_user_data();
  identity.nonce = 7;
  identity.difficulty = 3;
  identity.proof_hash = std::string(64, 'a');
  identity.created_at = at("2026-12-12T22:00:00.5Z");
  const Json stored = serialize_identity(identity);
  EXPECT_EQ(stored["created_at"], "2026-12-12T22:00:00.500Z");

  auto back = deserialize_identity(stored);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(serialize_identity(*back), stored);

  // The array form is positional: public_key, user_data, nonce, difficulty, proof_hash,
  // created_at. Its user_data is itself an array whose first element is the display name, with no
  // metadata, which reads as empty. The +01:00 offset names the same instant as the object form's
  // UTC time.
  Json as_array = Json::array(
      {"pk", Json::array({"Ann", nullptr, nullptr}), 7u, 3u, std::string(64, 'a'), "2026-12-12T23:00:00.5+01:00"});
  auto from_array = deserialize_identity(as_array);
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(from_array->user_data.display_name, "Ann");
  EXPECT_TRUE(from_array->user_data.metadata.empty());
  EXPECT_EQ(from_array->created_at, identity.created_at);

  // Members missing from user data take their defaults (metadata an empty object), and the unknown
  // "other" member is ignored rather than refused.
  auto sparse = deserialize_identity_user_data(Json::object({{"bio", "b"}, {"other", 1u}}));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->bio, "b");
  EXPECT_FALSE(sparse->display_name);
  EXPECT_TRUE(sparse->metadata.is_object() && sparse->metadata.empty());
}

TEST(IdentityRecord, ReadingErrorsNameWhatWasExpected) {
  // Aggregate order is public_key, user_data, nonce, difficulty, proof_hash, created_at; each case
  // below breaks one thing in this otherwise valid record.
  Json good = serialize_identity(Identity{"pk", {}, 1, 2, std::string(64, '0'), Timestamp{}});
  struct Case {
    const char* what;
    Json value;
    const char* message;
  };
  Json missing = good;
  missing.erase("nonce");
  Json big_difficulty = good;
  // 300 lies outside 0..255, so the difficulty field refuses it instead of truncating it.
  big_difficulty["difficulty"] = 300u;
  Json bad_metadata = good;
  bad_metadata["user_data"]["metadata"] = Json::array();
  const Case cases[] = {
      {"integer", Json(5u), "invalid type: integer `5`, expected struct Identity"},
      {"null", Json(nullptr), "invalid type: null, expected struct Identity"},
      {"missing field", missing, "missing field `nonce`"},
      {"difficulty beyond u8", big_difficulty, "invalid value: integer `300`, expected u8"},
      {"metadata not a map", bad_metadata, "invalid type: sequence, expected a map"},
      {"short array", Json::array({"pk"}), "invalid length 1, expected struct Identity with 6 elements"},
  };
  for (const Case& c : cases) {
    auto read = deserialize_identity(c.value);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().to_string(), c.message) << c.what;
  }
}

// Difficulty 1 is clamped to 2, so the mined hash must start with "00".
TEST(Identities, CreateStoresAVerifiableRecordWithoutTheSeed) {
  auto db = open_memory(1);  // clamped to 2
  const MinedIdentity mined = create(*db, sample_user_data());
  const Identity& identity = mined.identity;
  EXPECT_EQ(identity.difficulty, 2);
  // Mining starts at nonce 0 and counts each nonce it tries, so the winning nonce n took n + 1
  // attempts.
  EXPECT_EQ(mined.attempts, identity.nonce + 1);
  EXPECT_EQ(identity.proof_hash.substr(0, 2), "00");
  EXPECT_TRUE(quorl::is_lower_hex(identity.proof_hash));
  EXPECT_EQ(identity.proof_hash,
            hex(compute_proof_hash(identity.public_key, identity.user_data, identity.nonce, identity.created_at)));
  // The id is the base-58 text of the verifying key of the seed handed out.
  EXPECT_EQ(identity.public_key, quorl::base58_encode(ed25519_public_key(mined.secret_key.bytes())->data(), 32));

  // Records live in the "_auth" namespace under "identity:" + public key. The stored object has
  // exactly six members, and the seed must appear in it in none of four encodings: raw bytes, hex,
  // base-58, or a comma list of decimals.
  auto stored = VessikTestAccess::storage(*db)->storage_get("_auth", "identity:" + identity.public_key);
  ASSERT_TRUE(stored);
  const std::string text = quorl::canonical_json(*stored->value);
  EXPECT_EQ(stored->value->size(), 6u) << text;
  const auto seed = mined.secret_key.bytes();
  const std::string raw(seed.begin(), seed.end());
  std::string as_ints;
  for (uint8_t b : seed) as_ints += std::to_string(b) + ",";
  // Drops the trailing comma, so the pattern matches a JSON integer array of the seed.
  as_ints.pop_back();
  for (const std::string& form : {raw, hex(seed), quorl::base58_encode(seed.data(), seed.size()), as_ints})
    EXPECT_EQ(text.find(form), std::string::npos) << "the stored record holds the seed";

  // A lookup of an unknown id succeeds with an empty optional; only unreadable records are errors.
  auto found = db->get_identity(identity.public_key);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(serialize_identity(**found), serialize_identity(identity));
  EXPECT_TRUE(*db->verify_identity(identity.public_key));
  EXPECT_FALSE(*db->verify_identity("never-created"));
  auto none = db->get_identity("never-created");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// An empty array stored as a record fails get_identity with a serialization error, and
// verify_identity passes on that same error instead of answering false.
TEST(Identities, UnreadableRecordsAreSerializationErrors) {
  auto db = open_memory(2);
  ASSERT_TRUE(VessikTestAccess::storage(*db)->storage_put("_auth", "identity:x", Json::array()));
  auto found = db->get_identity("x");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "Serialization error: invalid length 0, expected struct Identity with 6 elements");
  auto verified = db->verify_identity("x");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(), found.error().display());
}

TEST(Identities, RecordsAnswerOnlyForTheirOwnId) {
  auto db = open_memory(2);
  const Identity identity = create(*db).identity;
  const Json genuine = serialize_identity(identity);
  Json array_form = Json::array();
  // Rebuilds the genuine record in the positional array form, following the field order the array
  // reader expects.
  for (const char* field : {"public_key", "user_data", "nonce", "difficulty", "proof_hash", "created_at"})
    array_form.push_back(genuine[field]);
  // Copies the genuine record with an extra "id" member, to see whether that member has to agree
  // with the id being asked about.
  auto with_id = [&](Json id) {
    Json record = genuine;
    record["id"] = std::move(id);
    return record;
  };
  struct Case {
    const char* what;
    std::string id;  // stored under "identity:" + id and asked about
    Json record;
    bool belongs;
  };
  const Case cases[] = {
      {"a genuine record copied under another id", "copy", genuine, false},
      {"the array form under its own id", identity.public_key, array_form, true},
      {"an id member that agrees", identity.public_key, with_id(identity.public_key), true},
      {"an id member naming another identity", identity.public_key, with_id("other"), false},
      {"an id member that is not text", identity.public_key, with_id(7u), false},
  };
  for (const Case& c : cases) {
    // Each case writes its record under "identity:" + its own id. Cases sharing the public key's
    // id overwrite one another, so each lookup sees only its own case's record.
    ASSERT_TRUE(VessikTestAccess::storage(*db)->storage_put("_auth", "identity:" + c.id, c.record)) << c.what;
    auto found = db->get_identity(c.id);
    ASSERT_TRUE(found) << c.what;
    EXPECT_EQ(found->has_value(), c.belongs) << c.what;
    EXPECT_EQ(*db->verify_identity(c.id), c.belongs) << c.what;
  }
}

// Identity records are not written to the persistent log: after reopening the same directory, the
// id no longer verifies.
TEST(Identities, RecordsLiveInMemoryOnly) {
  // The process id keeps runs apart in the shared temp directory, and remove_all clears leftovers
  // from an earlier run.
  const fs::path dir = fs::temp_directory_path() / ("vessik_identity_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  VessikConfig config;
  config.background_enabled = false;
  config.auth.difficulty = 2;
  std::string id;
  {
    auto db = runtime::run_sync(Vessik::open_with_persistence(dir.string(), config));
    ASSERT_TRUE(db);
    id = create(**db).identity.public_key;
    ASSERT_TRUE(*(*db)->verify_identity(id));
  }
  auto reopened = runtime::run_sync(Vessik::open_with_persistence(dir.string(), config));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(*(*reopened)->verify_identity(id));
  // Releases the reopened database before its directory is deleted.
  reopened->reset();
  fs::remove_all(dir);
}

// Eight creations run at once, each on its own thread through run_sync. Eight distinct public
// keys, each of which verifies, show that no creation lost or overwrote another's record.
TEST(Identities, ConcurrentCreationsEachStoreTheirOwnIdentity) {
  auto db = open_memory(2);
  constexpr int kCount = 8;
  std::vector<std::future<AuthResult<MinedIdentity>>> running;
  for (int i = 0; i < kCount; ++i)
    running.push_back(std::async(std::launch::async, [&] { return runtime::run_sync(db->create_identity({})); }));
  std::set<std::string> ids;
  for (auto& r : running) {
    // The 60-second wait turns a stuck creation into a failure instead of a hang.
    ASSERT_EQ(r.wait_for(60s), std::future_status::ready) << "a creation did not finish";
    auto mined = r.get();
    ASSERT_TRUE(mined) << mined.error().display();
    ids.insert(mined->identity.public_key);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCount));
  for (const auto& id : ids) EXPECT_TRUE(*db->verify_identity(id));
}

TEST(Identities, CancelledCreationStopsMining) {
  // At difficulty 8 a search takes minutes; a cancelled one must end within one batch.
  auto db = open_memory(8);
  // The creation runs on a strand, so the cancel posted later runs in order with the coroutine and
  // not alongside it.
  auto strand = asio::make_strand(runtime::executor());
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  auto ended_future = ended.get_future();
  asio::co_spawn(strand, db->create_identity({}),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { ended.set_value(e); }));
  std::this_thread::sleep_for(50ms);  // let the search get going; not a synchronisation
  // Terminal cancellation is emitted from the strand; the search must notice it within one batch.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(ended_future.wait_for(10s), std::future_status::ready) << "the cancelled creation kept mining";
  // A non-null exception shows the creation ended by cancellation, not by finding a hash.
  EXPECT_TRUE(ended_future.get() != nullptr) << "the creation was not cancelled";
  // An empty "_auth" namespace shows the cancelled creation stored no partial record.
  EXPECT_EQ(VessikTestAccess::storage(*db)->storage_list_keys("_auth").size(), 0u);
}

}  // namespace
}  // namespace vessik
