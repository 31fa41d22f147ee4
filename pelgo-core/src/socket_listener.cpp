/*
 * Runs the process's Unix-socket listener. start_socket_listener spawns listen_on_socket on the
 * shared runtime and blocks on a StartReportChannel until the coroutine has bound the socket or
 * failed. The coroutine stages the socket in a private directory, moves it to its public name,
 * reports, and then accepts in a loop, handing each connection of the same user to a pinned
 * worker. The starter holds the SocketsDb write lock from before the spawn until the path is
 * recorded, so the coroutine must not touch that set before it reports.
 */
#include "socket_listener.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_task.hpp"
#include "logger_core.hpp"
#include "runtime.hpp"
#include "thread_rng.hpp"
#include "worker_pool.hpp"

namespace pelgo {

namespace {

constexpr std::string_view LOG_ID = "listen_on_socket";
// How long the accept loop rests when the process or system runs out of descriptors or memory.
constexpr auto RESOURCE_BACKOFF = std::chrono::milliseconds(100);

std::error_code last_error() { return {errno, std::system_category()}; }

std::array<uint8_t, 16> random_uuid_bytes() {
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); i += 8) {
    uint64_t v = redis::thread_rng()();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

std::string uuid_v4_text() {
  auto b = random_uuid_bytes();
  // Bytes 6 and 8 carry the UUID version and variant: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4 hyphens
    // make the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX[b[i] >> 4]);
    out.push_back(HEX[b[i] & 0x0F]);
  }
  return out;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero left by memset: with Linux's 108-byte sun_path,
  // the longest accepted path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

std::string parent_directory(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Moves `from` to `to` unless something is there already (then EEXIST).
int rename_no_replace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  constexpr unsigned NO_REPLACE = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), NO_REPLACE) == 0) return 0;
  // Only a kernel or file system lacking the call or the flag falls through; other failures,
  // EEXIST among them, return with errno intact for the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  // File systems without the flag: a hard link never replaces either.
  if (link(from.c_str(), to.c_str()) != 0) return -1;
  unlink(from.c_str());
  return 0;
}

// A listening socket bound to `path` whose file was never reachable by others: it is bound in a
// private 0700 directory, set to 0600 and only then moved to its name.
struct BoundSocket {
  int fd = -1;
  std::error_code error;
  bool permission_step = false;  // the failure was setting the mode
};

BoundSocket bind_private(const std::string& path) {
  BoundSocket r;
  sockaddr_un probe;
  // Tests the final name before anything is created, as the bind below uses only the staged path
  // and would not notice that the final one is too long for clients.
  if (!fill_address(path, probe)) {
    r.error = std::make_error_code(std::errc::filename_too_long);
    return r;
  }
  // The staging directory sits beside the target because rename and link cannot cross file
  // systems; mkdtemp fills in the X characters in place.
  std::string dir_template = parent_directory(path) + "/.pelgo-bind-XXXXXX";
  if (!mkdtemp(dir_template.data())) {
    r.error = last_error();
    return r;
  }
  const std::string& dir = dir_template;
  std::string staged = dir + "/socket";
  // Undoes whatever exists so far; unlink and rmdir simply fail on something not yet made. The
  // error arrives as an argument, so errno is read before the cleanup calls can change it.
  auto fail = [&](std::error_code ec, bool permission) {
    r.error = ec;
    r.permission_step = permission;
    if (r.fd >= 0) close(r.fd);
    r.fd = -1;
    unlink(staged.c_str());
    rmdir(dir.c_str());
    return r;
  };

  sockaddr_un addr;
  if (!fill_address(staged, addr)) return fail(std::make_error_code(std::errc::filename_too_long), false);
  r.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (r.fd < 0) return fail(last_error(), false);
  if (bind(r.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(last_error(), false);
  // Listening starts before the move, so the socket already queues connections when its final name
  // appears.
  if (listen(r.fd, SOMAXCONN) != 0) return fail(last_error(), false);
  int rc;
  do {
    rc = chmod(staged.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_error(), true);
  if (rename_no_replace(staged, path) != 0) {
    auto ec = last_error();
    // A name already taken reads as it would for a bind there.
    if (ec.value() == EEXIST) ec = std::make_error_code(std::errc::address_in_use);
    return fail(ec, false);
  }
  rmdir(dir.c_str());
  return r;
}

// Accepts only a peer whose user id equals this process's effective one; root gets no exception.
// When the credentials cannot be read, peer_uid becomes uid_t's -1 and the answer is false.
bool peer_is_owner(int fd, uid_t& peer_uid) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    peer_uid = static_cast<uid_t>(-1);
    return false;
  }
  peer_uid = cred.uid;
  return cred.uid == geteuid();
}

enum class AcceptStep { accepted, retry, wait, backoff, fail };

// Sorts accept errors by what the loop does next. Running out of descriptors or memory can leave
// the connection queued and the socket readable, so an immediate retry would spin; those errors
// get a pause instead.
AcceptStep classify_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptStep::wait;
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return AcceptStep::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptStep::backoff;
    default:
      return AcceptStep::fail;
  }
}

