// Cluster batches against a real 3-primary/3-replica cluster: a pipeline split by node comes
// back one reply per command in order, also across a live migration and a resharding; a
// transaction runs whole on the node of its keys or is refused before anything is sent; a
// node's lost connection or a transient error stays at that node's places unless the batch's
// flags allow a resend.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "aio/task.hpp"
#include "cluster_async/pipeline_execution.hpp"
#include "cluster_migration_test_util.hpp"
#include "cluster_request_test_util.hpp"
#include "redis_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using namespace cluster_request_test;
using cluster_async_test::run_test;
using cluster_async_test::test_params;
using test_support::RedisCluster;
using test_support::RedisServer;

// A transaction lists only its own commands, without MULTI or EXEC; the flag is what makes it one.
CommandPipeline batch_of(const std::vector<std::vector<std::string>>& commands, bool transaction = false) {
  CommandPipeline p;
  p.is_transaction = transaction;
  for (const auto& c : commands) p.commands.push_back(std::make_shared<Cmd>(command_of(c)));
  return p;
}

// A pipeline as the client front sends it: split by the task.
asio::awaitable<RespResult<ValueList>> send_pipeline(ClusterConnectionHandle handle, CommandPipeline pipeline,
                                                     BatchRetryFlags flags = {}) {
  // Counted before the pipeline is moved away. Offset 0 and count n ask for every reply, one per
  // command.
  const uint64_t n = pipeline.commands.size();
  auto r = co_await route_for_pipeline(std::move(handle), std::make_shared<const CommandPipeline>(std::move(pipeline)),
                                       0, n, flags);
  co_return r;
}

asio::awaitable<RespResult<ValueList>> send_transaction(ClusterConnectionHandle handle, CommandPipeline pipeline) {
  // The replies to skip are the one to MULTI and a QUEUED for each command, so EXEC's reply stands
  // at n + 1. With three commands that skips four replies and takes one, an array of three
  // results.
  const uint64_t n = pipeline.commands.size();
  auto r = co_await route_for_pipeline(std::move(handle), std::make_shared<const CommandPipeline>(std::move(pipeline)),
                                       n + 1, 1, std::nullopt);
  co_return r;
}

// Gives bulk strings as their plain bytes, so a test can compare them with the value it stored;
// other replies keep their formatted text.
std::string shown(const RespValue& v) {
  if (const auto* b = v.get_if<BulkString>()) return b->bytes;
  if (v.is<Okay>()) return "OK";
  return fmt_value(v);
}

std::string list_text(const RespResult<ValueList>& r) {
  if (!r) return "error: " + fmt_error(r.error());
  std::string out;
  for (const auto& v : *r) out += shown(v) + " ";
  return out;
}

ClusterParams params_for_tests() { return test_params(1000ms); }

// What MONITOR on a node shows until a marker command arrives.
struct Monitor {
  // Declared before the socket, which is built on it and so has to be destroyed first.
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  asio::streambuf seen;

  explicit Monitor(const RedisServer& node) {
    socket.connect({asio::ip::make_address(node.host()), static_cast<uint16_t>(node.port())});
    timeval limit{10, 0};  // a lost marker fails the test instead of hanging it
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    asio::write(socket, asio::buffer(std::string("MONITOR\r\n")));
    // Waiting for the OK means the node is already reporting when the constructor returns, so no
    // command sent afterwards is missed.
    asio::read_until(socket, seen, "+OK\r\n");
    // Drops the OK, so that `seen` holds monitored commands only.
    seen.consume(seen.size());
  }

  std::string until(const std::string& marker) {
    boost::system::error_code ec;
    // On a timeout or a closed socket the error goes into `ec` and the text so far is returned.
    // The marker is then absent from it, which is what the caller checks.
    asio::read_until(socket, seen, marker, ec);
    return std::string(asio::buffers_begin(seen.data()), asio::buffers_end(seen.data()));
  }
};

