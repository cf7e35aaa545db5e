// Expiring values. The clock is the store's key count, read afresh at each use; a record lives
// in "__ttl_index" as an ordinary in-memory entry (never logged), so a reopened database brings
// its values back without expiry. A cleanup pass judges the records it lists against one clock
// reading, then handles each expired one under its record key's expiry hold, which an expiring
// put of the same item holds too (lock order: expiry hold, then anything the put path takes).
#include <limits>

#include "core/vessik.h"
#include "types/log.h"

namespace vessik {
namespace {

constexpr const char* kTtlNamespace = "__ttl_index";

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// "{ns}:{key}" with every ':' and backslash of the namespace escaped by a backslash: the first
// unescaped ':' ends the namespace, so no two items share a record ("a:b" + "c" and "a" + "b:c" no longer meet).
// A namespace without either character keeps the plain form.
std::string record_key(const std::string& ns, const std::string& key) {
  std::string out;
  out.reserve(ns.size() + key.size() + 1);
  for (char c : ns) {
    if (c == ':' || c == '\\') out += '\\';
    out += c;
  }
  out += ':';
  out += key;
  return out;
}

std::optional<uint64_t> non_negative_integer(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// `member` of an object, when the value is one and holds it.
const Json* member(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

// What a record says: its expiry tick, and the item it names when both texts are strings.
struct Record {
  uint64_t expires_at;
  std::optional<FullKey> item;
};

std::optional<Record> read_record(const VersionedValue& version) {
  if (!version.value) return std::nullopt;
  const Json* expires = member(*version.value, "expires_at");
  auto at = expires ? non_negative_integer(*expires) : std::nullopt;
  if (!at) return std::nullopt;
  Record record{*at, std::nullopt};
  const Json* ns = member(*version.value, "namespace");
  const Json* key = member(*version.value, "key");
  if (ns && key && ns->is_string() && key->is_string())
    record.item = FullKey{ns->get<std::string>(), key->get<std::string>()};
  return record;
}

}  // namespace

asio::awaitable<Result<VersionedValue>> Vessik::put_expiring(std::string ns, std::string key, Json value,
                                                             uint64_t ttl) {
  const std::string rkey = record_key(ns, key);
  auto holding = expiry_order_.lock(rkey);
  auto hold = co_await std::move(holding);
  auto putting = put_value(ns, key, std::move(value));
  auto stored = co_await std::move(putting);
  if (!stored) co_return stored;
  // Read after the put (it counts a new item key), before the record (it does not count it).
  const uint64_t expires_at = saturating_add(storage_->storage_key_count(), ttl);
  Json record = Json::object();
  record["namespace"] = ns;
  record["key"] = key;
  record["expires_at"] = expires_at;
  (void)storage_->storage_put(kTtlNamespace, rkey, std::move(record));
  log::event(log::Target::kCore, log::Level::kDebug, "Value stored with TTL",
             {{"namespace", ns}, {"key", key}, {"ttl_ticks", std::to_string(ttl)}});
  co_return stored;
}

asio::awaitable<Result<VersionedValue>> Vessik::put_similar_expiring(std::string ns, std::string key, Json content,
                                                                     uint64_t ttl, std::optional<Json> metadata) {
  auto embedding = put_similar_content(ns, key, content, std::move(metadata));
  auto described = co_await std::move(embedding);
  if (!described) co_return described;
  auto expiring = put_expiring(std::move(ns), std::move(key), std::move(content), ttl);
  co_return co_await std::move(expiring);
}

// An expired record as a pass found it: the record's version, and the item's current version then.
struct Vessik::ExpiredRecord {
  std::string record_key;
  std::string write_id;
  std::optional<FullKey> item;
  std::optional<std::string> item_write_id;
};

namespace {

std::optional<std::string> current_write_id(const CausalStorage& storage, const FullKey& key) {
  auto version = storage.storage_get(key.ns, key.key);
  if (!version) return std::nullopt;
  return std::move(version->write_id);
}

}  // namespace

std::vector<Vessik::ExpiredRecord> Vessik::collect_expired(const CausalStorage& storage, uint64_t now) {
  std::vector<ExpiredRecord> expired;
  for (auto& rkey : storage.storage_list_keys(kTtlNamespace)) {
    auto version = storage.storage_get(kTtlNamespace, rkey);
    if (!version) continue;
    auto record = read_record(*version);
    if (!record || record->expires_at > now) continue;
    ExpiredRecord found{std::move(rkey), version->write_id, std::move(record->item), std::nullopt};
    if (found.item) found.item_write_id = current_write_id(storage, *found.item);
    expired.push_back(std::move(found));
  }
  return expired;
}

asio::awaitable<bool> Vessik::remove_expired(const ExpiredRecord& found) {
  // A renewal holds the record key from its value to its record, so under this hold the record
  // and the item are either both as found or one of them is newer: then the item is no longer
  // the one that expired, and it stays. A second pass finds the record blanked.
  auto holding = expiry_order_.lock(found.record_key);
  auto hold = co_await std::move(holding);
  auto record_now = storage_->storage_get(kTtlNamespace, found.record_key);
  if (!record_now || record_now->write_id != found.write_id) co_return false;
  bool removed = false;
  if (found.item) {
    const FullKey& item = *found.item;
    if (current_write_id(*storage_, item) != found.item_write_id) co_return false;
    // The delete also drops the item's vector, whether or not it succeeds.
    auto deleting = delete_key(item.ns, item.key);
    auto deleted = co_await std::move(deleting);
    if (!deleted) {
      // The record stays live, so the next pass tries this item again.
      log::event(log::Target::kCore, log::Level::kWarn, "Failed to remove expired item",
                 {{"error", deleted.error().display()}, {"namespace", item.ns}, {"key", item.key}});
      co_return false;
    }
    removed = true;
    log::event(log::Target::kCore, log::Level::kTrace, "Expired item removed",
               {{"namespace", item.ns}, {"key", item.key}});
  }
  // A malformed expired record names no item: it is blanked without a delete.
  (void)storage_->storage_put(kTtlNamespace, found.record_key, Json(nullptr));
  co_return removed;
}

asio::awaitable<uint64_t> Vessik::cleanup_expired() {
  const uint64_t now = storage_->storage_key_count();
  uint64_t removed = 0;
  for (const ExpiredRecord& found : collect_expired(*storage_, now)) {
    auto removing = remove_expired(found);
    if (co_await std::move(removing)) ++removed;
  }
  log::event(log::Target::kCore, log::Level::kInfo, "TTL cleanup completed", {{"removed", std::to_string(removed)}});
  co_return removed;
}

asio::awaitable<std::optional<uint64_t>> Vessik::get_ttl_remaining(std::string ns, std::string key) {
  auto looking = lookup_tiered(ns, key);
  auto found = co_await std::move(looking);
  if (!found || !found->value) co_return std::nullopt;
  std::optional<uint64_t> expires_at;
  const Json* ticks = member(*found->value, "__metadata");
  ticks = ticks ? member(*ticks, "__ttl") : nullptr;
  ticks = ticks ? member(*ticks, "expires_at_ticks") : nullptr;
  if (ticks) expires_at = non_negative_integer(*ticks);
  if (!expires_at) {
    // The value carries no expiry of its own: the expiring puts keep it in the key's record. A
    // record written by hand under this name may name another item, so it must name this one.
    auto version = storage_->storage_get(kTtlNamespace, record_key(ns, key));
    auto record = version ? read_record(*version) : std::nullopt;
    if (record && record->item == FullKey{ns, key}) expires_at = record->expires_at;
  }
  if (!expires_at) co_return std::nullopt;
  co_return saturating_sub(*expires_at, storage_->storage_key_count());
}

std::vector<Vessik::ExpiringItem> Vessik::list_expiring_soon(uint64_t within) const {
  const uint64_t deadline = saturating_add(storage_->storage_key_count(), within);
  const uint64_t now = storage_->storage_key_count();
  std::vector<ExpiringItem> out;
  for (const auto& rkey : storage_->storage_list_keys(kTtlNamespace)) {
    auto version = storage_->storage_get(kTtlNamespace, rkey);
    if (!version) continue;
    auto record = read_record(*version);
    if (!record || record->expires_at > deadline || !record->item) continue;
    out.push_back(ExpiringItem{record->item->ns, record->item->key, saturating_sub(record->expires_at, now)});
  }
  return out;
}

}  // namespace vessik