// Runs on the chosen worker: the stream joins that worker's I/O driver and its connection task.
asio::awaitable<void> serve_accepted(int fd) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(ex);
  boost::system::error_code ec;
  // On success the socket owns fd and closes it; on failure ownership stays here, hence the
  // explicit close.
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    close(fd);
    logger_core::log_error(LOG_ID, fmt::format("Error accepting connection: {}", ec.message()));
    co_return;
  }
  co_await handle_listener_connection(std::move(socket));
}

}  // namespace

std::string make_socket_file_name() {
  return fmt::format("pelgo-socket-{}-{}.sock", static_cast<long>(getpid()), uuid_v4_text());
}

const std::string& socket_file_name() {
  static const std::string name = make_socket_file_name();
  return name;
}

std::string socket_path() { return fmt::format("{}/{}", SOCKET_DIRECTORY, socket_file_name()); }

bool SocketsDb::contains(const std::string& path) const {
  std::shared_lock g(mu_);
  return paths_.contains(path);
}

void SocketsDb::insert(const std::string& path) {
  std::unique_lock g(mu_);
  paths_.insert(path);
}

void SocketsDb::remove(const std::string& path) {
  std::unique_lock g(mu_);
  paths_.erase(path);
}

SocketsDb& sockets_db() {
  static auto* db = new SocketsDb();  // never destroyed: listeners may outlive static teardown
  return *db;
}

StartReportChannel::Sender::~Sender() {
  // Moved-from senders have no state and pass silently, so only the last holder marks the sending
  // side as gone and wakes a waiting receiver.
  if (!s_) return;
  std::lock_guard g(s_->mu);
  s_->sender_alive = false;
  s_->cv.notify_all();
}

bool StartReportChannel::Sender::send(StartReport report) {
  if (!s_) return false;
  std::lock_guard g(s_->mu);
  if (!s_->receiver_alive || s_->report) return false;
  s_->report.emplace(std::move(report));
  s_->cv.notify_all();
  return true;
}

StartReportChannel::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard g(s_->mu);
  s_->receiver_alive = false;
}

std::optional<StartReport> StartReportChannel::Receiver::wait() {
  if (!s_) return std::nullopt;
  std::unique_lock g(s_->mu);
  // A report sent just before the sender went away is still delivered; only a departure without
  // one ends the wait with nothing.
  s_->cv.wait(g, [&] { return s_->report.has_value() || !s_->sender_alive; });
  return std::exchange(s_->report, std::nullopt);
}

std::pair<StartReportChannel::Sender, StartReportChannel::Receiver> StartReportChannel::create() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

