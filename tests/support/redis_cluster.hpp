// A real cluster on 127.0.0.1 (3 primaries with a replica each by default), made by
// `redis-cli --cluster create`, for tests of routing, redirects and failover. Each node has
// its own temporary directory and a second free port for the cluster bus. One cluster per
// test process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redis_server.hpp"
#include "tls_certs.hpp"

namespace test_support {

struct ClusterOptions {
  size_t primaries = 3;  // 1 with no replicas: a lone node owning every slot
  size_t replicas_per_primary = 1;
  std::vector<std::string> extra_args{};  // appended to every node's command line
  // per-node extra arguments (index -> args), e.g. cluster-announce-port for one node
  std::map<size_t, std::vector<std::string>> node_args{};
  // Nodes serve TLS only (no plain port), bus and replication included, with certificates the
  // cluster makes (`tls_certs()`). Clients need no certificate.
  bool tls = false;
  bool tls_dns_only_cert = false;                // nodes present the certificate that names only "localhost"
  std::chrono::milliseconds node_timeout{2000};  // --cluster-node-timeout
};

struct SlotRange {
  uint16_t first = 0;
  uint16_t last = 0;
  bool operator==(const SlotRange&) const = default;
};

class RedisCluster {
 public:
  explicit RedisCluster(ClusterOptions opts = {});  // started and ready, or throws (nodes stopped)
  ~RedisCluster();                                  // stops every node by pid
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  size_t size() const { return nodes_.size(); }
  RedisServer& node(size_t i) { return *nodes_.at(i); }
  std::vector<RedisServer*> nodes();

  // Current roles, asked from the servers (they change after failovers). Nodes that are
  // stopped or paused are left out of these and of the look-ups below.
  std::vector<RedisServer*> primaries();
  std::vector<RedisServer*> replicas();
  std::vector<RedisServer*> replicas_of(const RedisServer& primary);
  // The primary that serves `slot` by its own account (the newest config epoch when, during a
  // failover, two still claim it); throws when none does.
  RedisServer& primary_for_slot(uint16_t slot);
  RedisServer& primary_for_key(const std::string& key);
  // CLUSTER KEYSLOT, asked from a running node.
  uint16_t key_slot(const std::string& key);
  // CLUSTER MYID.
  std::string node_id(const RedisServer& node);
  // The slots of the node's shard as the node sees them: its own as a primary, its primary's
  // as a replica. Slots in migration count for their owner.
  std::vector<SlotRange> slot_ranges(const RedisServer& node);

  // One command on a fresh raw connection to `node` (TLS when the cluster is); the raw reply.
  std::string command(const RedisServer& node, const std::vector<std::string>& args);
  // Every node's CLUSTER SLOTS the same, every range with its replicas, replica links up
  // (`master_link_status:up`), and `cluster_state:ok` everywhere. Every node must be running
  // and not paused (restart or resume first); throws when `limit` passes.
  void wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const ClusterOptions& options() const { return opts_; }
  // The certificates of a TLS cluster (the CA to trust is `ca_cert()`); throws otherwise.
  const TlsCerts& tls_certs() const;

 private:
  std::unique_ptr<RedisServer> start_node(size_t index, std::vector<int>& taken);
  void create();
  // Empty when ready, else what is not yet.
  std::string readiness_problem();
  std::vector<RedisServer*> reachable();

  ClusterOptions opts_;
  std::unique_ptr<TlsCerts> certs_;  // outlives the nodes that use the files
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

}  // namespace test_support
