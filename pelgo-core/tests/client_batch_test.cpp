// Pipelines and transactions through the client front against a real server.
#include <gtest/gtest.h>

#include <string>

#include "client/batch.hpp"
#include "client_test_util.hpp"

namespace {

using namespace client_test;
using pelgo::client::core_send_pipeline;
using pelgo::client::core_send_transaction;
using pelgo::client::CoreClient;
using test_support::RawConnection;
using test_support::RedisServer;

// The server is shared by the whole suite, so keys written by one test are still there in the
// next; the prefixes tx: and p: keep the tests apart. Each test gets its own IoThread and client.
class BatchTest : public ::testing::Test {
 protected:
  // Static so that the server starts once before the first test. It is owned through a raw pointer
  // and must be deleted in TearDownTestSuite.
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs the body as a coroutine on a new client. Bodies use EXPECT with an explicit co_return,
  // because the ASSERT macros contain a plain return, which a coroutine can't have.
  template <class Body>
  void with_client(Body body, redis::RespProtocol protocol = redis::RespProtocol::RESP3) {
    auto config = config_for(*server_);
    config.protocol = protocol;
    client_test::with_new_client(io_, std::move(config), body);
  }

  static RedisServer* server_;
  IoThread io_;
};

RedisServer* BatchTest::server_ = nullptr;

// The reply is one array with an entry per queued command, in order: Okay for SET, then the bulk
// string v1 for GET.
TEST_F(BatchTest, TransactionGivesEachCommandsReply) {
  with_client([](CoreClient client) -> asio::awaitable<void> {
    auto r =
        co_await core_send_transaction(client, batch("SET tx:k v1|GET tx:k", true), std::nullopt, std::nullopt, false);
    EXPECT_TRUE(r) << redis::fmt_error(r.error());
    if (!r) co_return;
    EXPECT_TRUE(values_equal(*r, RespValueArray(redis::Okay{}, redis::RespValue::bulk("v1")))) << redis::fmt_value(*r);

    // A transaction without commands succeeds with an empty array, whereas an empty pipeline is an
    // error.
    auto empty = co_await core_send_transaction(client, batch("", true), std::nullopt, std::nullopt, false);
    EXPECT_TRUE(empty && values_equal(*empty, redis::RespValue::array({})));
  });
}

// An aborted transaction is a successful result holding Nil, so callers must look at the value and
// not just at success.
TEST_F(BatchTest, WatchedKeyChangedGivesNil) {
  with_client([](CoreClient client) -> asio::awaitable<void> {
    // Redis keeps watches per connection, so this has to go through the same client as the
    // transaction below.
    auto watched = co_await pelgo::client::core_send_command(client, cmd("WATCH", "tx:watched"));
    EXPECT_TRUE(watched);
    // The write needs a second connection and must land between the WATCH and the transaction; a
    // key changed by the watching connection's own transaction would not abort it.
    auto other = RawConnection::tcp(server_->host(), server_->port());
    other.command({"SET", "tx:watched", "changed"});
    auto r =
        co_await core_send_transaction(client, batch("SET tx:watched mine", true), std::nullopt, std::nullopt, false);
    EXPECT_TRUE(r && r->is<redis::Nil>()) << (r ? redis::fmt_value(*r) : redis::fmt_error(r.error()));
  });
}

// LPUSH on a key holding a string makes the server answer WRONGTYPE. With the raise flag set, that
// one error replaces the whole result; without it, the error stays in its slot and the other
// replies survive.
TEST_F(BatchTest, RaiseOnErrorFailsTheWholeBatch) {
  with_client([](CoreClient client) -> asio::awaitable<void> {
    auto raised = co_await core_send_pipeline(client, batch("SET p:k v|LPUSH p:k x", false), std::nullopt, std::nullopt,
                                              true, false, false);
    EXPECT_FALSE(raised);
    if (!raised) {
      EXPECT_EQ(raised.error().code(), "WRONGTYPE");
    }

    // The same batch with the flag off: two items come back, Okay at 0 and the ServerError at 1.
    auto kept = co_await core_send_pipeline(client, batch("SET p:k v|LPUSH p:k x", false), std::nullopt, std::nullopt,
                                            false, false, false);
    EXPECT_TRUE(kept) << redis::fmt_error(kept.error());
    if (!kept) co_return;
    const auto& items = kept->get_if<redis::Array>()->items;
    EXPECT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].is<redis::Okay>());
    EXPECT_TRUE(items[1].is<redis::ServerError>());

    // For a transaction the raise flag is the last argument, while for a pipeline two more flags
    // follow it.
    auto tx =
        co_await core_send_transaction(client, batch("SET p:k v|LPUSH p:k x", true), std::nullopt, std::nullopt, true);
    EXPECT_FALSE(tx);
  });
}

// Covers two requests that fail without a server error: one has nothing to send, the other has no
// time to wait.
TEST_F(BatchTest, EmptyPipelineAndZeroTimeout) {
  with_client([](CoreClient client) -> asio::awaitable<void> {
    auto empty = co_await core_send_pipeline(client, batch("", false), std::nullopt, std::nullopt, false, false, false);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_EQ(redis::fmt_error(empty.error()), "Received empty pipeline- ResponseError");
    }
    // Zero is a real timeout that ends the request. Leaving the timeout out is written as
    // std::nullopt.
    auto zero = co_await core_send_pipeline(client, batch("PING", false), std::nullopt, 0u, false, false, false);
    EXPECT_FALSE(zero);
    if (!zero) {
      EXPECT_EQ(redis::fmt_error(zero.error()), "timed out");
    }
  });
}

// RESP2 has no map type, so HGETALL arrives as a flat list of fields and values. The client turns
// it into a Map by the command at the same position in the batch, which is why item 1 has to line
// up with HGETALL.
TEST_F(BatchTest, Resp2RepliesAreConvertedPerCommand) {
  with_client(
      [](CoreClient client) -> asio::awaitable<void> {
        auto r = co_await core_send_pipeline(client, batch("HSET p:h f v|HGETALL p:h|GET p:none", false), std::nullopt,
                                             std::nullopt, false, false, false);
        EXPECT_TRUE(r) << redis::fmt_error(r.error());
        if (!r) co_return;
        const auto& items = r->get_if<redis::Array>()->items;
        EXPECT_EQ(items.size(), 3u);
        EXPECT_TRUE(items[1].is<redis::Map>()) << redis::fmt_value(items[1]);
        // No test writes p:none, so this GET finds nothing and its reply has to be Nil.
        EXPECT_TRUE(items[2].is<redis::Nil>());
      },
      redis::RespProtocol::RESP2);
}

}  // namespace
