// Action records: the operations that components trace into the distinction engine. Each action
// type is one std::variant whose index() is the encoded variant index; variants that nothing
// builds keep their place and field shape so the numbering never moves.
// Encoding: u32 LE variant index, then the fields in order: u64 LE; f32 by its bits LE; level as
// u32 LE; text as u64 LE length + bytes; list as u64 LE count + texts; time as the text of its
// RFC 3339 "Z" form; JSON without type tags (null: nothing, bool: 1 byte, number: 8 bytes LE of
// u64 / i64 / f64 bits, string: text, array: u64 count + items, object: u64 count + key/value in
// key byte order). An action distinction is the fold of that encoding from "0".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "quorl/src/engine/engine.h"
#include "quorl/src/primitives/json.h"
#include "quorl/src/primitives/thread_annotations.h"
#include "quorl/src/primitives/timestamp.h"

namespace vessik {

using quorl::Distinction;
using quorl::Engine;
using quorl::Json;
using quorl::Timestamp;

// A four-valued selector, encoded as its value in a u32.
enum class Level : uint32_t { k0 = 0, k1 = 1, k2 = 2, k3 = 3 };

// Every variant exposes fields() as a tuple of references, in encoding order.
#define VESSIK_ACTION_FIELDS(...) \
  auto fields() const { return std::tie(__VA_ARGS__); }

namespace hot_action {
struct Put {
  std::string write_id;
  Level level = Level::k3;
  VESSIK_ACTION_FIELDS(write_id, level)
};
struct Unused1 {
  std::string text;
  VESSIK_ACTION_FIELDS(text)
};
struct Evict {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
struct Get {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
}  // namespace hot_action
using HotMemoryAction = std::variant<hot_action::Put, hot_action::Unused1, hot_action::Evict, hot_action::Get>;

namespace warm_action {
struct Put {
  std::string write_id;
  Timestamp timestamp;
  VESSIK_ACTION_FIELDS(write_id, timestamp)
};
struct Get {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
struct Demote {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
struct EvictIdle {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
}  // namespace warm_action
using WarmMemoryAction = std::variant<warm_action::Put, warm_action::Get, warm_action::Demote, warm_action::EvictIdle>;

namespace cold_action {
struct RotateEpoch {
  Timestamp at;
  VESSIK_ACTION_FIELDS(at)
};
struct Unused1 {
  uint64_t number = 0;
  std::string text;
  VESSIK_ACTION_FIELDS(number, text)
};
struct ConsolidateEpoch {
  std::string label;
  VESSIK_ACTION_FIELDS(label)
};
struct Get {
  std::string write_id;
  VESSIK_ACTION_FIELDS(write_id)
};
struct Unused4 {
  std::vector<std::string> items;
  VESSIK_ACTION_FIELDS(items)
};
}  // namespace cold_action
using ColdMemoryAction = std::variant<cold_action::RotateEpoch, cold_action::Unused1, cold_action::ConsolidateEpoch,
                                      cold_action::Get, cold_action::Unused4>;

namespace deep_action {
struct Unused0 {
  std::string text;
  VESSIK_ACTION_FIELDS(text)
};
struct Unused1 {
  Json value;
  VESSIK_ACTION_FIELDS(value)
};
struct Unused2 {
  std::string text;
  VESSIK_ACTION_FIELDS(text)
};
struct StoreGenome {
  std::string name;
  std::string stored_name;
  VESSIK_ACTION_FIELDS(name, stored_name)
};
}  // namespace deep_action
using DeepMemoryAction =
    std::variant<deep_action::Unused0, deep_action::Unused1, deep_action::Unused2, deep_action::StoreGenome>;

namespace graph_action {
struct AddNode {
  std::string node;
  std::vector<std::string> parents;
  VESSIK_ACTION_FIELDS(node, parents)
};
struct Ancestors {
  std::string node;
  VESSIK_ACTION_FIELDS(node)
};
struct Descendants {
  std::string node;
  VESSIK_ACTION_FIELDS(node)
};
struct Unused3 {
  std::string a;
  std::string b;
  VESSIK_ACTION_FIELDS(a, b)
};
}  // namespace graph_action
using CausalGraphAction =
    std::variant<graph_action::AddNode, graph_action::Ancestors, graph_action::Descendants, graph_action::Unused3>;

namespace identity_action {
struct Create {
  Json params;
  VESSIK_ACTION_FIELDS(params)
};
struct Unused1 {
  std::string a;
  std::string b;
  VESSIK_ACTION_FIELDS(a, b)
};
struct Unused2 {
  std::string a;
  std::string b;
  std::string c;
  VESSIK_ACTION_FIELDS(a, b, c)
};
struct Unused3 {
  std::string a;
  std::string b;
  VESSIK_ACTION_FIELDS(a, b)
};
}  // namespace identity_action
using IdentityAction =
    std::variant<identity_action::Create, identity_action::Unused1, identity_action::Unused2, identity_action::Unused3>;

namespace view_action {
struct Create {
  Json definition;
  std::string name;
  VESSIK_ACTION_FIELDS(definition, name)
};
struct Refresh {
  std::string name;
  VESSIK_ACTION_FIELDS(name)
};
struct Unused2 {
  std::string a;
  std::string b;
  VESSIK_ACTION_FIELDS(a, b)
};
struct Unused3 {
  std::string a;
  std::string b;
  VESSIK_ACTION_FIELDS(a, b)
};
}  // namespace view_action
using ViewAction = std::variant<view_action::Create, view_action::Refresh, view_action::Unused2, view_action::Unused3>;

namespace graph_query_action {
struct AreConnected {
  std::string node_a;
  std::string node_b;
  VESSIK_ACTION_FIELDS(node_a, node_b)
};
struct ConnectionPath {
  std::string node_a;
  std::string node_b;
  VESSIK_ACTION_FIELDS(node_a, node_b)
};
struct HighlyConnected {
  uint64_t k = 0;
  VESSIK_ACTION_FIELDS(k)
};
}  // namespace graph_query_action
using GraphQueryAction = std::variant<graph_query_action::AreConnected, graph_query_action::ConnectionPath,
                                      graph_query_action::HighlyConnected>;

namespace similar_pairs_action {
struct Unused0 {
  auto fields() const { return std::tuple<>(); }
};
struct Find {
  uint64_t k = 0;
  float threshold = 0;
  VESSIK_ACTION_FIELDS(k, threshold)
};
}  // namespace similar_pairs_action
using SimilarPairsAction = std::variant<similar_pairs_action::Unused0, similar_pairs_action::Find>;

namespace random_walk_action {
struct Walk {
  uint64_t n = 0;
  uint64_t steps = 0;
  VESSIK_ACTION_FIELDS(n, steps)
};
}  // namespace random_walk_action
using RandomWalkAction = std::variant<random_walk_action::Walk>;

#undef VESSIK_ACTION_FIELDS

// The encoding of an action, or none when it holds something that has no encoding (a JSON value
// that is not a JSON document value, such as nlohmann's binary or discarded kinds).
template <class Action>
std::optional<std::string> encode_action(const Action& action);

// The fold of the encoding from "0" in `engine`; "0" itself when the action cannot be encoded.
template <class Action>
Distinction action_distinction(Engine& engine, const Action& action);

// Recording under a component root: synthesize(root, action distinction). Callers discard it;
// its only lasting effect is what the engine keeps. An engine that keeps nothing (a database's)
// would spend one hash per encoded byte for no observable effect, so recording on it is skipped
// and the root is returned unchanged.
template <class Action>
Distinction record_action(Engine& engine, const Distinction& root, const Action& action) {
  if (!engine.recording()) return root;
  return engine.synthesize(root, action_distinction(engine, action));
}

// A running state distinction that several threads advance: reading, synthesizing and storing
// happen within one exclusive hold, so no concurrent advance is lost. Only the engine's own shard
// locks are taken inside the hold.
class RunningDistinction {
 public:
  explicit RunningDistinction(Distinction start) : state_(std::move(start)) {}
  Distinction get() const {
    quorl::ReaderLock lock(mu_);
    return state_;
  }
  // state = synthesize(state, d); returns the new state.
  Distinction advance(Engine& engine, const Distinction& d) {
    quorl::WriterLock lock(mu_);
    state_ = engine.synthesize(state_, d);
    return state_;
  }

