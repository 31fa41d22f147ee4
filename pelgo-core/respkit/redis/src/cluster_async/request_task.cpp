#include "cluster_async/request_task.hpp"

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "aio/deadline.hpp"
#include "cluster_async/cluster_log.hpp"
#include "cluster_slotmap.hpp"
#include "reply_conversions.hpp"
#include "telemetry_counters.hpp"

namespace redis::cluster_async {

namespace {

using logger_core::Level;

RespError broken_pipe(std::string text = {}) {
  return RespError::io(std::make_error_code(std::errc::broken_pipe), std::move(text));
}

// A round of recovery: the merged action of every request that asked while it was open, and
// the wake of those waiting for it to end.
struct RecoveryRound {
  RecoveryAction action;
  bool finished = false;
  aio::Event done;
};

struct RequestSlot;
using SlotList = std::list<std::shared_ptr<RequestSlot>>;

// One started request. Its request is taken out when a recovery's error answers it.
struct RequestSlot {
  std::optional<PendingRequest> request;
  aio::TaskHandle task;
  SlotList::iterator position;
};

}  // namespace

namespace detail {

// Shared by the coordinator, the receiving loop and every request coroutine; the handles look
// at it to send a command straight to its node.
struct TaskState {
  TaskState(asio::any_io_executor ex, ClusterContext c) : executor(std::move(ex)), ctx(std::move(c)) {}

