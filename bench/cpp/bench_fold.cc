// Fold rate of value_to_distinction beside raw SHA-256 of 129-byte messages, in one run.
// A fold step hashes "lo:hi" of two 64-digit ids, a 129-byte message that SHA-256 pads to three
// compression blocks, so "one raw 129-byte hash per folded byte" is the natural unit: the ratio
// printed is fold time per byte over raw time per 129-byte message (target: at most 1.25).
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/canonical_json.h"

using quorl::Engine;
using quorl::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kSeconds = 0.25;
constexpr int kRounds = 6;

// Runs fn until kSeconds have passed; returns calls per second.
template <class F>
double rate_once(F& fn) {
  long calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) fn();
    calls += 16;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < kSeconds);
  return calls / elapsed;
}

Json sample_value() {
  Json v = Json::object();
  for (int i = 0; i < 200; ++i) {
    v["key_" + std::to_string(i)] = Json{{"name", "user " + std::to_string(i)},
                                         {"score", static_cast<uint64_t>(i * 37)},
                                         {"ratio", i / 7.0},
                                         {"tags", Json::array({"a", "b/c", "tab\there"})}};
  }
  return v;
}

}  // namespace

int main() {
  const Json value = sample_value();
  std::string text;
  quorl::write_canonical_json(value, text);
  const double bytes = static_cast<double>(text.size());

  unsigned char msg[129], md[32];
  for (int i = 0; i < 129; ++i) msg[i] = static_cast<unsigned char>('a' + i % 16);
  unsigned sink = 0;

  auto raw_fn = [&] {
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, msg, sizeof msg);
    SHA256_Final(md, &c);
    sink += md[0];
    msg[0] = md[1];
  };
  EVP_MD* sha = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  auto evp_fn = [&] {
    EVP_DigestInit_ex(ctx, sha, nullptr);
    EVP_DigestUpdate(ctx, msg, sizeof msg);
    EVP_DigestFinal_ex(ctx, md, nullptr);
    sink += md[0];
    msg[0] = md[1];
  };
  Engine quiet(Engine::Mode::kNonRecording);
  auto fold_fn = [&] { sink += quiet.value_to_distinction(value).id[0]; };
  Engine recording;
  auto fold_rec_fn = [&] { sink += recording.value_to_distinction(value).id[0]; };

  // Rounds interleave the contenders and keep each one's best: the machine may be shared, and
  // interleaving exposes them to the same background load.
  double raw = 0, evp = 0, fold = 0, fold_rec = 0;
  for (int r = 0; r < kRounds; ++r) {
    raw = std::max(raw, rate_once(raw_fn));
    evp = std::max(evp, rate_once(evp_fn));
    fold = std::max(fold, rate_once(fold_fn) * bytes);
    fold_rec = std::max(fold_rec, rate_once(fold_rec_fn) * bytes);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha);

  std::printf("value text: %.0f bytes\n", bytes);
  std::printf("raw SHA-256, 129-byte messages (low-level):  %12.0f msg/s\n", raw);
  std::printf("raw SHA-256, 129-byte messages (EVP reused): %12.0f msg/s\n", evp);
  std::printf("value_to_distinction, database engine:       %12.0f bytes/s\n", fold);
  std::printf("value_to_distinction, recording engine:      %12.0f bytes/s (repeat folds, nothing new)\n", fold_rec);
  std::printf("fold time per byte / three-compression time: %.3f (target <= 1.25)\n", raw / fold);
  return sink == 0xffffffffu ? 1 : 0;
}
