#include "cluster/cluster_node.h"

namespace vessik {

ClusterNode::ClusterNode(std::shared_ptr<CausalStorage> storage, std::shared_ptr<quorl::Engine> engine)
    : storage_(std::move(storage)), engine_(std::move(engine)) {}

void ClusterNode::broadcast_write(const FullKey& /*key*/, const VersionedValue& /*version*/) {}

}  // namespace vessik
