// Anti-entropy between two nodes on loopback, each with an in-memory store (no log: this measures
// the exchange, not the durability of what is taken). For stores of 10k and 100k keys (and 1M with
// --large): the catch-up of a node that missed 10,000 writes (updates of existing keys), as one
// pass at first contact (time, bytes both nodes sent), then one pass between the two nodes in sync
// (time, bytes). The reference for bytes is the one frame that lists every key with its current
// write id (what a requester sent before ranges were compared), which no longer fits a frame past
// about 130,000 keys. Each row is the median of --runs runs (default 3; 1 with --large).
//
//     build/dev/bench/bench_anti_entropy [--runs N] [--large]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/cpp/bench_member.h"
#include "cluster/cluster_node.h"
#include "network/framing.h"
#include "runtime/run_sync.h"
#include "runtime/runtime.h"

namespace {

using namespace vessik;
using Clock = std::chrono::steady_clock;

using bench::Member;

struct Row {
  double catch_up_s, sync_s;
  uint64_t catch_up_bytes, sync_bytes, reference_bytes;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

uint64_t sent(const Member& a, const Member& b) { return a.node->sync_bytes_sent() + b.node->sync_bytes_sent(); }

Row run(size_t keys, size_t missed) {
  Member a = bench::start_member();
  Member b = bench::start_member();
  for (size_t i = 0; i < keys; ++i) {
    const std::string key = "key" + std::to_string(i);
    auto v = a.storage->storage_put("ns", key, Json::object({{"i", static_cast<int64_t>(i)}}), &a.node->clock_name());
    (void)b.storage->apply_replica_version({"ns", key}, std::move(*v));
  }
  std::mt19937_64 rng(keys);
  std::vector<std::string> changed;
  for (size_t i = 0; i < missed; ++i) {
    changed.push_back("key" + std::to_string(rng() % keys));
    (void)a.storage->storage_put("ns", changed.back(), Json::object({{"missed", static_cast<int64_t>(i)}}),
                                 &a.node->clock_name());
  }
  // What the one-frame request listed: every key with its current write id.
  net::SyncRequest reference{a.node->node_id(), {}, {}};
  for (const auto& ns : a.storage->storage_list_namespaces()) {
    for (auto& key : a.storage->storage_list_keys(ns)) {
      auto current = a.storage->storage_get(ns, key);
      reference.keys.insert_or_assign(FullKey{ns, key}, current->write_id);
    }
  }
  Row row{};
  row.reference_bytes = net::encode_message(reference)->size() + 4;

  const Timestamp now = Timestamp::now();
  const net::PeerInfo peer{b.node->node_id(), b.node->bound_address(), now, now, net::PeerStatus::kHealthy};
  uint64_t before = sent(a, b);
  auto t0 = Clock::now();
  const bool caught_up = runtime::run_sync(a.node->anti_entropy_with(peer));
  row.catch_up_s = seconds_since(t0);
  row.catch_up_bytes = sent(a, b) - before;
  for (const auto& key : changed) {
    if (!caught_up || a.storage->storage_get("ns", key)->write_id != b.storage->storage_get("ns", key)->write_id) {
      std::fprintf(stderr, "catch-up incomplete at %s\n", key.c_str());
      std::exit(1);
    }
  }
  before = sent(a, b);
  t0 = Clock::now();
  (void)runtime::run_sync(a.node->anti_entropy_with(peer));
  row.sync_s = seconds_since(t0);
  row.sync_bytes = sent(a, b) - before;
  runtime::run_sync(a.node->stop());
  runtime::run_sync(b.node->stop());
  return row;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool large = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--large") == 0) {
      large = true;
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    }
  }
  std::vector<size_t> sizes = {10'000, 100'000};
  if (large) sizes = {1'000'000};
  if (large && runs == 3) runs = 1;
  std::printf("%-9s %12s %14s %10s %12s %14s %10s\n", "keys", "catch-up s", "catch-up B", "in-sync s", "in-sync B",
              "one-frame B", "B ratio");
  for (size_t keys : sizes) {
    std::vector<Row> rows;
    for (int r = 0; r < runs; ++r) rows.push_back(run(keys, 10'000));
    std::vector<double> cs, ss;
    std::vector<uint64_t> cb, sb;
    for (const auto& row : rows) {
      cs.push_back(row.catch_up_s);
      ss.push_back(row.sync_s);
      cb.push_back(row.catch_up_bytes);
      sb.push_back(row.sync_bytes);
    }
    const uint64_t reference = rows.front().reference_bytes;
    std::printf("%-9zu %12.2f %14llu %10.2f %12llu %14llu %10.4f\n", keys, median(cs),
                static_cast<unsigned long long>(median(cb)), median(ss), static_cast<unsigned long long>(median(sb)),
                static_cast<unsigned long long>(reference), static_cast<double>(median(sb)) / reference);
  }
  return 0;
}
