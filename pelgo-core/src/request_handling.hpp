// One command request from its decoding to its Response: the in-flight slot, the request by
// kind (command, batch, script, cluster scan, password update), its span, and the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "address_registry.hpp"
#include "aio/wait_list.hpp"
#include "client/client.hpp"
#include "command_request.hpp"
#include "command_request.pb.h"
#include "handler_error.hpp"
#include "response_writer.hpp"
#include "single_thread_runtime.hpp"
#include "telemetry_span.hpp"
#include "types.hpp"

namespace pelgo {

namespace asio = boost::asio;

// One free slot of the client's in-flight counter, held until release or destruction, so a
// request that ends early on any path gives it back.
class InFlightSlot {
 public:
  using Counter = std::atomic<int64_t>;

  // None when no slot is free. The counter must outlive the slot (the request's client holds it).
  static std::optional<InFlightSlot> reserve(Counter& counter);
  InFlightSlot() = default;
  InFlightSlot(InFlightSlot&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  InFlightSlot& operator=(InFlightSlot&& o) noexcept {
    if (this != &o) {
      release();
      counter_ = std::exchange(o.counter_, nullptr);
    }
    return *this;
  }
  ~InFlightSlot() { release(); }
  void release();

 private:
  explicit InFlightSlot(Counter* c) : counter_(c) {}
  Counter* counter_ = nullptr;
};

// Runs a script by hash: EVALSHA, and when the servers do not know it, SCRIPT LOAD of the
// registered code and EVALSHA once more.
asio::awaitable<redis::RespResult<redis::RespValue>> invoke_script_request(std::string hash,
                                                                           std::vector<std::string> keys,
                                                                           std::vector<std::string> args,
                                                                           std::optional<ExplicitRoute> route,
                                                                           client::CoreClient client);

// The requests of one socket connection. Each request writes exactly one Response unless
// writing itself fails. They run on runners: tasks that take one request after another, so that
// a request costs no task of its own, and a command to a connected node no coroutine frame.
class RequestRunners : public std::enable_shared_from_this<RequestRunners> {
 public:
  // Runners kept waiting for requests; those a burst needed beyond this many end.
  static constexpr size_t MAX_IDLE = 1024;
  // After a burst of at least this many requests at once, once none has been running for
  // TRIM_DELAY, the memory the burst left free goes back to the system.
  static constexpr size_t TRIM_AFTER_BURST = 256;
  static constexpr std::chrono::milliseconds TRIM_DELAY{500};
  // A runner keeps the buffers of its last command for the next one up to this many bytes.
  static constexpr size_t SPARE_BYTES = 4096;

  RequestRunners(asio::any_io_executor ex, client::CoreClient client, std::shared_ptr<ResponseWriter> writer);
  RequestRunners(const RequestRunners&) = delete;
  RequestRunners& operator=(const RequestRunners&) = delete;

  // Takes the request's in-flight slot (a refusal is answered at once) and hands the request to
  // a waiting runner, or to a new one.
  void submit(command_request::CommandRequest request);
  void submit(const PlainCommandRequest& request);
  // The connection has ended: waiting runners end now, the others after their request. The
  // client is released when the last request is done.
  void close();

  size_t runner_count() const { return runners_; }
  size_t idle_count() const { return idle_count_; }
  // Whether another socket connection of the process has requests in progress.
  bool others_busy() const { return busy_connections_.load(std::memory_order_relaxed) > (busy_ != 0 ? 1 : 0); }

 private:
  // One request as a runner holds it. A runner keeps its Job from one request to the next, so
  // the command is built in the buffers of the last one and only the members a plain command
  // uses are touched: with many requests in flight each Job is cold when it is used again.
  struct Job {
    // What little a plain command does not use, made only for the requests that need it.
    struct Extra {
      std::optional<telemetry::TelemetrySpan> span;
      std::optional<telemetry::TelemetrySpan> child;  // of the command sent
      client::Routing routing;
      // Why the command could not be built.
      std::optional<HandlerError> error;
      // A request other than a plain command, performed by its kind.
      std::optional<command_request::CommandRequest> request;
    };
    enum class Kind : uint8_t { command, failed, request };

    uint32_t callback_index = 0;
    Kind kind = Kind::command;
    std::optional<uint64_t> span_address;
    InFlightSlot slot;
    // Of the single command's request type, when its words fix its routing name.
    const client::NameTraits* traits = nullptr;
    std::unique_ptr<Extra> extra;
    redis::Cmd command;

    Extra& more();
    const std::optional<telemetry::TelemetrySpan>& span() const;
  };
  enum class Step : uint8_t { done, reply, general, request };
  // The runner's state, kept from one request to the next: a request touches only what it uses.
  struct Idle : redis::aio::detail::Waiter {
    bool has_job = false;
    // Kept here rather than as a local of the runner's frame: a line of the frame less per request.
    Step step = Step::done;
    Job job;
    client::CommandCall call;
  };

  static asio::awaitable<void> run(std::shared_ptr<RequestRunners> self, Job first);
  // Builds the command and route of a request that carries a single command into its Job; a
  // failure of either makes the Job a failed one.
  static void take_single_command(Job& job);
  // The request's Job, made where it will run (a waiting runner's slot, else for a new runner),
  // or none when no in-flight slot was free (the refusal is answered).
  Job* admit(uint32_t callback_index, std::optional<uint64_t> span_address);
  // Runs the Job that admit made.
  void launch();
  // What the runner does next with its Job: the command is started on `idle.call` when there is
  // one to send.
  Step start(Idle& idle);
  // Answers the Job and readies the runner for the next one.
  void finish(Idle& idle);
  // A request other than a plain command, answered.
  static asio::awaitable<void> run_request(RequestRunners& self, Job& job);
  void job_done();
  void trim_when_idle();

  asio::any_io_executor ex_;
  std::optional<client::CoreClient> client_;
  std::shared_ptr<ResponseWriter> writer_;
  redis::aio::detail::WaitList idle_;
  Idle* placed_ = nullptr;  // where admit put the Job, if a waiting runner took it
  Job fresh_;               // else the Job of a runner yet to start
  size_t idle_count_ = 0;
  size_t runners_ = 0;
  size_t busy_ = 0;
  size_t busy_peak_ = 0;  // since the last trim
  // The process's socket connections with requests in progress; changed only when one's
  // requests in progress go from none to some and back, not per request.
  static inline std::atomic<int> busy_connections_{0};
  // The request load of the thread that made these runners, which is the one they run on (its
  // polling loop reads it); looked up once.
  logger_core::RequestLoad& thread_load_;
  asio::steady_timer trim_timer_;
  bool trim_armed_ = false;
  bool closed_ = false;
};

}  // namespace pelgo
