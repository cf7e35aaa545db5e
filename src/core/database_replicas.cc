#include "core/database_replicas.h"

#include <string_view>
#include <utility>
#include <vector>

#include "core/vessik.h"
#include "runtime/runtime.h"

namespace vessik {

bool DatabaseReplicas::text_at_least(const Json& value, size_t bytes) {
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  size_t seen = 0;
  for (const Json* v = &value;;) {
    switch (v->type()) {
      case Json::value_t::string: seen += v->get_ref<const std::string&>().size() + 2; break;
      case Json::value_t::array:
        seen += v->size() + 1;  // brackets and commas
        if (!v->empty()) open.push_back({v, v->cbegin()});
        break;
      case Json::value_t::object:
        seen += 2 * v->size() + 1;  // braces, colons and commas
        if (!v->empty()) open.push_back({v, v->cbegin()});
        break;
      default: seen += 1; break;
    }
    if (seen >= bytes) return true;
    while (!open.empty() && open.back().next == open.back().container->cend()) open.pop_back();
    if (open.empty()) return false;
    Open& at = open.back();
    if (at.container->is_object()) seen += at.next.key().size() + 2;
    v = &*at.next;
    ++at.next;
  }
}

asio::awaitable<Result<ReplicaOutcome>> DatabaseReplicas::take(FullKey key, VersionedValue version) {
  std::vector<VersionedValue> one;
  one.push_back(std::move(version));
  auto taking = take_versions(std::move(key), std::move(one), HeldAnswer::kCurrent);
  auto outcomes = co_await std::move(taking);
  co_return std::move(outcomes.front());
}

asio::awaitable<std::vector<Result<ReplicaOutcome>>> DatabaseReplicas::take_all(FullKey key,
                                                                                std::vector<VersionedValue> versions) {
  return take_versions(std::move(key), std::move(versions), HeldAnswer::kIncoming);
}

asio::awaitable<std::vector<Result<ReplicaOutcome>>> DatabaseReplicas::take_versions(
    FullKey key, std::vector<VersionedValue> versions, HeldAnswer held) {
  const size_t n = versions.size();
  auto refused = [n](const char* why) {
    return std::vector<Result<ReplicaOutcome>>(n, fail(DatabaseError::storage(why)));
  };
  if (closed_) co_return refused(kNodeStoppedText);
  // The database would refuse them under the key's stripe, after the fold: refused before it.
  if (const char* why = refusal()) co_return refused(why);
  bool large = false;
  for (auto& v : versions) {
    if (!v.value) v.value = std::make_shared<const Json>(nullptr);
    large = large || text_at_least(*v.value, kFoldApartBytes);
  }
  // Each value's text says where the value is folded, and what a held version holds; a text that
  // proves large after all (escapes, digits) is let go like the rest of a large take's.
  std::vector<std::string> texts;
  if (!large) {
    texts.reserve(n);
    for (const auto& v : versions) {
      texts.push_back(quorl::Engine::value_text(*v.value));
      large = large || texts.back().size() >= kFoldApartBytes;
    }
  }
  // A copy of a large version that another pass brings waits for the take under way, then finds it
  // held instead of folding it again. What waits holds no text: copies from several peers would
  // each hold one as long as the value; the texts are written again once the turn comes.
  std::optional<runtime::WriteGuard> turn;
  if (large) {
    std::vector<std::string>().swap(texts);
    std::string name = key.ns;
    name += '\0';
    name += key.key;
    turn.emplace(co_await large_takes_.lock(name));
    // The take before this one may have found the disk full.
    if (const char* why = refusal()) co_return refused(why);
  }
  for (size_t i = 0; i < n; ++i) {
    VersionedValue& v = versions[i];
    // The store refuses it before it reads the distinction: nothing to fold.
    if (may_name_key_node(v.write_id)) continue;
    // The node stopped while this waited: a large text is not worth writing, and the stop waits
    // for the handling that writes it.
    if (large && closed_) co_return refused(kNodeStoppedText);
    std::string text = large ? quorl::Engine::value_text(*v.value) : std::move(texts[i]);
    if (auto known = storage_->held_distinction(v, text)) {
      v.distinction_id = std::move(*known);
    } else if (text.size() < kFoldApartBytes) {
      v.distinction_id = storage_->engine()->identify_text(text).id;
    } else {
      auto folding = fold_apart(std::move(text));
      auto folded = co_await std::move(folding);
      if (!folded) co_return refused(kNodeStoppedText);
      v.distinction_id = std::move(*folded);
    }
  }
  if (!enter()) co_return refused(kNodeStoppedText);
  // Declared first, so it runs last: the database is let go before the take counts itself out.
  struct Leave {
    DatabaseReplicas* self;
    ~Leave() { self->leave(); }
  } leaving{this};
  auto db = db_.lock();
  if (!db) co_return refused("Database is closed");
  auto taking = db->take_replicas(std::move(key), std::move(versions), held, ContentId::kFoldedHere);
  co_return co_await std::move(taking);
}

asio::awaitable<std::optional<std::string>> DatabaseReplicas::fold_apart(std::string text) {
  auto folding = runtime::run_blocking([this, text = std::move(text)]() -> std::optional<std::string> {
    const auto& engine = storage_->engine();
    quorl::Distinction folded = engine->zero();
    for (size_t at = 0; at < text.size(); at += kFoldApartBytes) {
      if (closed_) return std::nullopt;
      folded = engine->fold_bytes(folded, std::string_view(text).substr(at, kFoldApartBytes));
    }
    return std::move(folded.id);
  });
  co_return co_await std::move(folding);
}

const char* DatabaseReplicas::refusal() const {
  auto db = db_.lock();
  if (!db) return "Database is closed";
  return db->writes_refused() ? Vessik::kWritesRefusedText : nullptr;
}

bool DatabaseReplicas::refuses_all() const { return refusal() != nullptr; }

bool DatabaseReplicas::enter() {
  MutexLock lock(mu_);
  if (closed_) return false;
  ++holding_;
  return true;
}

void DatabaseReplicas::leave() {
  MutexLock lock(mu_);
  if (--holding_ == 0 && closed_) released_.send(true);
}

asio::awaitable<void> DatabaseReplicas::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
    if (holding_ == 0) released_.send(true);
  }
  auto released = released_.subscribe();
  co_await runtime::wait_for_shutdown(released);
}

}  // namespace vessik
