// Bodies of the causal-link and graph-analytics methods. Each awaits one graph operation of the
// core database and builds its Python result at completion, under the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bodies.h"

namespace vessik::py {

Body put_with_causal_links_body(DbHandle db, std::string ns, std::string key, Json value,
                                std::vector<std::string> parent_keys);
Body are_connected_body(DbHandle db, std::string ns, std::string key_a, std::string key_b);
Body get_connection_path_body(DbHandle db, std::string ns, std::string key_a, std::string key_b);
Body get_highly_connected_body(DbHandle db, std::optional<std::string> ns, uint64_t k);
Body random_walk_combinations_body(DbHandle db, uint64_t n, uint64_t steps);
Body find_similar_unconnected_pairs_body(DbHandle db, std::optional<std::string> ns, uint64_t k, float threshold);

}  // namespace vessik::py
