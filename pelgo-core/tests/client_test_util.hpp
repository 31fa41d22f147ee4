// Running client coroutines on an io_context driven by a thread of its own, as a socket
// connection's worker would, plus small builders for configurations and commands.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "client/client.hpp"
#include "client_config.hpp"
#include "client_statistics.hpp"
#include "cmd.hpp"
#include "pipeline.hpp"
#include "redis_server.hpp"
#include "types.hpp"

namespace client_test {

namespace asio = boost::asio;

class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  asio::io_context& io() { return io_; }

  // Runs `op` on the io thread and waits for its result.
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  // Runs `f` on the io thread (for example to drop a client there) and waits for it.
  template <class F>
  void on_io(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Creates a client from `config`, runs `body` with it on the io thread and drops it there.
template <class Body>
void with_new_client(IoThread& io, redis::ClientConfig config, Body body) {
  io.run([](redis::ClientConfig config, Body body) -> asio::awaitable<void> {
    auto client = co_await pelgo::client::new_core_client(std::move(config), std::nullopt);
    if (!client) {
      ADD_FAILURE() << pelgo::client::fmt_connection_error(client.error());
      co_return;
    }
    co_await body(*client);
  }(std::move(config), body));
}

inline asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(asio::use_awaitable);
}

inline std::shared_ptr<redis::Cmd> cmd_of(const std::vector<std::string>& args) {
  auto c = std::make_shared<redis::Cmd>(redis::new_command(args.at(0)));
  for (size_t i = 1; i < args.size(); ++i) redis::cmd_push_arg(*c, args[i]);
  return c;
}

// Variadic rather than a braced list: braced lists of literals inside coroutines trip g++ 12.
template <class... A>
std::shared_ptr<redis::Cmd> cmd(const A&... args) {
  return cmd_of(std::vector<std::string>{std::string(args)...});
}

// Commands separated by "|", arguments by spaces: "SET k v|GET k".
inline std::shared_ptr<const redis::CommandPipeline> batch(const std::string& text, bool transaction) {
  auto p = std::make_shared<redis::CommandPipeline>();
  p->is_transaction = transaction;
  std::vector<std::string> args;
  std::string word;
  auto flush_word = [&] {
    if (!word.empty()) args.push_back(word);
    word.clear();
  };
  for (char c : text + "|") {
    if (c == ' ') {
      flush_word();
    } else if (c == '|') {
      flush_word();
      if (!args.empty()) p->commands.push_back(cmd_of(args));
      args.clear();
    } else {
      word.push_back(c);
    }
  }
  return p;
}

inline redis::ClientConfig config_for(const std::vector<const test_support::RedisServer*>& nodes) {
  redis::ClientConfig c;
  for (const auto* n : nodes) c.addresses.push_back(redis::NodeAddress{n->host(), static_cast<uint16_t>(n->port())});
  c.connection_timeout = 2000;
  c.request_timeout = 2000;
  return c;
}

inline redis::ClientConfig config_for(const test_support::RedisServer& node) { return config_for({&node}); }

// The value of `field` in an INFO-style reply ("field:value" lines), or "".
inline std::string info_field(const std::string& info, const std::string& field) {
  auto at = info.find(field + ":");
  if (at == std::string::npos) return "";
  at += field.size() + 1;
  return info.substr(at, info.find_first_of("\r\n,", at) - at);
}

inline std::string text_of(const redis::RespValue& v) {
  if (const auto* b = v.get_if<redis::BulkString>()) return b->bytes;
  if (const auto* s = v.get_if<redis::SimpleString>()) return s->text;
  if (v.is<redis::Okay>()) return "OK";
  return redis::fmt_value(v);
}

template <class... V>
redis::RespValue RespValueArray(V... values) {
  redis::ValueList items;
  (items.push_back(redis::RespValue(std::move(values))), ...);
  return redis::RespValue::array(std::move(items));
}

}  // namespace client_test
