// Reads of a socket stream: whatever the reader does between two reads, and however the peer's
// bytes, its end and the writes of the reader's own side fall into the event loop's rounds, no
// byte and no end of stream may be left unread.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "aio/socket_stream.hpp"

namespace {

using namespace std::chrono_literals;
using namespace redis::aio;

struct Pair {
  StreamPtr a;
  StreamPtr b;
};

Pair unix_pair(asio::io_context& io) {
  UnixSocket a(io), b(io);
  asio::local::connect_pair(a, b);
  return {make_unix_stream(std::move(a)), make_unix_stream(std::move(b))};
}

// Reads until `want` bytes arrived; false on an error or the end of the stream.
asio::awaitable<bool> read_exactly(Stream& s, std::string& into, size_t want) {
  into.clear();
  char buf[4096];
  while (into.size() < want) {
    auto [ec, n] = co_await s.read_some(asio::buffer(buf, std::min(sizeof buf, want - into.size())));
    if (ec || n == 0) co_return false;
    into.append(buf, n);
  }
  co_return true;
}

enum class Between { nothing, loop_rounds, timer };

asio::awaitable<void> step_aside(Between how) {
  auto ex = co_await asio::this_coro::executor;
  if (how == Between::loop_rounds) {
    // Long enough for the reactor to poll and report the peer's next bytes with no read queued.
    for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
  } else if (how == Between::timer) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(StreamReads, EveryMessageArrivesWhateverTheReaderDoesBetweenReads) {
  constexpr int ROUNDS = 200;
  constexpr size_t HALF = 16;
  for (Between between : {Between::nothing, Between::loop_rounds, Between::timer}) {
    SCOPED_TRACE(static_cast<int>(between));
    asio::io_context io;
    auto [a, b] = unix_pair(io);
    int answered = 0;
    bool failed = false;
    // The asking side sends each message in two halves with a trip through the event loop
    // between them, so that the second half lands while the other side is reading, or away.
    asio::co_spawn(
        io,
        [&, between]() -> asio::awaitable<void> {
          std::string reply;
          for (int i = 0; i < ROUNDS; ++i) {
            std::string msg = std::string(HALF, static_cast<char>('a' + i % 26)) + std::string(HALF, '.');
            auto e1 = co_await a->write_all(asio::buffer(msg.data(), HALF));
            co_await step_aside(between == Between::timer ? Between::loop_rounds : between);
            auto e2 = co_await a->write_all(asio::buffer(msg.data() + HALF, HALF));
            const bool got = co_await read_exactly(*a, reply, 2 * HALF);
            if (e1 || e2 || !got || reply != msg) {
              failed = true;
              co_return;
            }
            ++answered;
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, between]() -> asio::awaitable<void> {
          std::string msg;
          for (int i = 0; i < ROUNDS; ++i) {
            std::string first;
            const bool got_first = co_await read_exactly(*b, first, HALF);
            co_await step_aside(between);
            const bool got_rest = co_await read_exactly(*b, msg, HALF);
            if (!got_first || !got_rest) co_return;
            msg = first + msg;
            auto ec = co_await b->write_all(asio::buffer(msg));
            if (ec) co_return;
          }
        },
        asio::detached);
    io.run_for(30s);
    EXPECT_FALSE(failed);
    EXPECT_EQ(answered, ROUNDS);
  }
}

TEST(StreamReads, TheEndRightAfterTheLastBytesIsSeen) {
  // The last bytes and the end can reach the reader in one readiness report; a read that came
  // back short does not mean that the next one has nothing to find.
  for (Between between : {Between::nothing, Between::loop_rounds}) {
    SCOPED_TRACE(static_cast<int>(between));
    asio::io_context io;
    auto [a, b] = unix_pair(io);
    std::string got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&, between]() -> asio::awaitable<void> {
          char buf[64];
          for (;;) {
            auto [ec, n] = co_await b->read_some(asio::buffer(buf));
            if (ec || n == 0) break;
            got.append(buf, n);
            co_await step_aside(between);
          }
          ended = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::string last = "last words";
          auto ec = co_await a->write_all(asio::buffer(last));
          EXPECT_FALSE(ec);
          a->close();
        },
        asio::detached);
    io.run_for(10s);
    EXPECT_EQ(got, "last words");
    EXPECT_TRUE(ended);
  }
}

TEST(StreamReads, FullSocketsBothWaysLoseNoBytes) {
  // Each side writes far more than a socket holds while it reads what the other writes: writes
  // wait for room, and their completions share reactor rounds with the reads'.
  constexpr size_t TOTAL = 4 << 20;
  constexpr size_t CHUNK = 256 << 10;
  asio::io_context io;
  auto [a, b] = unix_pair(io);
  std::vector<size_t> received(2, 0);
  std::vector<bool> intact(2, true);
  std::vector<bool> written(2, false);
  auto writer = [&](Stream& s, size_t side) -> asio::awaitable<void> {
    std::string chunk(CHUNK, '\0');
    for (size_t off = 0; off < TOTAL; off += CHUNK) {
      for (size_t i = 0; i < CHUNK; ++i) chunk[i] = static_cast<char>((off + i) * 7 + side);
      auto ec = co_await s.write_all(asio::buffer(chunk));
      if (ec) co_return;
      // Small pieces in between come back as short reads on the other side.
      auto ex = co_await asio::this_coro::executor;
      co_await asio::post(ex, asio::use_awaitable);
    }
    written[side] = true;
  };
  auto reader = [&](Stream& s, size_t from) -> asio::awaitable<void> {
    std::vector<char> buf(100000);
    while (received[from] < TOTAL) {
      auto [ec, n] = co_await s.read_some(asio::buffer(buf));
      if (ec || n == 0) co_return;
      for (size_t i = 0; i < n; ++i)
        if (buf[i] != static_cast<char>((received[from] + i) * 7 + from)) intact[from] = false;
      received[from] += n;
    }
  };
  asio::co_spawn(io, writer(*a, 0), asio::detached);
  asio::co_spawn(io, writer(*b, 1), asio::detached);
  asio::co_spawn(io, reader(*b, 0), asio::detached);
  asio::co_spawn(io, reader(*a, 1), asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(written[0] && written[1]);
  EXPECT_EQ(received, (std::vector<size_t>{TOTAL, TOTAL}));
  EXPECT_TRUE(intact[0] && intact[1]);
}

}  // namespace