  asio::any_io_executor executor;
  ClusterContext ctx;
  std::deque<PendingRequest> pending;  // taken from the channel, not started yet
  SlotList in_flight;                  // oldest first
  std::shared_ptr<RecoveryRound> next_round;
  std::shared_ptr<RecoveryRound> running_round;
  aio::Notify wake;
  bool channel_ended = false;
  bool ended = false;
};

}  // namespace detail

namespace {

using detail::TaskState;

bool is_cancellation(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

std::shared_ptr<RecoveryRound> ask_for_recovery(TaskState& t, RecoveryAction action) {
  if (!t.next_round) t.next_round = std::make_shared<RecoveryRound>();
  t.next_round->action = merge_recovery_actions(std::move(t.next_round->action), std::move(action));
  t.wake.notify_one();
  return t.next_round;
}

asio::awaitable<void> wait_for_round(std::shared_ptr<RecoveryRound> round) {
  while (!round->finished) {
    const bool woken = co_await round->done.wait();
    // A request whose caller left, or that the task let go, stops here.
    if (!woken) aio::throw_cancelled();
  }
}

// Retries are held while a recovery runs.
asio::awaitable<void> wait_for_running_recovery(std::shared_ptr<TaskState> t) {
  while (t->running_round) {
    auto round = t->running_round;
    co_await wait_for_round(round);
  }
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, aio::deadline_after(d));
  co_await timer.async_wait(asio::use_awaitable);
}

RetryFacts facts_of(const ClusterCore& core, const PendingRequest& req, const RequestTarget& target) {
  RetryFacts facts;
  if (target.kind == RequestTarget::Kind::Node)
    facts.node_is_primary = is_primary_address(core.container.slot_map, target.address);
  if (const auto* p = std::get_if<PipelineRequest>(&req.kind)) {
    facts.sub_pipeline = p->sub_pipeline;
    facts.retry_transient_errors = p->flags.retry_transient_errors;
  }
  return facts;
}

void apply_moved_target(ClusterCore& core, const MovedTarget& target) {
  auto r = apply_moved(core.container.slot_map, target.slot, target.address);
  if (!r) log_event(Level::Info, CLUSTER_TARGET, "{}", moved_update_failed_message(r.error()));
}

// The retry loop of one request; ends once its caller has been answered, or the request has
// been dropped for a reconnect, or was taken out to carry a recovery's error.
asio::awaitable<void> retry_loop(std::shared_ptr<TaskState> t, std::shared_ptr<RequestSlot> slot,
                                 ClusterRetryParams params) {
  for (;;) {
    std::optional<AttemptResult> outcome;
    if (slot->request->failed) {
      // The caller's own first attempt failed: its decision is the first thing to do.
      outcome.emplace(std::unexpect, std::move(*slot->request->failed));
      slot->request->failed.reset();
    } else {
      co_await wait_for_running_recovery(t);
      if (!slot->request) co_return;
      ClusterRequestKind kind = clone_request_kind(slot->request->kind);
      auto executed = co_await execute_request(std::move(kind), t->ctx);
      outcome.emplace(std::move(executed));
      if (!slot->request) co_return;
    }
    AttemptResult& attempt = *outcome;
    // The caller left and cancelled the attempt: how it ended says nothing about the node, and
    // must not reconnect it under the requests that share its connection.
    if (slot->request->sender.is_closed()) co_return;
    PendingRequest& req = *slot->request;
    if (attempt) {
      req.sender.send(std::move(*attempt));
      co_return;
    }
    AttemptFailure failure = std::move(attempt.error());
    RetryDecision d =
        decide_retry(failure.target, failure.error, req.retry, params, facts_of(*t->ctx.core, req, failure.target));
    if (d.counted) telemetry::record_or_log(telemetry::CounterSlot::Retries);
    log_retry_events(d);
    req.retry = d.retry;
    if (d.clear_redirect) clear_command_redirect(req.kind);
    const bool redirected = d.redirect.has_value();
    if (d.redirect) set_command_redirect(req.kind, std::move(*d.redirect));
    const bool wants_recovery = d.recovery.kind != RecoveryAction::Kind::None;
    switch (d.step) {
      case RetryStep::Answer:
        req.sender.send(ClusterResult(std::unexpect, std::move(failure.error)));
        if (wants_recovery) ask_for_recovery(*t, std::move(d.recovery));
        co_return;
      case RetryStep::RetryNow:
        if (wants_recovery) {
          auto round = ask_for_recovery(*t, std::move(d.recovery));
          // Without a redirect the same node would answer the same: wait for the new map.
          if (!redirected) co_await wait_for_round(round);
        }
        break;
      case RetryStep::RetryAfterWait: {
        std::shared_ptr<RecoveryRound> round;
        if (wants_recovery) round = ask_for_recovery(*t, std::move(d.recovery));
        co_await sleep_for(d.wait);
        if (round) co_await wait_for_round(round);
        break;
      }
      case RetryStep::RetryAfterSlotMapUpdate:
        if (wants_recovery) ask_for_recovery(*t, std::move(d.recovery));
        // The redirect already names the node; the map is corrected for the requests to come.
        if (d.moved_target) apply_moved_target(*t->ctx.core, *d.moved_target);
        break;
      case RetryStep::RetryOnPrimary: {
        std::string address = failure.target.address;
        co_await request_pre_step(std::move(address), t->ctx, params, req.retry);
        break;
      }
      case RetryStep::RetryAfterRecovery: {
        auto round = ask_for_recovery(*t, std::move(d.recovery));
        co_await wait_for_round(round);
        break;
      }
    }
  }
}

// Wraps to one type for the race below.
asio::awaitable<bool> run_retry_loop(std::shared_ptr<TaskState> t, std::shared_ptr<RequestSlot> slot,
                                     ClusterRetryParams params) {
  co_await retry_loop(std::move(t), std::move(slot), params);
  co_return true;
}

// The request and its caller's departure race: a caller that gives up takes the attempt, the
// wait or the sleep it left behind with it.
asio::awaitable<void> serve_request(std::shared_ptr<TaskState> t, std::shared_ptr<RequestSlot> slot,
                                    ClusterRetryParams params) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto gone = slot->request->sender.receiver_gone();
    auto work = run_retry_loop(t, slot, params);
    auto race = std::move(work) || std::move(gone);
    auto ended = co_await std::move(race);
    (void)ended;
  } catch (const boost::system::system_error& e) {
    if (!is_cancellation(e)) log_event(Level::Warn, CLUSTER_TARGET, "Request ended abnormally: {}", e.what());
  } catch (const std::exception& e) {
    log_event(Level::Warn, CLUSTER_TARGET, "Request ended abnormally: {}", e.what());
  }
  if (t->ended) co_return;
  t->in_flight.erase(slot->position);
  t->wake.notify_one();
}

