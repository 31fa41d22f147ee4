// A primary with replicas (--replicaof), all on loopback, optionally protected by a password.
// The constructor returns once every replica reports its link to the primary as up.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redis_server.hpp"

namespace test_support {

struct ReplicaSetOptions {
  size_t replicas = 2;
  std::optional<std::string> password;  // requirepass on every node, masterauth on the replicas
};

class ReplicaSet {
 public:
  explicit ReplicaSet(ReplicaSetOptions opts = {});
  ReplicaSet(const ReplicaSet&) = delete;
  ReplicaSet& operator=(const ReplicaSet&) = delete;

  RedisServer& primary() { return *primary_; }
  RedisServer& replica(size_t i) { return *replicas_.at(i); }
  size_t replica_count() const { return replicas_.size(); }
  // The primary first, then the replicas.
  std::vector<RedisServer*> nodes();
  const std::optional<std::string>& password() const { return password_; }

  // A raw connection to `node`, authenticated when the set has a password.
  RawConnection connect(const RedisServer& node) const;
  // Sends one command on a fresh authenticated connection and returns the raw reply.
  std::string command(const RedisServer& node, const std::vector<std::string>& args) const;

  // Waits until the replicas have caught up with every write made on the primary so far.
  void wait_for_sync();

 private:
  std::optional<std::string> password_;
  std::unique_ptr<RedisServer> primary_;
  std::vector<std::unique_ptr<RedisServer>> replicas_;
};

}  // namespace test_support
