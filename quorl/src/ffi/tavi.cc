// The exported C functions: check pointers, convert C texts and byte ranges, call the library,
// map the outcome to a code, a counter or a fresh string. Nothing else crosses the boundary:
// every function is noexcept, so an exception (only memory exhaustion can raise one here) ends
// the process instead of unwinding into C.
#include "quorl/include/tavi.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/utf8.h"
#include "quorl/src/subsystems/commitment/agent.h"
#include "quorl/src/subsystems/validator/transaction_batch.h"
#include "quorl/src/subsystems/validator/validator.h"

namespace {

// The handles are the library objects themselves, seen through incomplete C types.
using quorl::Agent;
using quorl::Engine;
using quorl::Validator;

// These casts only undo the ones in the _new functions, so a handle must come from the constructor
// of its own kind.
Engine* engine_of(TaviEngine* h) { return reinterpret_cast<Engine*>(h); }
const Engine* engine_of(const TaviEngine* h) { return reinterpret_cast<const Engine*>(h); }
Validator* validator_of(TaviValidator* h) { return reinterpret_cast<Validator*>(h); }
const Validator* validator_of(const TaviValidator* h) { return reinterpret_cast<const Validator*>(h); }
Agent* agent_of(TaviAgent* h) { return reinterpret_cast<Agent*>(h); }
const Agent* agent_of(const TaviAgent* h) { return reinterpret_cast<const Agent*>(h); }

// Released by tavi_free_string with the matching delete[].
char* new_c_string(std::string_view text) {
  // The text is copied and a NUL is appended; a NUL inside the text would end the string early for
  // a C reader.
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string_view bytes_view(const uint8_t* bytes, size_t len) {
  // No copy and no terminator: the view covers exactly len bytes, so a counted trailing NUL
  // reaches the batch parser as part of the text.
  return std::string_view(reinterpret_cast<const char*>(bytes), len);
}

}  // namespace

extern "C" {

TaviEngine* tavi_engine_new(void) noexcept {
  return reinterpret_cast<TaviEngine*>(new Engine(Engine::Mode::kRecording));
}

// Deleting a null pointer does nothing, which is how every free function here ignores NULL.
void tavi_engine_free(TaviEngine* engine) noexcept { delete engine_of(engine); }

uint64_t tavi_engine_distinction_count(const TaviEngine* engine) noexcept {
  // 0 stands only for a null handle, because a live engine reports at least 2: the "0" and "1"
  // distinctions.
  return engine ? engine_of(engine)->distinction_count() : 0;
}

uint64_t tavi_engine_relationship_count(const TaviEngine* engine) noexcept {
  return engine ? engine_of(engine)->relationship_count() : 0;
}

TaviValidator* tavi_validator_new(TaviEngine* engine) noexcept {
  if (!engine) return nullptr;
  return reinterpret_cast<TaviValidator*>(new Validator(*engine_of(engine)));
}

void tavi_validator_free(TaviValidator* validator) noexcept { delete validator_of(validator); }

uint64_t tavi_validator_expected_nonce(const TaviValidator* validator) noexcept {
  return validator ? validator_of(validator)->expected_nonce() : 0;
}

TaviAgent* tavi_agent_new(TaviEngine* engine) noexcept {
  if (!engine) return nullptr;
  return reinterpret_cast<TaviAgent*>(new Agent(*engine_of(engine)));
}

void tavi_agent_free(TaviAgent* agent) noexcept { delete agent_of(agent); }

uint64_t tavi_agent_current_epoch(const TaviAgent* agent) noexcept { return agent ? agent_of(agent)->epoch() : 0; }

uint64_t tavi_agent_expected_nonce(const TaviAgent* agent) noexcept {
  return agent ? agent_of(agent)->expected_nonce() : 0;
}

uint64_t tavi_agent_validator_count(const TaviAgent* agent) noexcept {
  return agent ? agent_of(agent)->validators().size() : 0;
}

int32_t tavi_agent_restore_nonce(TaviAgent* agent, uint64_t nonce) noexcept {
  // The nonce is set as given, with no check against the agent's current one.
  if (!agent) return TAVI_ERR_NULL;
  agent_of(agent)->set_expected_nonce(nonce);
  return TAVI_OK;
}

int32_t tavi_agent_advance_epoch(TaviAgent* agent, TaviEngine* engine) noexcept {
  if (!agent || !engine) return TAVI_ERR_NULL;
  agent_of(agent)->advance_epoch(*engine_of(engine));
  return TAVI_OK;
}

int32_t tavi_agent_check_commitment(const TaviAgent* agent, const TaviEngine* engine, uint64_t nonce,
                                    uint64_t epoch) noexcept {
  // The engine is not needed, but callers are held to the same pointer rules everywhere.
  if (!agent || !engine) return TAVI_ERR_NULL;
  return agent_of(agent)->check_commitment(nonce, epoch) ? 1 : 0;
}

int32_t tavi_agent_join_peer(TaviAgent* agent, TaviEngine* engine, const char* peer_id) noexcept {
  if (!agent || !engine || !peer_id) return TAVI_ERR_NULL;
  std::string_view text(peer_id);
  // The UTF-8 check comes before the engine or the agent is touched, so a result of -4 leaves both
  // unchanged.
  if (!quorl::is_valid_utf8(text)) return TAVI_ERR_UTF8;
  Engine& e = *engine_of(engine);
  // The fold runs before the duplicate check, so a repeated join still records in the engine.
  agent_of(agent)->add_validator(e, quorl::peer_distinction(e, std::string(text)));
  return TAVI_OK;
}

char* tavi_agent_get_leader(const TaviAgent* agent) noexcept {
  if (!agent) return nullptr;
  const quorl::ValidatorEntry* leader = agent_of(agent)->leader();
  // Null both for a null agent and for an agent with no leader, so a null result does not say
  // which case it was.
  return leader ? new_c_string(leader->peer_id) : nullptr;
}

char* tavi_agent_state_root(const TaviAgent* agent) noexcept {
  if (!agent) return nullptr;
  // The root's id text ("0", "1" or 64 hex digits) is copied into a new string that the caller
  // must release with tavi_free_string.
  return new_c_string(agent_of(agent)->validator().root().id);
}

int32_t tavi_agent_propose_commitment(TaviAgent* agent, TaviEngine* engine, const uint8_t* json, size_t json_len,
                                      uint8_t* hash_out) noexcept {
  if (!agent || !engine || !json || !hash_out) return TAVI_ERR_NULL;
  // The batch is parsed before the agent is used, so a result of -2 leaves the agent as it was.
  auto batch = quorl::deserialize_transaction_batch(bytes_view(json, json_len));
  if (!batch) return TAVI_ERR_BATCH;
  const quorl::Commitment commitment = agent_of(agent)->propose_commitment(std::move(batch).value());
  // The copy writes commitment.hash.size() bytes, so hash_out must have room for that many.
  std::memcpy(hash_out, commitment.hash.data(), commitment.hash.size());
  return TAVI_OK;
}

int32_t tavi_agent_finalize_batch(TaviAgent* agent, TaviEngine* engine, const uint8_t* json, size_t json_len,
                                  const uint8_t* hash) noexcept {
  if (!agent || !engine || !json || !hash) return TAVI_ERR_NULL;
  auto batch = quorl::deserialize_transaction_batch(bytes_view(json, json_len));
  if (!batch) return TAVI_ERR_BATCH;
  // No length is passed with the hash, so exactly digest.size() bytes are read from the caller's
  // buffer.
  quorl::Digest32 digest;
  std::memcpy(digest.data(), hash, digest.size());
  auto state = agent_of(agent)->finalize_batch(*engine_of(engine), std::move(batch).value(), digest);
  // Only an empty result from finalize_batch maps to -3.
  return state ? TAVI_OK : TAVI_ERR_FINALIZE;
}

int32_t tavi_agent_propose_batch(TaviAgent* agent, TaviEngine* engine, const char* json) noexcept {
  if (!agent || !engine || !json) return TAVI_ERR_NULL;
  // The text runs up to the first NUL; it is checked for UTF-8 as a whole before it is parsed.
  std::string_view text(json);
  if (!quorl::is_valid_utf8(text)) return TAVI_ERR_UTF8;
  auto batch = quorl::deserialize_transaction_batch_text(text);
  if (!batch) return TAVI_ERR_BATCH;
  Agent& a = *agent_of(agent);
  // The batch is passed without being moved, because finalize_batch needs it next; the commitment
  // hash just proposed is the one finalization is checked against.
  const quorl::Commitment commitment = a.propose_commitment(batch.value());
  auto state = a.finalize_batch(*engine_of(engine), std::move(batch).value(), commitment.hash);
  return state ? TAVI_OK : TAVI_ERR_FINALIZE;
}

// This delete[] matches the new[] in new_c_string; a null pointer is ignored.
void tavi_free_string(char* s) noexcept { delete[] s; }

}  // extern "C"