TEST(ClusterPipelineServer, ASplitPipelineRepliesOncePerCommandInOrder) {
  RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    // 1000 commands over random keys: each SET followed later by the GET of its key, with
    // commands for several slots and for every primary among them.
    std::mt19937 rng(21);
    // A fixed seed gives the same keys and commands on each run, so a failing command number can
    // be looked at again.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> expected;
    std::vector<std::string> keys;
    while (commands.size() < 1000) {
      const size_t at = commands.size();
      // Position 50 of each hundred is a PING, which has no key, and position 99 an MGET.
      // Otherwise even positions SET a new key and odd ones GET an earlier one. These two cases
      // come first because 50 would also pass the even test.
      if (at % 100 == 50) {
        commands.push_back(args_of("PING"));
        expected.push_back("PONG");
      } else if (at % 100 == 99 && keys.size() >= 3) {
        // Three keys that may lie in different slots, so the command can be split and its parts
        // must be joined in the order of its arguments. "pl:none" is never set and must come back
        // as nil in the middle.
        commands.push_back(args_of("MGET", keys[keys.size() - 1], "pl:none", keys[0]));
        expected.push_back(fmt_value(RespValue::array(
            {RespValue::bulk("v:" + keys.back()), RespValue(Nil{}), RespValue::bulk("v:" + keys.front())})));
      } else if (at % 2 == 0 || keys.empty()) {
        keys.push_back("pl:" + std::to_string(rng()));
        commands.push_back(args_of("SET", keys.back(), "v:" + keys.back()));
        expected.push_back("OK");
      } else {
        // The key was SET earlier in this same batch, so the GET finds its value only if commands
        // for one node keep their order. The value is derived from the key, so a key drawn twice
        // changes nothing.
        const std::string& key = keys[rng() % keys.size()];
        commands.push_back(args_of("GET", key));
        expected.push_back("v:" + key);
      }
    }
    auto r = co_await send_pipeline(client->handle, batch_of(commands));
    CO_ASSERT(r, list_text(r));
    // One reply per command, checked before the loop indexes the replies by command.
    CO_ASSERT(r->size() == commands.size(), list_text(r));
    for (size_t i = 0; i < commands.size(); ++i) {
      const RespValue& v = (*r)[i];
      // `shown` gives bulk strings as plain bytes to match "v:..."; arrays and simple strings are
      // compared in formatted form, for which the "PONG" entry is translated below.
      const std::string got = v.is<Array>() || v.is<SimpleString>() ? fmt_value(v) : shown(v);
      EXPECT_EQ(got, expected[i] == "PONG" ? fmt_value(RespValue::simple("PONG")) : expected[i]) << "command " << i;
    }
  }());
}

TEST(ClusterPipelineServer, ATransactionRunsOnItsNodeOrIsRefusedBeforeSending) {
  RedisCluster cluster;
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    // The tag {t} alone is hashed, so all three commands share a slot and can run in one
    // transaction.
    CommandPipeline on_t =
        batch_of({args_of("SET", "{t}a", "1"), args_of("INCR", "{t}a"), args_of("GET", "{t}a")}, true);
    auto done = co_await send_transaction(client->handle, std::move(on_t));
    CO_ASSERT(done && done->size() == 1, list_text(done));
    // The one reply is EXEC's array: OK for the SET, 2 from incrementing the stored 1, and "2" as
    // a bulk string from the GET.
    EXPECT_EQ(fmt_value(done->front()),
              fmt_value(RespValue::array({RespValue(Okay{}), RespValue::integer(2), RespValue::bulk("2")})));
    // Asked of the node directly, so the result doesn't rest on the client's own replies.
    const std::string raw = cluster.command(cluster.primary_for_key("{t}a"), args_of("GET", "{t}a"));
    EXPECT_NE(raw.find("2"), std::string::npos) << raw;

    // The refusal below is only meaningful if the two tags really hash to different slots.
    CO_ASSERT(cluster.key_slot("{t}b") != cluster.key_slot("{u}b"), "two slots");
    auto primaries = cluster.primaries();
    std::vector<std::unique_ptr<Monitor>> monitors;
    // Opened before the transaction is sent, on every primary, since either key's owner could have
    // received it. Held by pointer because a monitor's socket is tied to the io_context inside the
    // same object.
    for (auto* p : primaries) monitors.push_back(std::make_unique<Monitor>(*p));
    CommandPipeline crossed = batch_of({args_of("SET", "{t}b", "1"), args_of("SET", "{u}b", "1")}, true);
    auto refused = co_await send_transaction(client->handle, std::move(crossed));
    CO_ASSERT(!refused, list_text(refused));
    EXPECT_EQ(refused.error().kind(), RespErrorKind::CrossSlot);
    EXPECT_EQ(refused.error().description(), std::string("Received crossed slots in pipeline"));
    const std::string marker = "monitor-marker";
    for (size_t i = 0; i < primaries.size(); ++i) {
      // The marker is sent after the refusal has come back, so anything the transaction had
      // already run on this node would stand before it in the monitor's text.
      cluster.command(*primaries[i], args_of("ECHO", marker));
      const std::string seen = monitors[i]->until(marker);
      EXPECT_NE(seen.find(marker), std::string::npos) << seen;
      EXPECT_EQ(seen.find("{t}b"), std::string::npos) << "sent to " << address_of(*primaries[i]) << ": " << seen;
      // A MULTI without its commands would also mean that something was sent before the check of
      // the slots.
      EXPECT_EQ(seen.find("MULTI"), std::string::npos) << seen;
    }
  }());
}

