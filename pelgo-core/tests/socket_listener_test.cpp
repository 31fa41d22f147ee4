/*
 * Tests the local socket listener from file name to shutdown, along with two parts it is used
 * with: the length prefix check and the pool of pinned workers. Listener tests mostly run a
 * TestListener on a path inside a temporary directory, so they can end it and inspect what remains
 * on disk; one test starts the process-wide listener, which keeps running afterwards. The pool
 * tests hold tasks open with a shared flag, so that the load on each worker is known when the next
 * one is chosen.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_task.hpp"
#include "socket_driver.hpp"
#include "socket_listener.hpp"
#include "worker_pool.hpp"

namespace pelgo {
namespace {

using namespace socket_driver;

bool file_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns 0 when the path is missing, which then fails the checks for type and permissions.
mode_t file_mode(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Entries of `dir` other than . and ..
std::set<std::string> dir_entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Declare it before the listener that uses it: locals are destroyed in reverse order, so the
// listener has stopped before its directory is removed.
struct TempDir {
  std::string path = test_support::make_temp_dir("pelgo-socket-test");
  ~TempDir() { test_support::remove_tree(path); }
};

TEST(SocketName, HasTheFormOfPidAndUuidV4) {
  // The fixed 4 is the UUID version and [89ab] its variant bits; the group captures the process
  // id.
  static const std::regex form(
      "pelgo-socket-([0-9]+)-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sock");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string name = make_socket_file_name();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, form)) << name;
    EXPECT_EQ(m[1].str(), std::to_string(getpid()));
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 200u) << "UUIDs repeat";
  // Equal addresses show that the name is made once and then shared, unlike make_socket_file_name,
  // which gives a new one at each call.
  EXPECT_EQ(&socket_file_name(), &socket_file_name());
  EXPECT_EQ(socket_path(), "/tmp/" + socket_file_name());
}

TEST(SocketListener, StartsOncePerProcessWithAPrivateFile) {
  auto first = start_socket_listener();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, socket_path());
  EXPECT_TRUE(sockets_db().contains(*first));
  mode_t mode = file_mode(*first);
  EXPECT_TRUE(S_ISSOCK(mode));
  // The mask strips the file type and keeps the permission bits with setuid, setgid and sticky.
  EXPECT_EQ(mode & 07777, 0600u);
  // A second start is not an error; it returns the path of the listener already running.
  auto second = start_socket_listener();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // No staging directory is left next to it.
  for (const auto& e : dir_entries("/tmp")) EXPECT_EQ(e.rfind(".pelgo-bind-", 0), std::string::npos) << e;

  // Served: a connection request without servers is answered (with its creation error).
  Driver d(*first);
  d.send(ConnectionRequest{});
  auto r = d.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
}

TEST(SocketListener, EndingTheAcceptLoopRemovesFileAndEntry) {
  TempDir dir;
  std::string path = dir.path + "/listener.sock";
  {
    TestListener l(path);
    ASSERT_TRUE(l.report()) << l.report().error().message();
    EXPECT_EQ(*l.report(), path);
    sockets_db().insert(path);  // as the starter does after the report
    EXPECT_EQ(file_mode(path) & 07777, 0600u);
    EXPECT_EQ(dir_entries(dir.path), std::set<std::string>{"listener.sock"});
    // stop() joins the listener's thread, so the clean-up has finished when the checks below run.
    l.stop();
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(sockets_db().contains(path));
  }
  // The same path binds again afterwards.
  TestListener again(path);
  EXPECT_TRUE(again.report());
}

TEST(SocketListener, ATakenPathFailsWithAddressInUseAndIsLeftAlone) {
  TempDir dir;
  std::string path = dir.path + "/taken.sock";
  { std::ofstream(path) << "mine"; }
  TestListener l(path);
  ASSERT_FALSE(l.report());
  EXPECT_EQ(l.report().error(), std::make_error_code(std::errc::address_in_use));
  std::ifstream in(path);
  std::string content;
  in >> content;
  // The listener must not remove or overwrite a file that it did not create.
  EXPECT_EQ(content, "mine");
  EXPECT_EQ(dir_entries(dir.path), std::set<std::string>{"taken.sock"});
}

// Runs `body` in a child that has become the user "nobody"; returns the child's exit code.
int as_nobody(const std::function<int()>& body) {
  // Looked up before the fork: in the child of a threaded process, a library lock may be held by a
  // thread that no longer exists there.
  passwd* pw = getpwnam("nobody");
  if (!pw) return -1;
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it. Code 90
    // keeps a failure here apart from the body's own results.
    if (setgid(gid) != 0 || setuid(uid) != 0) _exit(90);
    // _exit skips exit handlers and destructors, which would otherwise act on the child's copies
    // of the parent's objects.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // -2 means that the child was ended by a signal, -1 above that the user does not exist or
  // waitpid left no normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

TEST(SocketListener, RefusesOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  // Lets other users pass through the directory, so that a refusal comes from the socket file's
  // own mode.
  chmod(dir.path.c_str(), 0755);
  std::string path = dir.path + "/peer.sock";
  TestListener l(path);
  ASSERT_TRUE(l.report());
  // Built in the parent, so the child only has to send bytes that are ready.
  std::string request = frame(ConnectionRequest{});

  // The file's mode keeps another user out at connect.
  auto connect_as_other = [&]() -> int {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // 10 is the expected refusal by file permissions, 11 any other connect error.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return errno == EACCES ? 10 : 11;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 0;  // already closed on us
    char b;
    ssize_t n = ::recv(fd, &b, 1, 0);
    // The conditional applies to the whole test before it: end of stream or a reset gives 0, a
    // received byte or another error gives 1.
    return n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1;  // 0: closed unanswered
  };
  EXPECT_EQ(as_nobody(connect_as_other), 10);

  // Even with the file opened to everyone, the peer check closes the connection unanswered.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(as_nobody(connect_as_other), 0);

  // The owner is served on the same listener.
  Driver d(path);
  d.send(ConnectionRequest{});
  auto r = d.next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->callback_index(), CLOSING_INDEX);
}

TEST(LengthPrefix, TellsStalledFromIncomplete) {
  struct Case {
    std::string bytes;
    bool never_valid;
  };
  // Each byte carries 7 bits of the length, and its top bit says that more follow. Nine 0x80 bytes
  // could still be completed by a tenth, but ten cannot. FF FF FF FF 0F gives 4 x 7 + 4 = 32 one
  // bits, which just fits. False covers both a valid prefix and one that is merely incomplete.
  const Case cases[] = {
      {"", false},
      {"\x80", false},
      {std::string(9, '\x80'), false},
      {std::string(10, '\x80'), true},
      {std::string(5, '\xFF') + "\x7F", true},          // complete but above 32 bits
      {std::string("\xFF\xFF\xFF\xFF\x0F", 5), false},  // 2^32 - 1, valid
      {std::string("\x05", 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(length_prefix_never_valid(c.bytes), c.never_valid);
  }
}

// ---- the pool ----

asio::awaitable<void> wait_for(std::shared_ptr<std::atomic<bool>> release) {
  // Polls with a timer instead of blocking, so the worker's thread stays free for other tasks
  // while this one still counts as load. The flag is held by shared_ptr and so lives as long as
  // the coroutine.
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!release->load()) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Returns without a word when time runs out, so callers test the condition again.
void wait_until(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (!cond() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(PinnedWorkerPool, PicksTheLeastLoadedAndKeepsTasksOnTheirThread) {
  PinnedWorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::vector<size_t> chosen;
  // Ties go to the lowest index: three idle workers take 0, 1 and 2, then all have one task and 0
  // is chosen again.
  for (int i = 0; i < 4; ++i) chosen.push_back(pool.spawn_pinned([release] { return wait_for(release); }));
  EXPECT_EQ(chosen, (std::vector<size_t>{0, 1, 2, 0}));
  // 2, 1, 1: the next goes to the second worker.
  EXPECT_EQ(pool.reserve_worker(), 1u);
  // Uses the place reserved above. If it were counted a second time, the total at the end could
  // not return to zero.
  pool.spawn_on(1, [release] { return wait_for(release); });

  // A task resumes on the thread it started on.
  std::atomic<bool> same{false};
  std::atomic<bool> done{false};
  pool.spawn_pinned([&]() -> asio::awaitable<void> {
    auto id = std::this_thread::get_id();
    // Twenty suspensions give the task as many chances to resume on another thread.
    for (int i = 0; i < 20; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(100));
      co_await t.async_wait(asio::use_awaitable);
    }
    same = id == std::this_thread::get_id();
    // Set after same, so a waiter that sees done also sees the final result.
    done = true;
  });
  wait_until([&] { return done.load(); });
  EXPECT_TRUE(same);

  release->store(true);
  wait_until([&] { return pool.task_count(0) + pool.task_count(1) + pool.task_count(2) == 0; });
  EXPECT_EQ(pool.task_count(0) + pool.task_count(1) + pool.task_count(2), 0u);
}

TEST(PinnedWorkerPool, OneWorkerTakesEverything) {
  PinnedWorkerPool pool(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.reserve_worker(), 0u);
  // Reservations count as load even though no task was spawned on them.
  EXPECT_EQ(pool.task_count(0), 3u);
  EXPECT_GE(available_processors(), 1u);
}

}  // namespace
}  // namespace pelgo