void start_pending(const std::shared_ptr<TaskState>& t) {
  if (t->pending.empty()) return;
  const ClusterRetryParams params = t->ctx.core->cluster_params.retry_params;
  std::deque<PendingRequest> taken;
  taken.swap(t->pending);
  for (PendingRequest& req : taken) {
    if (req.sender.is_closed()) continue;
    auto slot = std::make_shared<RequestSlot>();
    slot->request.emplace(std::move(req));
    slot->position = t->in_flight.insert(t->in_flight.end(), slot);
    slot->task = aio::spawn(t->executor, serve_request(t, slot, params));
  }
}

// A recovery's error goes to one caller whose request existed when it happened: the newest
// running one, else the one queued last; with nobody, it is dropped.
void deliver_recovery_error(TaskState& t, RespError error) {
  for (auto it = t.in_flight.rbegin(); it != t.in_flight.rend(); ++it) {
    RequestSlot& slot = **it;
    if (!slot.request) continue;
    PendingRequest req = std::move(*slot.request);
    slot.request.reset();
    slot.task.abort();
    req.sender.send(ClusterResult(std::unexpect, std::move(error)));
    return;
  }
  if (t.pending.empty()) return;
  PendingRequest req = std::move(t.pending.back());
  t.pending.pop_back();
  req.sender.send(ClusterResult(std::unexpect, std::move(error)));
}

asio::awaitable<void> reconnect_to_initial_nodes(std::shared_ptr<TaskState> t) {
  co_await t->ctx.recoveries->reconnect_to_initial_nodes(t->ctx.core);
  log_event(Level::Trace, CLUSTER_TARGET, "Reconnected to initial nodes");
}

asio::awaitable<void> refresh_slots(std::shared_ptr<TaskState> t, SlotRefreshPolicy policy) {
  // A second failure of another kind is left to the next request that asks: the refresh
  // limits itself, so this does not spin.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RespResult<void> r;
    std::optional<std::string> panicked;
    try {
      r = co_await t->ctx.recoveries->refresh_slots(t->ctx.core, policy);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      panicked = e.what();
    } catch (const std::exception& e) {
      panicked = e.what();
    }
    if (panicked) {
      log_event(Level::Warn, CLUSTER_TARGET, "Slot refresh task panicked: {}", *panicked);
      deliver_recovery_error(
          *t, RespError::with_detail(RespErrorKind::ClientError, "Slot refresh task panicked", std::move(*panicked)));
      co_await reconnect_to_initial_nodes(t);
      co_return;
    }
    if (r) {
      log_event(Level::Trace, CLUSTER_TARGET, "Slot refresh completed successfully!");
      co_return;
    }
    log_event(Level::Trace, CLUSTER_TARGET, "Slot refresh failed: {}", fmt_error(r.error()));
    if (r.error().form() != RespError::Form::Io && r.error().form() != RespError::Form::Extension &&
        r.error().kind() == RespErrorKind::AllConnectionsUnavailable) {
      deliver_recovery_error(*t, std::move(r.error()));
      co_await reconnect_to_initial_nodes(t);
      co_return;
    }
    policy = SlotRefreshPolicy::RateLimited;
  }
}

asio::awaitable<void> run_recovery(std::shared_ptr<TaskState> t, RecoveryAction action) {
  switch (action.kind) {
    case RecoveryAction::Kind::None:
      co_return;
    case RecoveryAction::Kind::RefreshSlots:
      co_await refresh_slots(t, action.refresh_policy);
      co_return;
    case RecoveryAction::Kind::Reconnect: {
      auto notifiers = co_await t->ctx.recoveries->refresh_connections(t->ctx.core, std::move(action.addresses),
                                                                       RefreshConnectionType::UserOnly, true);
      (void)notifiers;
      log_event(Level::Trace, CLUSTER_TARGET, "Reconnected connections");
      co_return;
    }
    case RecoveryAction::Kind::ReconnectToInitialNodes:
      co_await reconnect_to_initial_nodes(t);
      co_return;
  }
}