TEST(ClusterPipelineServer, AskedAndMovedEntriesAreResentToTheOwner) {
  RedisCluster cluster;
  const uint16_t slot = cluster.key_slot("{mig}");
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    // From here the slot is moving from its old owner to `m.to`; the client's slot map isn't told.
    Migration m(cluster, slot);
    // The old owner has none of these keys: every SET is asked to the new owner.
    std::vector<std::vector<std::string>> sets;
    for (int i = 0; i < 100; ++i) {
      sets.push_back(args_of("SET", "{mig}" + std::to_string(i), "v" + std::to_string(i)));
      // Every tenth key adds one outside the tag, which makes 110 commands. The resent replies
      // thus have to land between direct ones at the right places.
      if (i % 10 == 0) sets.push_back(args_of("SET", "other:" + std::to_string(i), "o"));
    }
    auto set = co_await send_pipeline(client->handle, batch_of(sets));
    CO_ASSERT(set && set->size() == sets.size(), list_text(set));
    for (size_t i = 0; i < set->size(); ++i) EXPECT_TRUE((*set)[i].is<Okay>()) << i << ": " << shown((*set)[i]);
    m.finish();
    // Three samples, first, middle and last, read from the new owner without the client.
    for (int i : {0, 42, 99}) {
      const std::string raw = cluster.command(*m.to, args_of("GET", "{mig}" + std::to_string(i)));
      EXPECT_NE(raw.find("v" + std::to_string(i)), std::string::npos) << "landed on the new owner: " << raw;
    }
    // The client's map still names the old owner: every GET is moved, and the map corrected.
    std::vector<std::vector<std::string>> gets;
    for (int i = 0; i < 100; ++i) gets.push_back(args_of("GET", "{mig}" + std::to_string(i)));
    auto got = co_await send_pipeline(client->handle, batch_of(gets));
    CO_ASSERT(got && got->size() == 100, list_text(got));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(shown((*got)[i]), "v" + std::to_string(i)) << i;
    // Read from the client's own state after the GETs: correct values alone could also come from
    // following a redirect each time.
    auto shard = shard_for_slot(client->core->container.slot_map, slot);
    EXPECT_TRUE(shard && shard->primary == address_of(*m.to)) << "the map follows the MOVED answers";
  }());
}

// The positions of the keys that `node` serves.
std::vector<bool> served_by(RedisCluster& cluster, const std::vector<std::string>& keys, RedisServer& node) {
  std::vector<bool> out;
  // Compares the server objects by identity, so `node` has to be one that this cluster owns.
  for (const auto& key : keys) out.push_back(&cluster.primary_for_key(key) == &node);
  return out;
}

