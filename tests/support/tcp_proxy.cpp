/*
 * Forwards bytes between clients and one target server from a single thread that polls a listener,
 * a wake pipe and both ends of each link. Other threads never touch the links: they set atomics or
 * leave a cut request under the mutex, then write to the pipe to end the poll. The destructor
 * joins the thread before it closes the descriptors that thread polls.
 */
#include "tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

namespace test_support {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a write to a closed peer
// return false here; without it SIGPIPE would end the whole test process.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Two descriptors that live and die together. There is no closing destructor because the vector
// copies links as it grows and erases; client == -1 marks a dead link until run() drops it.
struct Link {
  int client = -1;
  int server = -1;
  std::optional<size_t> budget;  // bytes from the server still to pass before the cut

  void close() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
    client = server = -1;
  }
};

}  // namespace

TcpProxy::TcpProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("proxy: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind asked for port 0, so the port the kernel picked has to be read back.
  port_ = ntohs(a.sin_port);
  // Non-blocking at both ends: run() drains the pipe until a read fails, and wake() cannot stall
  // on a full pipe, which already wakes the loop.
  if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("proxy: pipe");
  }
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stopping_ = true;
  wake();
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void TcpProxy::set_target(int port) { target_port_ = port; }

void TcpProxy::wake() {
  char c = 0;
  (void)!::write(wake_pipe_[1], &c, 1);
}

void TcpProxy::cut_open_after(std::optional<size_t> bytes) {
  unsigned ticket;
  {
    std::lock_guard lock(mutex_);
    pending_cut_ = bytes;
    // The ticket lets the caller wait until its own request was seen. A request that arrives
    // before the loop looks replaces the pending one, and the single pass then releases both
    // callers.
    ticket = ++cut_requests_;
  }
  wake();
  while (cut_requests_done_ < ticket) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::run() {
  std::vector<Link> links;
  std::vector<pollfd> fds;
  char buf[16384];
  while (!stopping_) {
    fds.clear();
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    for (const Link& l : links) {
      fds.push_back({l.client, POLLIN, 0});
      fds.push_back({l.server, POLLIN, 0});
    }
    int rc = ::poll(fds.data(), fds.size(), 1000);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[1].revents) {
      while (::read(wake_pipe_[0], buf, sizeof buf) > 0) {
      }
      // The outer optional says whether a request came, the inner one is its byte count, where
      // none lifts an earlier budget.
      std::optional<std::optional<size_t>> cut;
      unsigned ticket;
      {
        std::lock_guard lock(mutex_);
        cut = std::exchange(pending_cut_, std::nullopt);
        ticket = cut_requests_;
      }
      if (cut) {
        for (Link& l : links) {
          l.budget = *cut;
          // An empty budget does not compare equal to 0, so only an explicit 0 closes the link
          // now.
          if (l.budget == 0u) {
            l.close();
            ++cuts_;
          }
        }
      }
      // Published after the budgets are set, so the cut is in force when cut_open_after() returns.
      cut_requests_done_ = ticket;
    }
    // The polled links are the first ones; those accepted below wait for the next round.
    const size_t polled = links.size();
    for (size_t i = 0; i < polled; ++i) {
      Link& l = links[i];
      if (l.client < 0) continue;
      // Entries 0 and 1 are the listener and the pipe, so link 1 has its client at 4 and its
      // server at 5.
      const short from_client = fds[2 + 2 * i].revents;
      const short from_server = fds[3 + 2 * i].revents;
      if (from_client) {
        ssize_t n = ::recv(l.client, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(l.server, buf, static_cast<size_t>(n))) {
          l.close();
          continue;
        }
      }
      if (from_server) {
        size_t want = sizeof buf;
        // Reading no more than the budget makes the cut exact: with 5 bytes left and 100 waiting,
        // 5 go to the client and the link closes. The budget is never 0 here, so a recv of 0 still
        // means the server closed.
        if (l.budget) want = std::min(want, *l.budget);
        ssize_t n = ::recv(l.server, buf, want, 0);
        if (n <= 0 || !send_all(l.client, buf, static_cast<size_t>(n))) {
          l.close();
          continue;
        }
        if (l.budget) {
          *l.budget -= static_cast<size_t>(n);
          if (*l.budget == 0) {
            l.close();
            ++cuts_;
          }
        }
      }
    }
    // Dead links go only after the loop, since erasing earlier would shift the indexes that pair
    // links with poll entries.
    links.erase(std::remove_if(links.begin(), links.end(), [](const Link& l) { return l.client < 0; }), links.end());
    if (fds[0].revents) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted before the target is dialled, so clients turned away because no target is set or
      // answers are included.
      ++accepted_;
      no_delay(client);
      const int target = target_port_;
      int server = target ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in a = loopback(target);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (server >= 0) ::close(server);
        ::close(client);
        continue;
      }
      no_delay(server);
      links.push_back(Link{client, server, std::nullopt});
    }
  }
  for (Link& l : links) l.close();
}

}  // namespace test_support