// Takes every message the channel holds into the queue and wakes the coordinator.
asio::awaitable<void> receive_requests(std::shared_ptr<TaskState> t, ClusterRequestChannel::Receiver rx) {
  for (;;) {
    auto msg = co_await rx.receive();
    if (!msg) break;
    t->pending.push_back(PendingRequest{std::move(msg->request), std::move(msg->reply), 0, std::move(msg->failed)});
    for (;;) {
      auto more = rx.try_receive();
      if (!more) break;
      t->pending.push_back(
          PendingRequest{std::move(more->request), std::move(more->reply), 0, std::move(more->failed)});
    }
    t->wake.notify_one();
  }
  t->channel_ended = true;
  t->wake.notify_one();
}

// What the task owns besides the shared state; when the task ends, the background tasks are
// aborted and the client leaves total_clients, the requests still held are abandoned (their
// callers see the channel closed), then the holds on the core go.
class TaskOwner {
 public:
  TaskOwner(std::shared_ptr<TaskState> t, ClusterConnectionInner inner, aio::TaskHandle receiver)
      : t_(std::move(t)), inner_(std::move(inner)), receiver_(std::move(receiver)) {}
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;
  ~TaskOwner() {
    inner_.tasks.release();
    receiver_.abort();
    t_->ended = true;
    for (auto& slot : t_->in_flight) {
      slot->request.reset();
      slot->task.abort();
    }
    t_->in_flight.clear();
    t_->pending.clear();
    t_->next_round.reset();
    t_->ctx = ClusterContext{};
    drop_cluster_inner(inner_);
  }

  const std::shared_ptr<TaskState>& shared() { return t_; }

 private:
  std::shared_ptr<TaskState> t_;
  ClusterConnectionInner inner_;
  aio::TaskHandle receiver_;
};

// Starts what is queued, runs one recovery at a time, and ends once the channel has ended and
// nothing is left, or at once when a recovery is asked for after the channel ended.
asio::awaitable<void> cluster_request_forwarder(std::shared_ptr<TaskOwner> owner) {
  auto t = owner->shared();
  for (;;) {
    log_event(Level::Trace, CLUSTER_TARGET, "poll_flush: {}", t->next_round ? "Recover" : "PollComplete");
    if (t->next_round && t->next_round->action.kind != RecoveryAction::Kind::None) {
      if (t->channel_ended) break;
      t->running_round = std::exchange(t->next_round, nullptr);
      co_await run_recovery(t, t->running_round->action);
      auto round = std::exchange(t->running_round, nullptr);
      round->finished = true;
      round->done.notify_all();
      continue;
    }
    start_pending(t);
    if (t->channel_ended && t->in_flight.empty() && t->pending.empty()) break;
    co_await t->wake.notified();
  }
  // Requests waiting for a round that will not run are let go as well.
  if (t->next_round) {
    t->next_round->finished = true;
    t->next_round->done.notify_all();
  }
}

}  // namespace

ClusterConnectionHandle start_cluster_request_task(const asio::any_io_executor& ex, ClusterConnectionInner inner,
                                                   std::shared_ptr<const ClusterRecoveries> recoveries) {
  auto [tx, rx] = ClusterRequestChannel::create(CLUSTER_REQUEST_CHANNEL_CAPACITY);
  auto t = std::make_shared<TaskState>(ex, ClusterContext{inner.core, std::move(recoveries), {}});
  t->ctx.queue_requests = [weak = std::weak_ptr<TaskState>(t)](std::vector<PendingRequest> requests) {
    auto task = weak.lock();
    if (!task || task->ended) return;
    for (PendingRequest& r : requests) task->pending.push_back(std::move(r));
    task->wake.notify_one();
  };
  aio::TaskHandle receiver = aio::spawn(ex, receive_requests(t, std::move(rx)));
  auto owner = std::make_shared<TaskOwner>(t, std::move(inner), std::move(receiver));
  aio::spawn(ex, cluster_request_forwarder(std::move(owner)));
  return ClusterConnectionHandle(std::move(tx), t);
}

