// Key slots as a cluster-enabled server computes them, for keys full of braces.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <random>
#include <string>

#include "cluster_routing.hpp"
#include "redis_server.hpp"

namespace {

// Another test process can take the bus port before the server binds it: fresh ones then.
std::unique_ptr<test_support::RedisServer> cluster_enabled_server() {
  for (int attempt = 0;; ++attempt) {
    try {
      return std::make_unique<test_support::RedisServer>(test_support::ServerOptions{
          .extra_args = {"--cluster-enabled", "yes", "--cluster-port", std::to_string(test_support::free_port())}});
    } catch (const std::exception&) {
      if (attempt == 4) throw;
    }
  }
}

TEST(ClusterKeySlotServer, RandomKeysMatchClusterKeyslot) {
  auto server = cluster_enabled_server();
  auto conn = test_support::RawConnection::tcp(server->host(), server->port());
  std::mt19937_64 rng(10000);
  // Braces, a few letters and raw bytes, so that tags open, close, nest and stay empty.
  const std::string alphabet("{{{}}}ab\0\xff", 10);
  for (int i = 0; i < 10000; ++i) {
    std::string key(rng() % 12, '\0');
    for (char& c : key) c = rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    const std::string reply = conn.command({"CLUSTER", "KEYSLOT", key});
    ASSERT_EQ(reply, ":" + std::to_string(redis::key_hash_slot(key)) + "\r\n") << "key #" << i;
  }
}

}  // namespace
