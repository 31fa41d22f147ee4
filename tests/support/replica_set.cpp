/*
 * Starts a primary and its replicas as real server processes and gives out raw connections to
 * them. The constructor's order matters: the primary comes first because each replica's command
 * line carries its port, passwords follow once the nodes answer, and only then are the replication
 * links polled. Each command dials its own connection, so a poll carries nothing over from the one
 * before.
 */
#include "replica_set.hpp"

#include <chrono>
#include <stdexcept>

namespace test_support {

namespace {

// The PING readiness check of RedisServer needs a server without a password, so the password
// is set once the process answers.
void require_password(const RedisServer& node, const std::string& password) {
  auto c = RawConnection::tcp(node.host(), node.port());
  std::string r = c.command({"CONFIG", "SET", "requirepass", password});
  // rfind at position 0 matches only a prefix, so an error reply that quotes "+OK" further in
  // still throws.
  if (r.rfind("+OK", 0) != 0) throw std::runtime_error("CONFIG SET requirepass failed: " + r);
}

// Turns a timeout into an exception, so a set that never settles fails after 30 s with the name of
// the awaited step.
void wait_until(const std::function<bool()>& pred, const char* what) {
  if (!wait_for(pred, std::chrono::seconds(30)))
    throw std::runtime_error(std::string("replica set: timed out waiting for ") + what);
}

}  // namespace

ReplicaSet::ReplicaSet(ReplicaSetOptions opts) : password_(opts.password) {
  primary_ = std::make_unique<RedisServer>();
  for (size_t i = 0; i < opts.replicas; ++i) {
    ServerOptions so;
    so.extra_args = {"--replicaof", primary_->host(), std::to_string(primary_->port()), "--repl-diskless-sync-delay",
                     "0"};
    // A replica must authenticate to a primary that has requirepass, so it gets the password on
    // its command line.
    if (password_) so.extra_args.insert(so.extra_args.end(), {"--masterauth", *password_});
    replicas_.push_back(std::make_unique<RedisServer>(so));
  }
  if (password_) {
    require_password(*primary_, *password_);
    for (auto& r : replicas_) require_password(*r, *password_);
  }
  wait_until(
      [&] {
        // One pass must find every link up; with no replicas it holds at once.
        for (auto& r : replicas_)
          if (command(*r, {"INFO", "REPLICATION"}).find("master_link_status:up") == std::string::npos) return false;
        return true;
      },
      "replica links");
}

std::vector<RedisServer*> ReplicaSet::nodes() {
  std::vector<RedisServer*> out{primary_.get()};
  for (auto& r : replicas_) out.push_back(r.get());
  return out;
}

RawConnection ReplicaSet::connect(const RedisServer& node) const {
  auto c = RawConnection::tcp(node.host(), node.port());
  if (password_) {
    std::string r = c.command({"AUTH", *password_});
    if (r.rfind("+OK", 0) != 0) throw std::runtime_error("AUTH failed: " + r);
  }
  return c;
}

std::string ReplicaSet::command(const RedisServer& node, const std::vector<std::string>& args) const {
  auto c = connect(node);
  return c.command(args);
}

void ReplicaSet::wait_for_sync() {
  // WAIT on the primary returns once every replica acknowledged the writes before it.
  std::string want = ":" + std::to_string(replicas_.size());
  wait_until(
      [&] {
        return command(*primary_, {"WAIT", std::to_string(replicas_.size()), "1000"}).rfind(want, 0) == 0;
      },
      "replica acknowledgements");
}

}  // namespace test_support
