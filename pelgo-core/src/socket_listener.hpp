// The Unix-domain socket through which JavaScript reaches the core: its path, the set of paths
// with a live listener, and the listener task that accepts connections and hands them to the
// pinned workers.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

namespace pelgo {

namespace asio = boost::asio;

inline constexpr std::string_view SOCKET_DIRECTORY = "/tmp";

// "pelgo-socket-<pid>-<uuid v4>.sock" from the process id and a fresh random UUID.
std::string make_socket_file_name();
// SOCKET_NAME: the process's socket file name, computed on first use and fixed afterwards.
const std::string& socket_file_name();
// SOCKET_DIRECTORY + "/" + SOCKET_NAME.
std::string socket_path();

// SOCKETS_DB: the paths that currently have a running listener.
class SocketsDb {
 public:
  bool contains(const std::string& path) const;
  void insert(const std::string& path);
  void remove(const std::string& path);
  // Held by the starter across its whole wait for the start report.
  std::unique_lock<std::shared_mutex> write_lock() { return std::unique_lock(mu_); }
  bool contains_locked(const std::string& path) const { return paths_.contains(path); }
  void insert_locked(const std::string& path) { paths_.insert(path); }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> paths_;
};
SocketsDb& sockets_db();

// The listener's one message to whoever started it: the path on success, else the system error.
using StartReport = std::expected<std::string, std::error_code>;

// A single report handed from the listener's thread to a starter that blocks for it. Either side
// sees when the other has gone.
class StartReportChannel {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<StartReport> report;
    bool sender_alive = true;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    // False (and nothing delivered) when the receiver has gone or a report was sent already.
    bool send(StartReport report);

   private:
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    // Blocks for the report; none when the sender went away without one.
    std::optional<StartReport> wait();

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> create();
};

// Binds `path`, restricts it to the owner, reports, then accepts until an accept error. Runs on
// the shared runtime; the accept loop's end removes the socket file and the SOCKETS_DB entry.
asio::awaitable<void> listen_on_socket(StartReportChannel::Sender report, std::string path);

// Starts the process's listener on first use (on the shared runtime) and answers every later
// call with the same path; the error is the text to show JavaScript.
std::expected<std::string, std::string> start_socket_listener();

}  // namespace pelgo
