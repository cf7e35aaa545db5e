// Bodies of the cluster methods: the clustered start and the node's stop.
#pragma once

#include <memory>
#include <string>

#include "bridge.h"
#include "core/vessik.h"

namespace vessik::py {

// Opens the database at `path`, starts a node on it with `config`; the result is the tuple
// (ClusterNode, Database).
Body start_with_db_body(std::string path, ClusterConfig config);
// Stops the node's loops; the result is None.
Body stop_node_body(std::shared_ptr<ClusterNode> node);

}  // namespace vessik::py
