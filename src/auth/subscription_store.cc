/*
 * Builds a subscription store from its own clone of the context's distinctions and the
 * subscription-kind root, handed out as a shared pointer.
 */
#include "auth/subscription_store.h"

namespace vessik {

SubscriptionStore::SubscriptionStore(const DistinctionContext& context)
    : context_(clone_root_distinctions(context)), root_(root_for_kind(context.roots, RootKind::kSubscription)) {}

std::shared_ptr<SubscriptionStore> subscription_store_new(const DistinctionContext& context) {
  return std::make_shared<SubscriptionStore>(context);
}

}  // namespace vessik
