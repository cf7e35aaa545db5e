// LruList: the recency order of a set of keys. touch() makes a key the most recent (adding it
// when new), evict() removes the least recent; both O(1). Not synchronised: the owner locks.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorl {

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruList {
 public:
  // Returns true when the key was new.
  bool touch(const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    order_.push_front(key);
    index_.emplace(key, order_.begin());
    return true;
  }

  // The least recently touched key, removed; none when empty.
  std::optional<K> evict() {
    if (order_.empty()) return std::nullopt;
    K key = std::move(order_.back());
    order_.pop_back();
    index_.erase(key);
    return key;
  }

  // The least recently touched key, left in place.
  const K* oldest() const { return order_.empty() ? nullptr : &order_.back(); }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  bool contains(const K& key) const { return index_.count(key) != 0; }
  size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  void clear() {
    index_.clear();
    order_.clear();
  }

  // Most recent first.
  const std::list<K>& order() const { return order_; }

 private:
  std::list<K> order_;  // front = most recent
  std::unordered_map<K, typename std::list<K>::iterator, Hash, Eq> index_;
};

}  // namespace quorl
