// A slot moved between two primaries of a real cluster the way an operator does it: both sides
// marked, the keys moved with MIGRATE, then the new owner named on every primary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "redis_cluster.hpp"

namespace cluster_request_test {

// Starts moving `slot` from its primary to another: both sides marked, no key moved yet.
struct Migration {
  test_support::RedisCluster& cluster;
  uint16_t slot;
  test_support::RedisServer* from;
  test_support::RedisServer* to;

  Migration(test_support::RedisCluster& c, uint16_t s)
      : cluster(c), slot(s), from(&c.primary_for_slot(s)), to(nullptr) {
    for (auto* p : cluster.primaries())
      if (p != from) to = p;
    const std::string n = std::to_string(slot);
    cluster.command(*to, {"CLUSTER", "SETSLOT", n, "IMPORTING", cluster.node_id(*from)});
    cluster.command(*from, {"CLUSTER", "SETSLOT", n, "MIGRATING", cluster.node_id(*to)});
  }

  void move_key(const std::string& key) {
    cluster.command(*from, {"MIGRATE", to->host(), std::to_string(to->port()), key, "0", "5000"});
  }

  // Moves the keys the old owner still holds, up to `limit`; the number moved.
  size_t move_keys(size_t limit) {
    const std::string raw =
        cluster.command(*from, {"CLUSTER", "GETKEYSINSLOT", std::to_string(slot), std::to_string(limit)});
    // The raw reply: "*n\r\n$len\r\nkey\r\n..."
    std::vector<std::string> keys;
    size_t at = raw.find("\r\n");
    while (at != std::string::npos && at + 2 < raw.size()) {
      at += 2;
      if (raw[at] != '$') break;
      const size_t len_end = raw.find("\r\n", at);
      const size_t len = std::stoul(raw.substr(at + 1, len_end - at - 1));
      keys.push_back(raw.substr(len_end + 2, len));
      at = len_end + 2 + len;
    }
    for (const auto& key : keys) move_key(key);
    return keys.size();
  }

  // The new owner serves the slot, by every primary's account.
  void finish() {
    const std::string n = std::to_string(slot);
    const std::string id = cluster.node_id(*to);
    cluster.command(*to, {"CLUSTER", "SETSLOT", n, "NODE", id});
    cluster.command(*from, {"CLUSTER", "SETSLOT", n, "NODE", id});
    for (auto* p : cluster.primaries())
      if (p != from && p != to) cluster.command(*p, {"CLUSTER", "SETSLOT", n, "NODE", id});
  }
};

}  // namespace cluster_request_test