std::shared_ptr<const FoundConnection> direct_connection(const ClusterConnectionHandle& handle,
                                                         const CommandRouting& routing) {
  const auto* single = std::get_if<SingleNodeRouting>(&routing);
  if (!single) return nullptr;
  const auto* specific = std::get_if<SpecificNode>(single);
  if (!specific) return nullptr;
  return direct_connection(handle, specific->route);
}

std::shared_ptr<const FoundConnection> direct_connection(const ClusterConnectionHandle& handle, const Route& route) {
  const TaskState* t = handle.live_task_state();
  // Anything the task holds would be overtaken, and new requests wait while it recovers.
  if (!t || t->ended || t->channel_ended || !t->pending.empty() || !t->in_flight.empty() || t->next_round ||
      t->running_round || handle.sender().len() != 0)
    return nullptr;
  return t->ctx.core->container.shared_connection_for_route_or_primary(route);
}

namespace {

// Dotted decimal components; none when a component is not a number.
std::optional<std::vector<uint64_t>> version_components(std::string_view text) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || part.size() > 18) return std::nullopt;
    uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    parts.push_back(n);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool has_sharded_subscriptions(const ClientConfig& config) {
  return config.pubsub_subscriptions && config.pubsub_subscriptions->contains(SubscriptionKind::Sharded);
}

}  // namespace

RespResult<void> check_sharded_engine_version(const RespValue& info_reply) {
  auto info = parse_info_map(info_reply);
  if (!info) return fail(std::move(info.error()));
  auto it = info->find("redis_version");
  std::optional<std::string> text;
  if (it != info->end()) {
    if (const auto* b = it->second.get_if<BulkString>()) text = b->bytes;
    if (const auto* s = it->second.get_if<SimpleString>()) text = s->text;
  }
  if (!text)
    return fail(
        RespError::described(RespErrorKind::ResponseError, "Could not determine engine version from INFO result"));
  auto version = version_components(*text);
  if (!version) return fail(RespError::described(RespErrorKind::ResponseError, "Failed to parse engine version"));
  if (*version < std::vector<uint64_t>{7, 0})
    return fail(RespError::described(RespErrorKind::InvalidClientConfig,
                                     "Sharded subscriptions provided, but the engine version is < 7.0"));
  return {};
}

asio::awaitable<RespResult<ClusterConnectionHandle>> start_cluster_client(ClientConfig config,
                                                                          std::optional<aio::PushSender> push_sender) {
  const bool check_version = has_sharded_subscriptions(config);
  auto created = co_await create_cluster_client(config, std::move(push_sender));
  if (!created) co_return fail(std::move(created.error()));
  const std::chrono::nanoseconds limit = created->core->cluster_params.connection_timeout;
  auto ex = co_await asio::this_coro::executor;
  ClusterConnectionHandle handle = start_cluster_request_task(ex, std::move(*created), topology_recoveries());
  if (!check_version) co_return handle;
  Cmd info = new_command("INFO");
  cmd_push_arg(info, "SERVER");
  CommandRouting random = SingleNodeRouting{Random{}};
  auto asking = route_command(handle, std::move(info), std::move(random));
  auto reply = co_await aio::with_timeout(std::move(asking), limit);
  // On every failure the handle goes, and with it the task.
  if (!reply) co_return fail(aio::timed_out_error());
  if (!*reply) co_return fail(std::move(reply->error()));
  auto checked = check_sharded_engine_version(**reply);
  if (!checked) co_return fail(std::move(checked.error()));
  co_return handle;
}

