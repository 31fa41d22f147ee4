// Helpers for the tests of the cluster's node connections: run a coroutine with a guard against
// hangs, read back the log events of a target, and answer a node's handshake from a fake server.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "aio/multiplexed_connection.hpp"
#include "cluster_client.hpp"
#include "fake_server.hpp"
#include "logger_core.hpp"

// ASSERT_* for coroutine bodies, which cannot `return`: the failure is recorded and the body
// ends. `message` is streamed after the condition.
#define CO_ASSERT(cond, message)                         \
  do {                                                   \
    if (!(cond)) {                                       \
      ADD_FAILURE() << "failed: " #cond "\n" << message; \
      co_return;                                         \
    }                                                    \
  } while (0)

namespace cluster_async_test {

namespace asio = boost::asio;

// Runs `body` on a fresh io_context until it and everything it left behind have ended; fails
// the test when that takes longer than `guard`.
inline void run_test(asio::awaitable<void> body, std::chrono::seconds guard = std::chrono::seconds(60)) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!io.stopped() && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(finished) << "the test body did not finish";
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(io.stopped()) << "tasks outlived the test body";
}

// The messages of one target written while it lives, from the console at Debug. Restores the
// default (Warn, console) when done.
class LogCapture {
 public:
  LogCapture() {
    testing::internal::CaptureStdout();
    logger_core::init_logger(static_cast<uint8_t>(logger_core::Level::Debug), std::nullopt);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { stop(); }

  // Ends the capture; the messages under `target`, in order (a message may span lines).
  std::vector<std::string> messages(std::string_view target) {
    stop();
    const std::string marker = "\x1b[2m" + std::string(target) + ":\x1b[0m ";
    std::vector<std::string> out;
    for (size_t at = output_.find(marker); at != std::string::npos; at = output_.find(marker, at)) {
      at += marker.size();
      // Every event ends with a line feed; the next one starts with a dimmed timestamp.
      size_t end = output_.find("\n\x1b[2m", at);
      if (end == std::string::npos) end = output_.ends_with('\n') ? output_.size() - 1 : output_.size();
      out.push_back(output_.substr(at, end - at));
    }
    return out;
  }

 private:
  void stop() {
    if (!capturing_) return;
    capturing_ = false;
    logger_core::init_logger(static_cast<uint8_t>(logger_core::Level::Warn), std::nullopt);
    output_ = testing::internal::GetCapturedStdout();
  }

  bool capturing_ = true;
  std::string output_;
};

inline std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// What a fake node answers to one command: the reply bytes, or nothing to stay silent (the
// script then waits for the client to close).
using Answer = std::function<std::optional<std::string>(const test_support::Command&)>;

// The replies of a node that does everything asked of it, RESP3 pushes for subscriptions.
inline std::optional<std::string> healthy_answer(const test_support::Command& cmd) {
  const std::string word = upper(cmd.at(0));
  if (word == "HELLO") return "%1\r\n+proto\r\n:3\r\n";
  if (word == "PING") return "+PONG\r\n";
  if (word == "SUBSCRIBE")
    return ">3\r\n+subscribe\r\n$" + std::to_string(cmd.at(1).size()) + "\r\n" + cmd.at(1) + "\r\n:1\r\n";
  return "+OK\r\n";
}

// Serves one connection until the client closes: each command is answered by `answer`, or by
// healthy_answer when `answer` gives nothing. An empty answer means silence: the script then
// waits for the client to close, or hangs up itself once `hang_up` is set (a connection whose
// last handle is gone still waits for the replies it is owed).
inline void serve_node(test_support::FakeClient& client, const Answer& answer,
                       std::shared_ptr<std::atomic<bool>> hang_up = nullptr) {
  for (;;) {
    auto cmds = client.read_commands(1, std::chrono::seconds(20));
    if (cmds.empty()) return;
    std::optional<std::string> reply = answer ? answer(cmds.front()) : std::nullopt;
    if (!reply) reply = healthy_answer(cmds.front());
    if (reply->empty()) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!client.wait_for_close(std::chrono::milliseconds(50))) {
        if ((hang_up && *hang_up) || std::chrono::steady_clock::now() > until) break;
      }
      client.close();
      return;
    }
    client.send(*reply);
  }
}

// The words of a command, upper-cased and joined by blanks ("CLIENT SETNAME x").
inline std::string words(const test_support::Command& cmd) {
  std::string out;
  for (const auto& w : cmd) {
    if (!out.empty()) out += ' ';
    out += out.empty() ? upper(w) : w;
  }
  return out;
}

// A handle without a connection behind it, carrying `tag` in a field the cluster code only
// copies: fake entries of a node map.
inline redis::aio::MultiplexedConnection tagged(std::string tag) {
  redis::aio::MultiplexedConnection c;
  c.availability_zone = std::move(tag);
  return c;
}

// Parameters of a test cluster: short connection timeout, RESP3.
inline redis::ClusterParams test_params(std::chrono::milliseconds connection_timeout = std::chrono::milliseconds(500)) {
  redis::ClusterParams p;
  p.connection_timeout = connection_timeout;
  return p;
}

}  // namespace cluster_async_test
