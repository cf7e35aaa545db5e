// Batch finalization and proposal rates of the consensus agent. Applying a transaction costs
// 8 + (data length) + 2 syntheses; the ratio printed is finalize_batch's time over the time of
// those same syntheses made directly in the same run, so it shows the agent's own overhead.
#include <chrono>
#include <cstdio>
#include <string>

#include "quorl/src/engine/engine.h"
#include "quorl/src/subsystems/commitment/agent.h"
#include "quorl/src/subsystems/validator/validator.h"

using Clock = std::chrono::steady_clock;
using quorl::Distinction;
using quorl::Engine;

namespace {

constexpr size_t kTxPerBatch = 100;
constexpr size_t kDataBytes = 32;
constexpr int kBatches = 200;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

quorl::TransactionBatch make_batch(const std::string& root, uint64_t first_nonce, uint64_t seed) {
  quorl::TransactionBatch batch;
  batch.previous_root = root;
  for (size_t i = 0; i < kTxPerBatch; ++i) {
    quorl::TransactionAction tx{first_nonce + i, std::vector<uint8_t>(kDataBytes)};
    for (size_t j = 0; j < kDataBytes; ++j) tx.data[j] = static_cast<uint8_t>((seed * 131 + i * 7 + j * 13) & 0xFF);
    batch.transactions.push_back(std::move(tx));
  }
  return batch;
}

}  // namespace

int main() {
  // The same syntheses done directly on a second engine: what apply_batch cannot avoid.
  Engine direct_engine(Engine::Mode::kRecording);
  Engine engine(Engine::Mode::kRecording);
  quorl::Agent agent(engine);
  Distinction direct_root = direct_engine.synthesize(direct_engine.zero(), direct_engine.one());
  double direct_s = 0, apply_s = 0, propose_s = 0;
  for (int b = 0; b < kBatches; ++b) {
    quorl::TransactionBatch batch = make_batch(agent.validator().root().id, agent.expected_nonce(), b);
    auto t0 = Clock::now();
    for (const auto& tx : batch.transactions) {
      direct_root = direct_engine.synthesize(direct_root, quorl::transaction_distinction(direct_engine, tx));
    }
    direct_s += seconds_since(t0);

    auto t1 = Clock::now();
    quorl::Commitment c = agent.propose_commitment(batch);
    propose_s += seconds_since(t1);
    auto t2 = Clock::now();
    if (!agent.finalize_batch(engine, std::move(batch), c.hash).ok()) {
      std::fprintf(stderr, "batch %d refused\n", b);
      return 1;
    }
    apply_s += seconds_since(t2);
  }
  if (direct_root != agent.validator().root()) {
    std::fprintf(stderr, "roots differ\n");
    return 1;
  }
  const double syntheses = static_cast<double>(kBatches) * kTxPerBatch * (8 + kDataBytes + 2);
  std::printf("direct syntheses:   %10.0f /s\n", syntheses / direct_s);
  std::printf("finalize_batch:     %10.0f syntheses/s  ratio %.2f (about 1 expected)\n", syntheses / apply_s,
              apply_s / direct_s);
  std::printf("propose_commitment: %10.0f batches/s (%zu tx of %zu bytes)\n", kBatches / propose_s, kTxPerBatch,
              kDataBytes);
  return 0;
}
