// What a failed cluster request calls for: the retry class of every error, the MOVED and ASK
// targets, the recoveries the task runs between polls and how they merge, and the decision taken
// after a failed attempt. Plain functions over values; the request task carries them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_client.hpp"
#include "logger_core.hpp"
#include "types.hpp"

namespace redis {

// ---- error classes ----

// What an error calls for while retries are left.
enum class RetryClass : uint8_t {
  Reconnect = 0,          // reconnect the node; the request is not retried
  ReconnectAndRetry = 1,  // reconnect the node, then retry
  NoRetry = 2,            // the caller gets the error
  RetryNow = 3,           // retry at once on the same route
  WaitAndRetry = 4,       // retry after retry_wait_time
  AskRedirect = 5,        // retry on the named node after ASKING
  MovedRedirect = 6,      // retry on the named node and correct the slot map
  RetryOnPrimary = 7,     // retry after the pre-step on the answering node (it was loading)
};
// "RECONNECT", "RECONNECT_AND_RETRY", ...
std::string_view retry_class_name(RetryClass c);

RetryClass retry_class_of_error(const RespError& e);
// The class of an error reply, without turning it into a RespError first.
RetryClass retry_class_of_server_error(const ServerError& e);
// The connection an error came from cannot be trusted and is replaced (the reconnect classes);
// also the vote's rule for a node to reconnect after its CLUSTER SLOTS failed.
bool requires_reconnect(const RespError& e);

// ---- redirects ----

// The slot and node of a MOVED or ASK error. `address` is none when the server does not know
// the node's endpoint ("?:port", or ":port" from a node whose own host is unknown here).
struct RedirectTarget {
  std::optional<std::string> address;
  uint16_t slot = 0;
  friend bool operator==(const RedirectTarget&, const RedirectTarget&) = default;
};

// A MOVED answer the slot map can take: a known address and a slot below 16384.
struct MovedTarget {
  std::string address;
  uint16_t slot = 0;
  friend bool operator==(const MovedTarget&, const MovedTarget&) = default;
};

// Where a retry is sent instead of its route; with send_asking the lookup sends ASKING first.
struct Redirect {
  enum class Kind : uint8_t { Moved, Ask };
  Kind kind = Kind::Moved;
  std::string address;
  bool send_asking = false;
  friend bool operator==(const Redirect&, const Redirect&) = default;
};

// The target of a Moved or Ask error with a detail "slot address": none for other errors or a
// detail that does not read (slot: digits with an optional "+", at most 65535). ":port" takes the
// host of `answering_address`, the node that sent the error ("host:port").
std::optional<RedirectTarget> redirect_target_from_error(const RespError& e, std::string_view answering_address);
// The target when the slot map can apply it.
std::optional<MovedTarget> moved_target_of(const RedirectTarget& target);
// Moved or Ask (send_asking false) to the target's address; none without a known address.
std::optional<Redirect> redirect_from_error(const RespError& e, std::string_view answering_address);

// ---- recoveries ----

enum class SlotRefreshPolicy : uint8_t { RateLimited, NotRateLimited };

// What the task recovers before it polls its requests again. Strength, from strongest:
// ReconnectToInitialNodes, RefreshSlots, Reconnect, None.
struct RecoveryAction {
  enum class Kind : uint8_t { None, RefreshSlots, Reconnect, ReconnectToInitialNodes };
  Kind kind = Kind::None;
  SlotRefreshPolicy refresh_policy = SlotRefreshPolicy::RateLimited;  // RefreshSlots only
  std::vector<std::string> addresses;                                 // Reconnect only: each once

  static RecoveryAction none() { return {}; }
  static RecoveryAction refresh_slots(SlotRefreshPolicy p = SlotRefreshPolicy::RateLimited) {
    return {Kind::RefreshSlots, p, {}};
  }
  static RecoveryAction reconnect(std::string address) { return {Kind::Reconnect, {}, {std::move(address)}}; }
  static RecoveryAction reconnect_to_initial_nodes() { return {Kind::ReconnectToInitialNodes, {}, {}}; }
  friend bool operator==(const RecoveryAction&, const RecoveryAction&) = default;
};

// The stronger of the two; two Reconnects join their addresses (running's first), two slot
// refreshes are not rate-limited when either is not.
RecoveryAction merge_recovery_actions(RecoveryAction running, RecoveryAction next);

// ---- the decision after a failed attempt ----

// Where a failed attempt went.
struct RequestTarget {
  enum class Kind : uint8_t { Node, FanOut, NotFound, FatalError };
  Kind kind = Kind::NotFound;
  std::string address;  // Node only

  static RequestTarget node(std::string address) { return {Kind::Node, std::move(address)}; }
  static RequestTarget fan_out() { return {Kind::FanOut, {}}; }
  static RequestTarget not_found() { return {Kind::NotFound, {}}; }
  static RequestTarget fatal_error() { return {Kind::FatalError, {}}; }
};

// What the decision needs to know of the request and the node beyond the error.
struct RetryFacts {
  bool node_is_primary = false;         // the slot map holds the failed node as a primary
  bool sub_pipeline = false;            // one node's share of a split pipeline
  bool retry_transient_errors = false;  // that pipeline's flag
};

enum class RetryStep : uint8_t {
  Answer,                   // the caller gets the attempt's error now; the request ends
  RetryNow,                 // run again at once
  RetryAfterWait,           // run again after `wait`
  RetryAfterSlotMapUpdate,  // run again once `moved_target` has been applied to the slot map
  RetryOnPrimary,           // run again after the pre-step on the failed node (the target's address)
  RetryAfterRecovery,       // parked until `recovery` has been carried out, then run again
};

struct RetryEvent {
  logger_core::Level level;
  std::string text;
};

// A failed attempt's consequences. In the task's outcome terms: Answer is Done, or, with a
// recovery, that recovery's outcome without the request; RetryAfterRecovery is Reconnect or
// ReconnectToInitialNodes with the request; RetryAfterSlotMapUpdate, and RetryNow or
// RetryAfterWait with a RefreshSlots recovery, are RefreshSlots with the request; otherwise Retry,
// RetryOnPrimary, or a sleep within the same request future.
struct RetryDecision {
  RetryStep step = RetryStep::Answer;
  RecoveryAction recovery;                  // merged into the task's recovery whatever the step
  uint32_t retry = 0;                       // the request's retry count from now on
  bool counted = false;                     // a retry was granted: count it in telemetry
  std::chrono::nanoseconds wait{0};         // RetryAfterWait
  std::optional<MovedTarget> moved_target;  // RetryAfterSlotMapUpdate
  bool clear_redirect = false;              // first take the last redirect (or fixed connection) off the route
  std::optional<Redirect> redirect;         // then put this one on it
  std::vector<RetryEvent> events;           // for the target "redis::cluster_async", in order
};

// The decision for an attempt that failed with `error` at `target`, `retry` retries having been
// granted so far. A successful attempt simply answers its caller.
RetryDecision decide_retry(const RequestTarget& target, const RespError& error, uint32_t retry,
                           const ClusterRetryParams& params, const RetryFacts& facts);

// Emits the decision's events under "redis::cluster_async".
void log_retry_events(const RetryDecision& decision);

// The INFO event of a MOVED answer the slot map could not take.
std::string moved_update_failed_message(const RespError& e);

}  // namespace redis