 private:
  mutable quorl::SharedMutex mu_;
  Distinction state_ GUARDED_BY(mu_);
};

// The causal graph's recording: returns synthesize(root, d) and advances `state` by d. On an
// engine that keeps nothing both are skipped (nothing reads them back) and `root` is returned.
Distinction record_graph_action(Engine& engine, const Distinction& root, RunningDistinction& state,
                                const CausalGraphAction& action);
// The identity manager's recording: advances `state` by d and returns the new state; skipped on an
// engine that keeps nothing, returning the state as it is.
Distinction record_identity_action(Engine& engine, RunningDistinction& state, const IdentityAction& action);

#define VESSIK_DECLARE_ACTION(Action)                                              \
  extern template std::optional<std::string> encode_action<Action>(const Action&); \
  extern template Distinction action_distinction<Action>(Engine&, const Action&);
VESSIK_DECLARE_ACTION(HotMemoryAction)
VESSIK_DECLARE_ACTION(WarmMemoryAction)
VESSIK_DECLARE_ACTION(ColdMemoryAction)
VESSIK_DECLARE_ACTION(DeepMemoryAction)
VESSIK_DECLARE_ACTION(CausalGraphAction)
VESSIK_DECLARE_ACTION(IdentityAction)
VESSIK_DECLARE_ACTION(ViewAction)
VESSIK_DECLARE_ACTION(GraphQueryAction)
VESSIK_DECLARE_ACTION(SimilarPairsAction)
VESSIK_DECLARE_ACTION(RandomWalkAction)
#undef VESSIK_DECLARE_ACTION

}  // namespace vessik
