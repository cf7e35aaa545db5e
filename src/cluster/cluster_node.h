// ClusterNode: a database's link to its peers. The put paths hand every local write to
// broadcast_write, which returns at once: sending and acknowledgements run on tasks of the node's
// own. A node without peers sends nothing.
#pragma once

#include <memory>

#include "storage/causal_storage.h"

namespace vessik {

class ClusterNode {
 public:
  ClusterNode(std::shared_ptr<CausalStorage> storage, std::shared_ptr<quorl::Engine> engine);
  virtual ~ClusterNode() = default;

  // Never waits for a peer and reports nothing to its caller.
  virtual void broadcast_write(const FullKey& key, const VersionedValue& version);

  const std::shared_ptr<CausalStorage>& storage() const { return storage_; }

  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

 private:
  std::shared_ptr<CausalStorage> storage_;
  std::shared_ptr<quorl::Engine> engine_;
};

}  // namespace vessik