// ---- the handle ----

namespace {

// What the caller reads when the task is gone before it took the request, or before it answered.
struct LostTask {
  std::string_view unsent;
  std::string_view unanswered = "channel closed";
};

constexpr LostTask PLAIN_LOST_TASK{};

// One request to the task, answered by the response alternative `Response`.
template <class Response>
asio::awaitable<RespResult<Response>> ask_task(ClusterConnectionHandle handle, ClusterRequestKind kind, LostTask lost,
                                               std::optional<AttemptFailure> failed = std::nullopt) {
  auto [reply_tx, reply_rx] = aio::make_oneshot<ClusterResult>();
  ClusterMessage message{std::move(kind), std::move(reply_tx), std::move(failed)};
  auto sending = handle.sender().send(std::move(message));
  auto queued = co_await std::move(sending);
  if (!queued) co_return fail(broken_pipe(std::string(lost.unsent)));
  auto r = co_await reply_rx.receive();
  if (!r) co_return fail(broken_pipe(std::string(lost.unanswered)));
  if (!*r) co_return fail(std::move(r->error()));
  auto* response = std::get_if<Response>(&**r);
  if (!response) co_return fail(RespError::described(RespErrorKind::ClientError, "Unexpected cluster response"));
  co_return std::move(*response);
}

}  // namespace

asio::awaitable<RespResult<RespValue>> route_command(ClusterConnectionHandle handle, std::shared_ptr<const Cmd> cmd,
                                                     CommandRouting routing, std::optional<AttemptFailure> failed) {
  log_event(Level::Trace, CLUSTER_TARGET, "route_command");
  CommandRequest request;
  request.cmd = std::move(cmd);
  if (auto* single = std::get_if<SingleNodeRouting>(&routing)) {
    request.routing = convert_single_node_route(std::move(*single));
  } else {
    request.routing = std::get<MultiNode>(std::move(routing));
  }
  const LostTask lost{"Cluster: Error occurred while trying to send command to internal sender. SendError { .. }",
                      "Cluster: Failed to receive command response from internal sender. RecvError(())"};
  ClusterRequestKind kind = std::move(request);
  auto r = co_await ask_task<SingleResponse>(std::move(handle), std::move(kind), lost, std::move(failed));
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->value);
}

asio::awaitable<RespResult<ValueList>> route_pipeline(ClusterConnectionHandle handle,
                                                      std::shared_ptr<const CommandPipeline> pipeline, uint64_t offset,
                                                      uint64_t count, std::optional<SingleNodeRouting> route,
                                                      std::optional<BatchRetryFlags> flags) {
  PipelineRequest request;
  request.pipeline = std::move(pipeline);
  if (route) request.route = convert_single_node_route(std::move(*route));
  request.offset = offset;
  request.count = count;
  request.flags = flags.value_or(BatchRetryFlags{});
  ClusterRequestKind kind = std::move(request);
  const LostTask lost{"channel closed", "channel closed"};
  auto r = co_await ask_task<MultipleResponse>(std::move(handle), std::move(kind), lost);
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->values);
}

asio::awaitable<RespResult<RespValue>> route_cluster_operation(ClusterConnectionHandle handle, ClusterOperation op) {
  ClusterRequestKind kind = OperationRequest{std::move(op)};
  auto r = co_await ask_task<SingleResponse>(std::move(handle), std::move(kind), PLAIN_LOST_TASK);
  if (!r) co_return fail(std::move(r.error()));
  co_return std::move(r->value);
}

asio::awaitable<RespResult<ScanResponse>> route_cluster_scan(ClusterConnectionHandle handle, ClusterScanArgs args) {
  ClusterRequestKind kind = ClusterScanRequest{std::move(args)};
  auto r = co_await ask_task<ScanResponse>(std::move(handle), std::move(kind), PLAIN_LOST_TASK);
  co_return r;
}

}  // namespace redis::cluster_async