TEST(ClusterPipelineServer, ALostConnectionFailsOnlyItsNodesCommandsUnlessResendIsAllowed) {
  RedisCluster cluster;
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("lost:" + std::to_string(i));
  // Taken as the owner of the first key, so at least one command is certain to be on the victim.
  RedisServer& victim = cluster.primary_for_key(keys[0]);
  const std::vector<bool> on_victim = served_by(cluster, keys, victim);
  // Each pass starts a new client, because the pass before has killed connections, and it writes
  // another value.
  for (const bool resend : {false, true}) {
    run_test([&]() -> asio::awaitable<void> {
      auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
      CO_ASSERT(client, fmt_error(client.error()));
      std::vector<std::vector<std::string>> sets;
      for (const auto& key : keys) sets.push_back(args_of("SET", key, resend ? "again" : "once"));
      // The victim holds its share's writes until the client's connection to it is killed.
      cluster.command(victim, args_of("CLIENT", "PAUSE", "5000", "WRITE"));
      BatchRetryFlags flags;
      flags.retry_after_reconnect = resend;
      auto ex = co_await asio::this_coro::executor;
      // Starts out as an error, so a run that never stores its result can't pass for a success.
      auto result = std::make_shared<RespResult<ValueList>>(fail(RespError::described(RespErrorKind::ClientError, "")));
      auto finished = std::make_shared<bool>(false);
      // Captures nothing and takes all it needs by value: the coroutine then owns its copies, and
      // the shared pointers keep the result alive even if the test body ends before the task does.
      auto run = [](ClusterConnectionHandle h, CommandPipeline p, BatchRetryFlags f,
                    std::shared_ptr<RespResult<ValueList>> out, std::shared_ptr<bool> done) -> asio::awaitable<void> {
        *out = co_await send_pipeline(std::move(h), std::move(p), f);
        *done = true;
      };
      // Runs beside the test body, which has to kill the connection while the pipeline is still
      // waiting.
      aio::TaskHandle task = aio::spawn(ex, run(client->handle, batch_of(sets), flags, result, finished));
      co_await pause_for(300ms);
      EXPECT_FALSE(*finished) << "the victim's share waits";
      // TYPE normal spares the replication links, so the victim keeps its replica, and SKIPME
      // spares the connection that sends the command.
      cluster.command(victim, args_of("CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"));
      // Without this a resent write would wait out the rest of the pause.
      cluster.command(victim, args_of("CLIENT", "UNPAUSE"));
      // At most 100 waits of 50 ms, about 5 s.
      for (int i = 0; i < 100 && !*finished; ++i) co_await pause_for(50ms);
      CO_ASSERT(*finished, "the pipeline ended");
      // The batch as a whole succeeds in both passes; a lost connection shows only at the places
      // of its commands.
      CO_ASSERT(*result && (*result)->size() == keys.size(), list_text(*result));
      for (size_t i = 0; i < keys.size(); ++i) {
        const RespValue& v = (**result)[i];
        // Without the flag the client can't know whether a lost write ran, so its place holds an
        // error. With it the write is sent again, which is harmless for these SETs of a fixed
        // value.
        if (on_victim[i] && !resend)
          EXPECT_TRUE(v.is<ServerError>()) << i << ": " << shown(v);
        else
          EXPECT_TRUE(v.is<Okay>()) << i << (on_victim[i] ? " (victim)" : "") << ": " << shown(v);
      }
    }());
  }
}

TEST(ClusterPipelineServer, TryAgainStaysTheReplyUnlessTransientErrorsAreRetried) {
  RedisCluster cluster;
  const uint16_t slot = cluster.key_slot("{try}");
  run_test([&]() -> asio::awaitable<void> {
    auto client = co_await start_test_client(node_infos(cluster), params_for_tests());
    CO_ASSERT(client, fmt_error(client.error()));
    // Stored before the migration opens, so both keys start out on the old owner.
    for (const std::string& key : args_of("{try}a", "{try}b")) {
      auto set = co_await send(client->handle, args_of("SET", key, key));
      CO_ASSERT(set, text_of(set));
    }
    // Half of the slot's keys moved: a command over both keys cannot run anywhere yet.
    Migration m(cluster, slot);
    // Now {try}a is on the old owner and {try}b on the new one. Neither node has both keys, so an
    // MGET over the two is answered with TRYAGAIN.
    m.move_key("{try}b");
    // The second command uses a key outside the migration, to show that its neighbour's error
    // doesn't touch it.
    const auto mget = [] { return batch_of({{"MGET", "{try}a", "{try}b"}, {"SET", "try:other", "1"}}); };
    auto stays = co_await send_pipeline(client->handle, mget());
    CO_ASSERT(stays && stays->size() == 2, list_text(stays));
    const auto* error = stays->front().get_if<ServerError>();
    const auto* known = error ? std::get_if<KnownError>(&error->v) : nullptr;
    // The error stands in the command's place as an ordinary reply; the pipeline itself still
    // counts as successful.
    EXPECT_TRUE(known && known->kind == ServerErrorCode::TryAgain) << shown(stays->front());
    EXPECT_TRUE((*stays)[1].is<Okay>());

    // Retried: the migration completes during the retry wait, and the moved command finds both.
    std::thread mover([&] {
      // The delay lets the first attempt meet the half-moved slot; the move then completes while
      // the client waits to retry.
      std::this_thread::sleep_for(100ms);
      m.move_key("{try}a");
      m.finish();
    });
    BatchRetryFlags flags;
    flags.retry_transient_errors = true;
    auto retried = co_await send_pipeline(client->handle, mget(), flags);
    // Joined before the assertion below, which can leave the coroutine early: destroying a thread
    // that hasn't been joined ends the program, and the thread still uses `m`.
    mover.join();
    CO_ASSERT(retried && retried->size() == 2, list_text(retried));
    // Both values in the order of the arguments, now that one node holds both keys.
    EXPECT_EQ(fmt_value(retried->front()),
              fmt_value(RespValue::array({RespValue::bulk("{try}a"), RespValue::bulk("{try}b")})));
  }());
}

}  // namespace
