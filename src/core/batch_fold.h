// BatchFold: the items of one batch put and the distinction id of each value, folded on the blocking
// pool while the caller is still converting the rest. The caller adds items on one thread; every
// full chunk becomes claimable at once and a pool helper (at most one per other core) claims and
// folds chunks until none is left. Each value's text, written once for its id, is kept for the
// store. Equal texts within the batch are folded once: a repeat takes the id already made.
// A value's tree is freed as soon as its text is written, so a big batch holds about a chunk of
// trees per folding thread rather than all of them, unless the caller asked to keep it (items from
// `keep_trees_from` on) or the text does not read back (the store then keeps the tree: `pinned`).
// Lock rules: `add`, `backlogged`, `fold_backlog`, `finish` and `abandon` belong to the one producing thread;
// `fold_through` to the one committing thread after `finish`; a chunk's ids are written by the one thread that claimed
// it and read only after its done flag is seen set. No lock is held while folding.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorl/src/engine/engine.h"
#include "types/records.h"
#include "types/thread_annotations.h"
#include "types/version_id.h"

namespace vessik {

class BatchFold : public std::enable_shared_from_this<BatchFold> {
 public:
  // A batch this small folds on the thread that commits it: a hop to the pool costs more.
  static constexpr size_t kInlineItems = 64;

  // `capacity`: no more items than this will be added (the caller's list length). Items from
  // `keep_trees_from` on keep their trees after folding.
  static std::shared_ptr<BatchFold> make(std::shared_ptr<quorl::Engine> engine, size_t capacity,
                                         size_t keep_trees_from = 0);

  void add(std::string ns, std::string key, Json value);
  // More chunks wait unfolded than the helpers keep up with; fold_backlog folds them on the caller's
  // thread until they are few again. Both belong to the producing thread.
  bool backlogged() const;
  void fold_backlog();
  // The last item is in; the chunk it ends becomes claimable.
  void finish();
  // The batch will not be stored (a conversion failed): helpers stop claiming.
  void abandon();

  size_t size() const { return values_.size(); }
  // Folds, on the calling thread, every claimable chunk up to the one holding item end - 1 and waits
  // for those that helpers are folding; then ids()[0 .. end) are final (ids() is sized to the
  // capacity until the caller trims it).
  void fold_through(size_t end);

  std::vector<FullKey>& keys() { return keys_; }
  // The distinction of each value, a digest; final with ids()[0 .. end) as fold_through says.
  const std::vector<VersionId>& ids() const { return ids_; }
  // The canonical texts the ids were folded from; final with them.
  const std::vector<std::string>& texts() const { return texts_; }
  // Item i's tree when its text does not read back (null otherwise); final with its id.
  const JsonPtr& pinned(size_t i) const { return pinned_[i]; }
  // Item i's tree when it was kept (keep_trees_from, and not pinned): the caller may move it out.
  Json* kept_tree(size_t i) { return i >= keep_trees_from_ && !pinned_[i] ? &values_[i] : nullptr; }

  struct Seen;
  BatchFold(std::shared_ptr<quorl::Engine> engine, size_t capacity, size_t keep_trees_from);
  ~BatchFold();

 private:
  bool claim_and_fold();
  void fold_chunk(size_t chunk);
  void publish(size_t ready_chunks, size_t items);
  void help();

  std::shared_ptr<quorl::Engine> engine_;
  std::vector<FullKey> keys_;
  std::vector<Json> values_;  // reserved to capacity: adding never moves an item being folded
  std::vector<VersionId> ids_;
  std::vector<std::string> texts_;  // sized to capacity, never moved: Seen refers into it
  std::vector<JsonPtr> pinned_;     // sized to capacity
  size_t keep_trees_from_;
  std::unique_ptr<std::atomic<bool>[]> done_;  // per chunk
  std::atomic<size_t> published_items_{0};
  std::atomic<size_t> ready_{0};    // chunks that may be claimed
  std::atomic<size_t> claimed_{0};  // chunks claimed so far, in order
  std::atomic<size_t> helpers_{0};  // pool helpers running
  std::atomic<bool> abandoned_{false};
  size_t max_helpers_;
  std::unique_ptr<Seen> seen_;
  Mutex done_mu_;  // taken around a done_ store and the wait, so a notify is never missed
  CondVar chunk_done_;
};

}  // namespace vessik
