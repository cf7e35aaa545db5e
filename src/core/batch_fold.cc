// BatchFold. A helper that finds nothing to claim leaves, then looks once more: with the producer
// publishing before it counts the helpers, either the producer sees the helper gone and posts
// another, or the helper sees the new chunk and stays.
#include "core/batch_fold.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>
#include <unordered_map>

#include "runtime/runtime.h"
#include "storage/stored_version.h"

namespace vessik {
namespace {

constexpr size_t kChunk = 32;
constexpr size_t kSeenStripes = 16;
// Past this many chunks waiting unclaimed the batch is backlogged: the caller should fold some
// itself. Their trees are what the batch holds while it is being added, so this bounds it when
// the helpers fall behind (a loaded machine) and lends them the caller's core meanwhile.
constexpr size_t kMaxBacklogChunks = 64;

size_t chunk_count(size_t items) { return (items + kChunk - 1) / kChunk; }

}  // namespace

// The id of each canonical text folded so far, striped so that folding threads seldom meet.
struct BatchFold::Seen {
  struct Folded {
    VersionId id;
    bool reads_back;
  };
  struct Stripe {
    Mutex mu;
    // Keyed by texts_ of the batch.
    std::unordered_map<std::string_view, Folded> ids GUARDED_BY(mu);
  };
  std::array<Stripe, kSeenStripes> stripes;

  Stripe& stripe_for(size_t hash) { return stripes[hash % kSeenStripes]; }
};

std::shared_ptr<BatchFold> BatchFold::make(std::shared_ptr<quorl::Engine> engine, size_t capacity,
                                           size_t keep_trees_from) {
  return std::make_shared<BatchFold>(std::move(engine), capacity, keep_trees_from);
}

BatchFold::BatchFold(std::shared_ptr<quorl::Engine> engine, size_t capacity, size_t keep_trees_from)
    : engine_(std::move(engine)),
      ids_(capacity),
      texts_(capacity),
      pinned_(capacity),
      keep_trees_from_(keep_trees_from),
      done_(std::make_unique<std::atomic<bool>[]>(chunk_count(capacity) + 1)),
      max_helpers_(capacity <= kInlineItems ? 0 : std::max(1u, std::thread::hardware_concurrency()) - 1),
      seen_(std::make_unique<Seen>()) {
  keys_.reserve(capacity);
  values_.reserve(capacity);
  // Sized for distinct texts, so the maps do not grow while helpers wait on their stripes.
  for (auto& stripe : seen_->stripes) stripe.ids.reserve(capacity / kSeenStripes + 1);
}

BatchFold::~BatchFold() = default;

void BatchFold::add(std::string ns, std::string key, Json value) {
  keys_.push_back(FullKey{std::move(ns), std::move(key)});
  values_.push_back(std::move(value));
  if (values_.size() % kChunk == 0) publish(values_.size() / kChunk, values_.size());
}

bool BatchFold::backlogged() const { return ready_.load() - claimed_.load() > kMaxBacklogChunks; }

void BatchFold::fold_backlog() {
  while (backlogged() && claim_and_fold()) {}
}

void BatchFold::finish() { publish(chunk_count(values_.size()), values_.size()); }

void BatchFold::abandon() { abandoned_.store(true); }

void BatchFold::publish(size_t ready_chunks, size_t items) {
  published_items_.store(items);
  ready_.store(ready_chunks);
  if (max_helpers_ == 0) return;
  if (helpers_.fetch_add(1) < max_helpers_) {
    asio::post(runtime::Runtime::get().blocking_executor(), [self = shared_from_this()] { self->help(); });
  } else {
    helpers_.fetch_sub(1);
  }
}

void BatchFold::help() {
  for (;;) {
    while (claim_and_fold()) {}
    helpers_.fetch_sub(1);
    if (abandoned_.load() || claimed_.load() >= ready_.load()) return;
    if (helpers_.fetch_add(1) >= max_helpers_) {
      helpers_.fetch_sub(1);
      return;
    }
  }
}

bool BatchFold::claim_and_fold() {
  size_t chunk = claimed_.load();
  do {
    if (abandoned_.load() || chunk >= ready_.load()) return false;
  } while (!claimed_.compare_exchange_weak(chunk, chunk + 1));
  fold_chunk(chunk);
  return true;
}

void BatchFold::fold_chunk(size_t chunk) {
  // The chunk's items were added before it was published, and are never moved afterwards.
  const size_t end = std::min((chunk + 1) * kChunk, published_items_.load());
  for (size_t i = chunk * kChunk; i < end; ++i) {
    texts_[i] = quorl::Engine::value_text(values_[i]);
    const std::string_view text = texts_[i];
    Seen::Stripe& stripe = seen_->stripe_for(std::hash<std::string_view>{}(text));
    std::optional<Seen::Folded> folded;
    {
      MutexLock lock(stripe.mu);
      auto it = stripe.ids.find(text);
      if (it != stripe.ids.end()) folded = it->second;
    }
    if (!folded) {
      folded = Seen::Folded{VersionId(engine_->identify_text(text).id), StoredValue::reads_back(text)};
      MutexLock lock(stripe.mu);
      stripe.ids.emplace(text, *folded);
    }
    ids_[i] = std::move(folded->id);
    if (!folded->reads_back) {
      pinned_[i] = std::make_shared<const Json>(std::move(values_[i]));
    } else if (i < keep_trees_from_) {
      values_[i] = Json();
    }
  }
  {
    MutexLock lock(done_mu_);
    done_[chunk].store(true);
  }
  chunk_done_.notify_all();
}

void BatchFold::fold_through(size_t end) {
  const size_t last = chunk_count(end);
  while (claimed_.load() < last && claim_and_fold()) {}
  MutexLock lock(done_mu_);
  for (size_t c = 0; c < last; ++c) {
    while (!done_[c].load()) chunk_done_.wait(done_mu_);
  }
}

}  // namespace vessik
