// The database's vector operations: embedding a given or synthesized vector (description stored
// through the logged put, then the index insert), similarity searches, and the rebuild of the
// index from the store at opening. The store write and the index insert are separate steps: a
// search between them does not see the new vector; a failed put leaves the index untouched.
#include "core/vessik.h"
#include "runtime/runtime.h"
#include "types/log.h"
#include "vector/embedding.h"

namespace vessik {

void Vessik::rebuild_vector_index() {
  storage_->for_each_current([&](const FullKey& key, const VersionedValue& version) {
    if (!version.value) return;
    if (auto vector = vector_from_description(*version.value)) vector_index_->insert(key, std::move(*vector));
  });
}

asio::awaitable<Result<VersionedValue>> Vessik::embed(std::string ns, std::string key, Vector vector,
                                                      std::optional<Json> metadata) {
  Json description = vector_to_json(vector, metadata);
  FullKey full{ns, key};
  auto putting = put_value(std::move(ns), std::move(key), std::move(description));
  auto stored = co_await std::move(putting);
  if (!stored) co_return stored;
  log::event(log::Target::kCore, log::Level::kDebug, "Vector embedding stored",
             {{"namespace", full.ns}, {"key", full.key}});
  index_insert(full, std::move(vector));
  co_return stored;
}

asio::awaitable<Result<VersionedValue>> Vessik::put_similar_content(std::string ns, std::string key, Json content,
                                                                    std::optional<Json> metadata) {
  Vector embedding = synthesize_embedding(content, kSynthesisDimensions);
  auto embedding_put = embed(std::move(ns), std::move(key), std::move(embedding), std::move(metadata));
  co_return co_await std::move(embedding_put);
}

namespace {

std::vector<VectorSearchResult> search_index(const VectorIndex& index, const std::optional<std::string>& ns,
                                             const Vector& query, const SearchOptions& options) {
  auto results = ns ? index.search_namespace(*ns, query, options) : index.search(query, options);
  log::event(log::Target::kCore, log::Level::kDebug, "Vector search completed",
             {{"results", std::to_string(results.size())}});
  return results;
}

}  // namespace

std::vector<VectorSearchResult> Vessik::search_similar_now(const std::optional<std::string>& ns, const Vector& query,
                                                           const SearchOptions& options) const {
  return search_index(*vector_index_, ns, query, options);
}

asio::awaitable<std::vector<VectorSearchResult>> Vessik::search_similar(std::optional<std::string> ns, Vector query,
                                                                        SearchOptions options) {
  // The scan holds the index by its own reference, never this object: a cancelled caller may
  // release the database while the scan still runs on the pool.
  auto scanning =
      runtime::run_blocking([index = vector_index_, ns = std::move(ns), query = std::move(query),
                             options = std::move(options)] { return search_index(*index, ns, query, options); });
  co_return co_await std::move(scanning);
}

asio::awaitable<std::vector<VectorSearchResult>> Vessik::find_similar_content(std::optional<std::string> ns,
                                                                              Json content, uint64_t top_k) {
  Vector query = synthesize_embedding(content, kSynthesisDimensions);
  auto searching = search_similar(std::move(ns), std::move(query), SearchOptions{std::nullopt, top_k, 0.0f});
  co_return co_await std::move(searching);
}

std::optional<Vector> Vessik::indexed_vector(std::string_view ns, std::string_view key) const {
  return vector_index_->get(ns, key);
}

}  // namespace vessik
