// The core objects that Python instances hold by counted reference. Declared here so the classes
// can be registered before their methods reach into the core.
#pragma once

#include <memory>
#include <string>

namespace vessik {
class Vessik;
class ClusterNode;
}  // namespace vessik

namespace vessik::py {

struct DatabaseContent {
  std::shared_ptr<Vessik> db;
};

struct WorkspaceContent {
  std::string name;
  std::shared_ptr<Vessik> db;
};

struct IdentityManagerContent {
  std::shared_ptr<Vessik> db;
};

struct ClusterNodeContent {
  std::shared_ptr<ClusterNode> node;
};

}  // namespace vessik::py
