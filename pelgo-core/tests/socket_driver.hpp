// The JavaScript side of the local socket, for tests: a blocking client that writes
// length-prefixed ConnectionRequest/CommandRequest messages and reads Responses, and a listener
// run on a private io_context so a test can start and end it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "address_registry.hpp"
#include "aio/task.hpp"
#include "command_request.pb.h"
#include "connection_request.pb.h"
#include "redis_cluster.hpp"
#include "redis_server.hpp"
#include "request_type.hpp"
#include "response.pb.h"
#include "rotating_buffer.hpp"
#include "socket_listener.hpp"
#include "types.hpp"

namespace socket_driver {

using namespace std::chrono_literals;
using pelgo::command_request::CommandRequest;
using pelgo::connection_request::ConnectionRequest;
using pelgo::response::Response;

// A bound on waits so a broken core fails the test instead of hanging it; never a speed check.
inline constexpr std::chrono::milliseconds PATIENCE = 30s;
inline constexpr uint32_t CLOSING_INDEX = 4294967295u;

inline std::string frame(const google::protobuf::Message& m) {
  std::string body = m.SerializeAsString();
  std::string out;
  pelgo::encode_length_prefix(static_cast<uint32_t>(body.size()), out);
  return out + body;
}

class Driver {
 public:
  explicit Driver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      int e = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(e));
    }
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;
  ~Driver() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(const google::protobuf::Message& m) { send_raw(frame(m)); }

  // The next Response; none when the core closed the socket (or nothing came in time).
  std::optional<Response> next(std::chrono::milliseconds limit = PATIENCE) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto prefix = pelgo::decode_length_prefix(buf_)) {
        if (buf_.size() - prefix->size >= prefix->length) {
          Response r;
          if (!r.ParseFromArray(buf_.data() + prefix->size, static_cast<int>(prefix->length)))
            throw std::runtime_error("undecodable Response");
          buf_.erase(0, prefix->size + prefix->length);
          return r;
        }
      }
      if (eof_ || !fill(deadline)) return std::nullopt;
    }
  }

  // True when the core closes the socket without having sent a byte more.
  bool closed_silently(std::chrono::milliseconds limit = PATIENCE) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_ && fill(deadline)) {
    }
    return eof_ && buf_.empty();
  }

  bool eof() const { return eof_; }
  int fd() const { return fd_; }

 private:
  // Reads once; false on time-out or end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return false;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        return false;
      }
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// ---- messages ----

inline ConnectionRequest connection_to(const test_support::RedisServer& server) {
  ConnectionRequest req;
  auto* a = req.add_addresses();
  a->set_host(server.host());
  a->set_port(static_cast<uint32_t>(server.port()));
  req.set_request_timeout(5000);
  return req;
}

// A cluster client seeded with every node of the cluster.
inline ConnectionRequest connection_to(test_support::RedisCluster& cluster) {
  ConnectionRequest req;
  for (auto* node : cluster.nodes()) {
    auto* a = req.add_addresses();
    a->set_host(node->host());
    a->set_port(static_cast<uint32_t>(node->port()));
  }
  req.set_cluster_mode_enabled(true);
  req.set_request_timeout(5000);
  return req;
}

inline CommandRequest command(uint32_t index, pelgo::RequestType type, std::vector<std::string> args = {}) {
  CommandRequest req;
  req.set_callback_index(index);
  auto* c = req.mutable_single_command();
  c->set_request_type(static_cast<int32_t>(type));
  auto* list = c->mutable_argument_list();
  for (auto& a : args) list->add_arguments(std::move(a));
  return req;
}

inline CommandRequest custom(uint32_t index, std::vector<std::string> args) {
  return command(index, pelgo::RequestType::CustomCommand, std::move(args));
}

// ---- explicit routes, as JavaScript gives them ----

