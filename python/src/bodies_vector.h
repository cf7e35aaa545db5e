// Bodies of the vector, content-embedding and expiry methods. Each calls one operation of the
// database object and builds its Python result at completion.
#pragma once

#include <optional>
#include <string>

#include "bodies.h"

namespace vessik::py {

Body embed_body(DbHandle db, std::string ns, std::string key, Vector vector, std::optional<Json> metadata);
Body put_similar_body(DbHandle db, std::string ns, std::string key, Json content, std::optional<Json> metadata);
Body similar_body(DbHandle db, std::optional<std::string> ns, Vector query, SearchOptions options);
Body find_similar_body(DbHandle db, std::optional<std::string> ns, Json content, uint64_t top_k);

Body put_with_ttl_body(DbHandle db, std::string ns, std::string key, Json value, uint64_t ttl);
Body put_similar_with_ttl_body(DbHandle db, std::string ns, std::string key, Json content, uint64_t ttl,
                               std::optional<Json> metadata);
Body cleanup_expired_body(DbHandle db);
Body get_ttl_remaining_body(DbHandle db, std::string ns, std::string key);
Body list_expiring_soon_body(DbHandle db, uint64_t within);

}  // namespace vessik::py
