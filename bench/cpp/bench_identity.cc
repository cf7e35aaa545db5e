// Identity creation: the nonce search's attempts per second beside SHA-256 through OpenSSL of
// messages of the proof text's length, in one run (target: at least 0.90 of the raw rate), and
// the median wall time of a whole creation at the default difficulty.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/nonce_search.h"
#include "core/vessik.h"
#include "runtime/run_sync.h"

using namespace vessik;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 0.25;
constexpr int kRounds = 6;
constexpr int kCreations = 41;

// OpenSSL's allocations, counted to show that an attempt makes none.
long g_openssl_allocs = 0;
void* count_malloc(size_t n, const char*, int) {
  ++g_openssl_allocs;
  return std::malloc(n);
}
void* count_realloc(void* p, size_t n, const char*, int) {
  ++g_openssl_allocs;
  return std::realloc(p, n);
}
void count_free(void* p, const char*, int) { std::free(p); }

// Runs fn (which does `per_call` units) until kSeconds have passed; returns units per second.
template <class F>
double rate_once(F& fn, double per_call) {
  double calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    fn();
    calls += 1;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSeconds);
  return calls * per_call / elapsed;
}

}  // namespace

int main() {
  CRYPTO_set_mem_functions(count_malloc, count_realloc, count_free);
  IdentityUserData user_data;
  user_data.display_name = "Alice";
  user_data.bio = "hello";
  const Timestamp created_at = Timestamp::now();
  // A typical key text: 44 base-58 digits.
  const std::string public_key = "FTif9gUpBWjPnDsTMpmPQLdUHtLosqkuxJHzx9E9jrvU";
  ProofText text(proof_text_parts(public_key, user_data, created_at));
  for (int i = 0; i < 100000; ++i) text.advance();  // a 6-digit nonce, typical at difficulty 4
  const size_t length = text.text().size();

  constexpr uint64_t kBatch = 4096;
  ProofDigest digest{};
  unsigned sink = 0;
  // 65 zero digits never happen: every call runs a whole batch, as a search does between looks
  // at its cancellation.
  auto search_fn = [&] {
    search_nonces(text, 65, kBatch, &digest);
    sink += digest[0];
  };

  std::vector<unsigned char> msg(text.text().begin(), text.text().end());
  unsigned char md[32];
  auto raw_fn = [&] {
    for (uint64_t i = 0; i < kBatch; ++i) {
      SHA256_CTX c;
      SHA256_Init(&c);
      SHA256_Update(&c, msg.data(), msg.size());
      SHA256_Final(md, &c);
      msg[60] = md[0];
    }
    sink += md[1];
  };
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto evp_fn = [&] {
    for (uint64_t i = 0; i < kBatch; ++i) {
      EVP_DigestInit_ex(ctx, sha, nullptr);
      EVP_DigestUpdate(ctx, msg.data(), msg.size());
      EVP_DigestFinal_ex(ctx, md, nullptr);
      msg[60] = md[0];
    }
    sink += md[1];
  };

  const long allocs_before = g_openssl_allocs;
  search_fn();
  const double allocs_per_attempt = static_cast<double>(g_openssl_allocs - allocs_before) / kBatch;

  // Rounds interleave the contenders and keep each one's best: the machine may be shared.
  double search = 0, raw = 0, evp = 0;
  for (int r = 0; r < kRounds; ++r) {
    search = std::max(search, rate_once(search_fn, kBatch));
    raw = std::max(raw, rate_once(raw_fn, kBatch));
    evp = std::max(evp, rate_once(evp_fn, kBatch));
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha);

  VessikConfig config;
  config.background_enabled = false;
  auto db = runtime::run_sync(Vessik::open_in_memory(config));
  std::vector<double> ms;
  uint64_t attempts = 0;
  for (int i = 0; i < kCreations; ++i) {
    const auto start = Clock::now();
    auto created = runtime::run_sync(db->create_identity(user_data));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!created) {
      std::printf("creation failed: %s\n", created.error().display().c_str());
      return 1;
    }
    attempts += created->attempts;
  }
  std::sort(ms.begin(), ms.end());

  std::printf("proof text: %zu bytes\n", length);
  std::printf("nonce search:                      %12.0f attempts/s\n", search);
  std::printf("SHA-256 same length (low-level):   %12.0f msg/s\n", raw);
  std::printf("SHA-256 same length (EVP reused):  %12.0f msg/s\n", evp);
  std::printf("OpenSSL allocations per attempt:   %.3f\n", allocs_per_attempt);
  std::printf("search / low-level SHA-256:        %.3f (target >= 0.90)\n", search / raw);
  std::printf("search / EVP SHA-256:              %.3f\n", search / evp);
  std::printf("create at difficulty %d, %d runs:   median %.1f ms, min %.1f ms, max %.1f ms, mean attempts %.0f\n",
              config.auth.difficulty, kCreations, ms[ms.size() / 2], ms.front(), ms.back(),
              static_cast<double>(attempts) / kCreations);
  return sink == 0xffffffffu ? 1 : 0;
}