inline CommandRequest routed(CommandRequest req, pelgo::command_request::SimpleRoute route) {
  req.mutable_route()->set_simple_route(route);
  return req;
}
inline CommandRequest routed_to_key(CommandRequest req, std::string key, bool replica = false) {
  auto* t = req.mutable_route()->mutable_key_slot();
  t->set_key(std::move(key));
  t->set_slot_type(replica ? pelgo::command_request::Replica : pelgo::command_request::Primary);
  return req;
}
inline CommandRequest routed_to_slot(CommandRequest req, int32_t slot, bool replica = false) {
  auto* t = req.mutable_route()->mutable_slot_id();
  t->set_slot_id(slot);
  t->set_slot_type(replica ? pelgo::command_request::Replica : pelgo::command_request::Primary);
  return req;
}
inline CommandRequest routed_to_address(CommandRequest req, std::string host, int32_t port) {
  auto* t = req.mutable_route()->mutable_address();
  t->set_host(std::move(host));
  t->set_port(port);
  return req;
}

// ---- cluster scan steps ----

// Members have initialisers so that designated initialisers may name only some.
struct ScanOptions {
  std::string cursor_id = {};  // empty: a new scan
  std::optional<std::string> match_pattern = std::nullopt;
  std::optional<int64_t> count = std::nullopt;
  std::optional<std::string> object_type = std::nullopt;
  bool allow_non_covered_slots = false;
};

inline CommandRequest cluster_scan(uint32_t index, const ScanOptions& o = {}) {
  CommandRequest req;
  req.set_callback_index(index);
  auto* s = req.mutable_cluster_scan();
  s->set_cursor_id(o.cursor_id);
  if (o.match_pattern) s->set_match_pattern(*o.match_pattern);
  if (o.count) s->set_count(*o.count);
  if (o.object_type) s->set_object_type(*o.object_type);
  s->set_allow_non_covered_slots(o.allow_non_covered_slots);
  return req;
}

// Takes the reply value behind a Response's address, as JavaScript would.
inline pelgo::ReplyValuePtr take_value(uint64_t address) { return pelgo::take_reply_value(address); }

// The bulk string text of a value Response, or a description of what came instead.
inline std::string value_text(const Response& r) {
  if (r.has_request_error()) return "error: " + r.request_error().message();
  if (r.has_closing_error()) return "closing: " + r.closing_error();
  if (r.has_constant_response()) return "OK";
  if (!r.has_value_address()) return "nil";
  auto v = take_value(r.value_address());
  if (!v) return "unknown address";
  if (auto* b = v->get_if<redis::BulkString>()) return b->bytes;
  if (auto* i = v->get_if<int64_t>()) return std::to_string(*i);
  return redis::fmt_value(*v);
}

// ---- a listener a test can end ----

class TestListener {
 public:
  explicit TestListener(std::string path) : path_(std::move(path)) {
    auto [tx, rx] = pelgo::StartReportChannel::create();
    task_ = redis::aio::spawn(io_.get_executor(), pelgo::listen_on_socket(std::move(tx), path_));
    thread_ = std::thread([this] { io_.run(); });
    auto r = rx.wait();
    if (!r) throw std::runtime_error("listener ended without a report");
    report_ = *r;
  }
  ~TestListener() { stop(); }

  // Ends the accept loop (as an accept failure would) and waits for it.
  void stop() {
    if (!thread_.joinable()) return;
    task_.abort();
    thread_.join();
  }

  const pelgo::StartReport& report() const { return report_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  boost::asio::io_context io_{1};
  redis::aio::TaskHandle task_;
  std::thread thread_;
  pelgo::StartReport report_;
};

// ---- one server and one listener for every test of a suite ----

// `Suite` names the temp directory and socket (Suite::TEMP_DIR, Suite::SOCKET_NAME) and keeps
// the statics of each suite apart.
template <typename Suite>
class ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::RedisServer();
    dir_ = new std::string(test_support::make_temp_dir(Suite::TEMP_DIR));
    listener_ = new TestListener(*dir_ + "/" + Suite::SOCKET_NAME);
    ASSERT_TRUE(listener_->report());
  }
  static void TearDownTestSuite() {
    delete listener_;
    delete server_;
    test_support::remove_tree(*dir_);
    delete dir_;
  }

  test_support::RawConnection raw() { return test_support::RawConnection::tcp(server_->host(), server_->port()); }

  static inline test_support::RedisServer* server_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline TestListener* listener_ = nullptr;
};

}  // namespace socket_driver
