/* The C interface of the engine and consensus library: distinction engines, stand-alone
 * validators and consensus agents behind opaque handles.
 *
 * Codes: 0 success, -1 a required pointer is NULL, -2 the JSON is not a readable batch,
 * -3 the agent refused to finalize the batch, -4 a NUL-terminated text is not valid UTF-8.
 * Counters read 0 and constructors/strings return NULL for NULL handles; free functions
 * ignore NULL. Strings returned here are released with tavi_free_string only, exactly once.
 * Engines may be used from several threads at once (but not freed while in use); a validator
 * or an agent takes one call at a time. Running out of memory ends the process. */
#ifndef QUORL_TAVI_H
#define QUORL_TAVI_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TAVI_EXPORT __attribute__((visibility("default")))
#else
#define TAVI_EXPORT
#endif

#ifdef __cplusplus
#define TAVI_NOEXCEPT noexcept
extern "C" {
#else
#define TAVI_NOEXCEPT
#endif

typedef struct TaviEngine TaviEngine;
typedef struct TaviValidator TaviValidator;
typedef struct TaviAgent TaviAgent;

#define TAVI_OK 0
#define TAVI_ERR_NULL (-1)
#define TAVI_ERR_BATCH (-2)
#define TAVI_ERR_FINALIZE (-3)
#define TAVI_ERR_UTF8 (-4)
#define TAVI_HASH_BYTES 32

/* Engines. */
TAVI_EXPORT TaviEngine* tavi_engine_new(void) TAVI_NOEXCEPT;
TAVI_EXPORT void tavi_engine_free(TaviEngine* engine) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_engine_distinction_count(const TaviEngine* engine) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_engine_relationship_count(const TaviEngine* engine) TAVI_NOEXCEPT;

/* Stand-alone validators. */
TAVI_EXPORT TaviValidator* tavi_validator_new(TaviEngine* engine) TAVI_NOEXCEPT;
TAVI_EXPORT void tavi_validator_free(TaviValidator* validator) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_validator_expected_nonce(const TaviValidator* validator) TAVI_NOEXCEPT;

/* Agents. Where an engine is asked for, it is only where new distinctions are recorded. */
TAVI_EXPORT TaviAgent* tavi_agent_new(TaviEngine* engine) TAVI_NOEXCEPT;
TAVI_EXPORT void tavi_agent_free(TaviAgent* agent) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_agent_current_epoch(const TaviAgent* agent) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_agent_expected_nonce(const TaviAgent* agent) TAVI_NOEXCEPT;
TAVI_EXPORT uint64_t tavi_agent_validator_count(const TaviAgent* agent) TAVI_NOEXCEPT;
TAVI_EXPORT int32_t tavi_agent_restore_nonce(TaviAgent* agent, uint64_t nonce) TAVI_NOEXCEPT;
TAVI_EXPORT int32_t tavi_agent_advance_epoch(TaviAgent* agent, TaviEngine* engine) TAVI_NOEXCEPT;
/* 1 when nonce and epoch are the agent's current ones, 0 otherwise, -1 for a NULL pointer. */
TAVI_EXPORT int32_t tavi_agent_check_commitment(const TaviAgent* agent, const TaviEngine* engine, uint64_t nonce,
                                                uint64_t epoch) TAVI_NOEXCEPT;
TAVI_EXPORT int32_t tavi_agent_join_peer(TaviAgent* agent, TaviEngine* engine, const char* peer_id) TAVI_NOEXCEPT;
TAVI_EXPORT char* tavi_agent_get_leader(const TaviAgent* agent) TAVI_NOEXCEPT;
TAVI_EXPORT char* tavi_agent_state_root(const TaviAgent* agent) TAVI_NOEXCEPT;
/* Reads exactly json_len bytes (a counted terminating NUL is trailing garbage) and writes the
 * TAVI_HASH_BYTES-byte commitment hash to hash_out. */
TAVI_EXPORT int32_t tavi_agent_propose_commitment(TaviAgent* agent, TaviEngine* engine, const uint8_t* json,
                                                  size_t json_len, uint8_t* hash_out) TAVI_NOEXCEPT;
TAVI_EXPORT int32_t tavi_agent_finalize_batch(TaviAgent* agent, TaviEngine* engine, const uint8_t* json,
                                              size_t json_len, const uint8_t* hash) TAVI_NOEXCEPT;
/* Proposes the batch and finalizes it at once; a refused finalization stays pending. */
TAVI_EXPORT int32_t tavi_agent_propose_batch(TaviAgent* agent, TaviEngine* engine, const char* json) TAVI_NOEXCEPT;

/* Strings. */
TAVI_EXPORT void tavi_free_string(char* s) TAVI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUORL_TAVI_H */
