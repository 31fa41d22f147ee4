// Reconnecting node connections against real servers: a killed connection is replaced without
// any request noticing it, the statistics follow the node, and dropping the client leaves
// nothing running.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "client/client.hpp"
#include "client_statistics.hpp"
#include "client_test_util.hpp"
#include "replica_set.hpp"

namespace {

using namespace client_test;
using pelgo::client::CoreClient;
using pelgo::client::StandaloneClient;
using test_support::RawConnection;
using test_support::RedisServer;

// Ids of the normal clients of a server other than `admin` itself.
std::set<std::string> other_client_ids(RawConnection& admin) {
  std::string me = admin.command({"CLIENT", "ID"});
  me = me.substr(1, me.find('\r') - 1);
  std::string list = admin.command({"CLIENT", "LIST", "TYPE", "normal"});
  std::set<std::string> ids;
  for (size_t at = list.find("id="); at != std::string::npos; at = list.find("id=", at + 3)) {
    if (at > 0 && list[at - 1] != '\n' && list[at - 1] != '\r' && list[at - 1] != '\n' && list[at - 1] != '$' &&
        !(list[at - 1] >= '0' && list[at - 1] <= '9'))
      continue;
    std::string id = list.substr(at + 3, list.find(' ', at) - at - 3);
    if (id != me) ids.insert(id);
  }
  return ids;
}

// Polls `pred` every 10 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

redis::ClientConfig fast_backoff(redis::ClientConfig c) {
  c.reconnect_backoff = redis::ReconnectBackoff{3, 10, 2, 0};
  return c;
}

TEST(Reconnect, KilledConnectionIsReplacedAndEverythingEndsWithTheClient) {
  RedisServer server;
  auto admin = RawConnection::tcp(server.host(), server.port());
  IoThread io;
  const uint64_t connections0 = logger_core::total_connections();
  const uint64_t clients0 = logger_core::total_clients();

  std::optional<CoreClient> client;
  std::optional<StandaloneClient> standalone;
  io.run([](redis::ClientConfig config, std::optional<CoreClient>& client,
            std::optional<StandaloneClient>& standalone) -> asio::awaitable<void> {
    auto c = co_await pelgo::client::new_core_client(std::move(config), std::nullopt);
    EXPECT_TRUE(c);
    if (!c) co_return;
    client = *c;
    auto inner = co_await pelgo::client::get_inner_client(*c);
    standalone = std::get<StandaloneClient>(*inner);
  }(fast_backoff(config_for(server)), client, standalone));
  ASSERT_TRUE(standalone);
  const auto watch = standalone->nodes()[0].watch();
  EXPECT_EQ(logger_core::total_connections(), connections0 + 1);
  EXPECT_EQ(logger_core::total_clients(), clients0 + 1);

  // The server closes the node's connection while no request runs: the connection checker
  // hears of it and a new connection is made without any traffic from the client.
  auto first = other_client_ids(admin);
  ASSERT_EQ(first.size(), 1u);
  admin.command({"CLIENT", "KILL", "ID", *first.begin()});
  EXPECT_TRUE(eventually(
      [&] {
        auto now = other_client_ids(admin);
        return now.size() == 1 && *now.begin() != *first.begin();
      },
      std::chrono::seconds(3)));

  // With new connections refused the node stays reconnecting and is counted out meanwhile.
  // Room for the admin connection only, once the node's connection is gone.
  std::string set_max = admin.command({"CONFIG", "SET", "maxclients", "1"});
  ASSERT_EQ(set_max.rfind("+OK", 0), 0u) << set_max;
  auto second = other_client_ids(admin);
  ASSERT_EQ(second.size(), 1u);
  admin.command({"CLIENT", "KILL", "ID", *second.begin()});
  auto reconnecting = [&] {
    bool r = false;
    io.on_io([&] { r = !standalone->nodes()[0].is_not_reconnecting(); });
    return r;
  };
  EXPECT_TRUE(eventually(reconnecting, std::chrono::seconds(3)));
  EXPECT_EQ(logger_core::total_connections(), connections0);
  admin.command({"CONFIG", "SET", "maxclients", "10000"});
  EXPECT_TRUE(eventually([&] { return !reconnecting(); }, std::chrono::seconds(3)));
  EXPECT_EQ(logger_core::total_connections(), connections0 + 1);

  auto ping = io.run(pelgo::client::core_send_command(*client, cmd("PING")));
  EXPECT_TRUE(ping) << redis::fmt_error(ping.error());

  io.on_io([&] {
    standalone.reset();
    client.reset();
  });
  EXPECT_EQ(logger_core::total_connections(), connections0);
  EXPECT_EQ(logger_core::total_clients(), clients0);
  // Dropping the client wakes the checker, which ends; with it the node and its connection go.
  EXPECT_TRUE(eventually(
      [&] {
        bool gone = false;
        io.on_io([&] { gone = watch.expired(); });
        return gone;
      },
      std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return other_client_ids(admin).empty(); }, std::chrono::seconds(3)));
}

TEST(Reconnect, SelectedDatabaseSurvivesReconnect) {
  test_support::ReplicaSet set;
  auto admin = set.connect(set.primary());
  admin.command({"SET", "k", "db0"});
  admin.command({"SELECT", "3"});
  admin.command({"SET", "k", "db3"});
  IoThread io;
  auto config = fast_backoff(config_for({&set.primary(), &set.replica(0), &set.replica(1)}));
  io.run([](redis::ClientConfig config, RawConnection& admin) -> asio::awaitable<void> {
    auto client = co_await pelgo::client::new_core_client(std::move(config), std::nullopt);
    EXPECT_TRUE(client);
    if (!client) co_return;
    auto selected = co_await pelgo::client::core_send_command(*client, cmd("SELECT", "3"));
    EXPECT_TRUE(selected && selected->is<redis::Okay>());
    auto inner = co_await pelgo::client::get_inner_client(*client);
    for (const auto& node : std::get<StandaloneClient>(*inner).nodes())
      EXPECT_EQ(node.connection_info().settings.db, 3);

    auto before = other_client_ids(admin);
    admin.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    bool replaced = false;
    for (int i = 0; i < 300 && !replaced; ++i) {
      co_await sleep_ms(10);
      auto now = other_client_ids(admin);
      replaced = now.size() == 1 && !before.contains(*now.begin());
    }
    EXPECT_TRUE(replaced);
    auto got = co_await pelgo::client::core_send_command(*client, cmd("GET", "k"));
    EXPECT_TRUE(got) << redis::fmt_error(got.error());
    if (got) {
      EXPECT_EQ(text_of(*got), "db3");
    }
  }(config, admin));
}

}  // namespace