asio::awaitable<void> listen_on_socket(StartReportChannel::Sender report, std::string path) {
  auto ex = co_await asio::this_coro::executor;

  BoundSocket bound = bind_private(path);
  if (bound.fd < 0 && bound.permission_step) {
    logger_core::log_error(LOG_ID, fmt::format("Failed to set socket path permissions: {}", bound.error.message()));
    report.send(std::unexpected(bound.error));
    co_return;
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  if (bound.fd >= 0) {
    boost::system::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), bound.fd, ec);
    if (ec) {
      close(bound.fd);
      unlink(path.c_str());
      bound.fd = -1;
      bound.error = std::error_code(ec.value(), std::system_category());
    }
  }
  if (bound.fd < 0) {
    logger_core::log_error(LOG_ID, fmt::format("Failed to bind listening socket: {}", bound.error.message()));
    if (!report.send(std::unexpected(bound.error)))
      logger_core::log_error(LOG_ID,
                             "Failed to notify about socket binding failure.\n                      "
                             "Channel send error: sending on a closed channel");
    co_return;
  }
  report.send(path);
  report = {};

  // The pool's threads start only after the report, so the starter does not wait for them. With no
  // worker at all the loop is skipped, since placing a task needs at least one.
  PinnedWorkerPool pool;
  std::error_code end_error;
  if (pool.size() == 0) end_error = std::make_error_code(std::errc::resource_unavailable_try_again);
  asio::steady_timer backoff(ex);
  while (!end_error) {
    // The listening descriptor is non-blocking, so accept4 returns at once and the loop drains the
    // queue before it suspends. The raw descriptor is not tied to this runtime, which lets a
    // worker adopt it.
    int fd = accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      uid_t peer = 0;
      if (!peer_is_owner(fd, peer)) {
        close(fd);
        logger_core::log_warn(LOG_ID, fmt::format("Refused a connection of user id {}", static_cast<long>(peer)));
        continue;
      }
      pool.spawn_pinned([fd] { return serve_accepted(fd); });
      continue;
    }
    int err = errno;
    switch (classify_accept_error(err)) {
      case AcceptStep::accepted:
      case AcceptStep::retry:
        break;
      case AcceptStep::wait: {
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec) end_error = std::error_code(ec.value(), std::system_category());
        break;
      }
      case AcceptStep::backoff: {
        logger_core::log_warn(LOG_ID, fmt::format("Error accepting connection: {}; retrying",
                                                  std::error_code(err, std::system_category()).message()));
        backoff.expires_after(RESOURCE_BACKOFF);
        auto [ec] = co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) end_error = std::error_code(ec.value(), std::system_category());
        break;
      }
      case AcceptStep::fail:
        end_error = std::error_code(err, std::system_category());
        break;
    }
  }

  logger_core::log_error(LOG_ID, fmt::format("Error accepting connection: {}", end_error.message()));
  boost::system::error_code ignored;
  acceptor.close(ignored);
  unlink(path.c_str());
  // Blocks while a starter holds the write lock, so a listener that ends right after its report
  // removes the entry only once it has been inserted.
  sockets_db().remove(path);
}

// Must not be called on the runtime thread: the wait would block the very thread that has to run
// the coroutine.
std::expected<std::string, std::string> start_socket_listener() {
  std::string path = socket_path();
  auto& db = sockets_db();
  if (db.contains(path)) return path;
  auto lock = db.write_lock();
  // Another thread may have finished starting between the first check and the lock. contains would
  // lock the same mutex again and could deadlock, hence contains_locked.
  if (db.contains_locked(path)) return path;

  auto [sender, receiver] = StartReportChannel::create();
  const PelgoRt* rt = existing_runtime();
  if (!rt) {
    auto made = get_or_init_runtime();
    if (!made) return std::unexpected(std::move(made.error()));
    rt = *made;
  }
  asio::co_spawn(rt->handle.get_executor(), listen_on_socket(std::move(sender), path), asio::detached);

  auto report = receiver.wait();
  if (!report) return std::unexpected(std::string("receiving on a closed channel"));
  if (!*report) return std::unexpected(report->error().message());
  db.insert_locked(path);
  return std::move(**report);
}

}  // namespace pelgo
