/*
 * Decides what happens after a request has failed. An error is sorted into a retry class, and
 * decide_retry combines that class with the request's target, the retries already used and facts
 * about the node into one decision: the next step, a wait or redirect, a recovery action and log
 * events. The decision is plain data for the caller to carry out; log_retry_events writes its
 * events. Redirect details are parsed here too, and merge_recovery_actions folds two pending
 * recoveries into one.
 */
#include "cluster_retry.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "cluster_routing.hpp"

namespace redis {

namespace {

constexpr std::string_view LOG_TARGET = "redis::cluster_async";

using RC = RetryClass;
// Indexed by RespErrorKind.
constexpr std::array<RetryClass, RESP_ERROR_KIND_COUNT> KIND_CLASSES = {
    RC::NoRetry,            // ResponseError
    RC::Reconnect,          // ParseError
    RC::Reconnect,          // AuthenticationFailed
    RC::NoRetry,            // TypeError
    RC::NoRetry,            // ExecAbortError
    RC::RetryOnPrimary,     // BusyLoadingError
    RC::NoRetry,            // NoScriptError
    RC::NoRetry,            // InvalidClientConfig
    RC::MovedRedirect,      // Moved
    RC::AskRedirect,        // Ask
    RC::WaitAndRetry,       // TryAgain
    RC::WaitAndRetry,       // ClusterDown
    RC::NoRetry,            // CrossSlot
    RC::WaitAndRetry,       // MasterDown
    RC::RetryNow,           // IoError
    RC::ReconnectAndRetry,  // FatalSendError
    RC::Reconnect,          // FatalReceiveError
    RC::NoRetry,            // ClientError
    RC::NoRetry,            // ExtensionError
    RC::NoRetry,            // ReadOnly
    RC::WaitAndRetry,       // MasterNameNotFoundBySentinel
    RC::WaitAndRetry,       // NoValidReplicasFoundBySentinel
    RC::NoRetry,            // EmptySentinelList
    RC::NoRetry,            // NotBusy
    RC::Reconnect,          // AllConnectionsUnavailable
    RC::Reconnect,          // ConnectionNotFoundForRoute
    RC::NoRetry,            // RESP3NotSupported
    RC::NoRetry,            // NotAllSlotsCovered
    RC::NoRetry,            // UserOperationError
};

// The table is positional, so a kind added to the enum needs its entry at the same place. A value
// beyond the table is not retried.
RetryClass class_of_kind(RespErrorKind k) {
  const auto i = static_cast<size_t>(k);
  return i < KIND_CLASSES.size() ? KIND_CLASSES[i] : RetryClass::NoRetry;
}

// A lost or refused connection calls for a reconnect but not for sending the request again. A
// timeout leads to neither, and errors without a class of their own are retried at once.
RetryClass class_of_io(std::error_code ec) {
  switch (io_error_kind(ec)) {
    case IoErrorKind::NotFound:
    case IoErrorKind::ConnectionRefused:
    case IoErrorKind::ConnectionReset:
    case IoErrorKind::ConnectionAborted:
    case IoErrorKind::NotConnected:
    case IoErrorKind::BrokenPipe:
    case IoErrorKind::UnexpectedEof:
      return RetryClass::Reconnect;
    case IoErrorKind::PermissionDenied:
    case IoErrorKind::TimedOut:
    case IoErrorKind::Unsupported:
      return RetryClass::NoRetry;
    case IoErrorKind::Other:
      break;
  }
  return RetryClass::RetryNow;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The next word of `s` from `pos` on, runs of blanks skipped.
std::string_view next_word(std::string_view s, size_t& pos) {
  while (pos < s.size() && is_blank(s[pos])) ++pos;
  const size_t start = pos;
  while (pos < s.size() && !is_blank(s[pos])) ++pos;
  // At the end of the text the word is empty, which the caller treats as missing. The position has
  // moved on, so repeated calls walk through the words.
  return s.substr(start, pos - start);
}

// The address a redirect names: "?:port" is unknown, ":port" is on the answering node's host.
std::optional<std::string> redirect_address(std::string_view word, std::string_view answering_address) {
  // The last colon separates the port, so an IPv6 host such as "::1" in "::1:7001" stays whole. A
  // word without a colon is passed on as it stands.
  const size_t colon = word.rfind(':');
  if (colon == std::string_view::npos) return std::string(word);
  const std::string_view host = word.substr(0, colon);
  if (host == "?") return std::nullopt;
  if (!host.empty()) return std::string(word);
  const size_t own_colon = answering_address.rfind(':');
  if (own_colon == std::string_view::npos || own_colon == 0) return std::nullopt;
  std::string out(answering_address.substr(0, own_colon));
  out.append(word.substr(colon));
  return out;
}

// The form is tested first, so an I/O or extension error does not match, whatever kind is asked
// for.
bool is_kind_error(const RespError& e, RespErrorKind kind) {
  const auto f = e.form();
  return (f == RespError::Form::Described || f == RespError::Form::DescribedWithDetail) && e.kind() == kind;
}

bool is_reconnect_class(RetryClass c) { return c == RetryClass::Reconnect || c == RetryClass::ReconnectAndRetry; }

void add_unique(std::vector<std::string>& to, std::string address) {
  if (std::find(to.begin(), to.end(), address) == to.end()) to.push_back(std::move(address));
}

// Ranks recoveries of different kinds for merging; the higher one replaces the lower.
int strength(RecoveryAction::Kind k) {
  switch (k) {
    case RecoveryAction::Kind::None:
      return 0;
    case RecoveryAction::Kind::Reconnect:
      return 1;
    case RecoveryAction::Kind::RefreshSlots:
      return 2;
    case RecoveryAction::Kind::ReconnectToInitialNodes:
      return 3;
  }
  return 0;
}

// The decision once no retry is left: the caller gets the error, the recovery still runs.
RetryDecision final_decision(const RequestTarget& target, const RespError& error, uint32_t retry,
                             const RetryFacts& facts) {
  RetryDecision d;
  d.retry = retry;
  const RetryClass cls = retry_class_of_error(error);
  // Tested before the class, because this kind is itself in the Reconnect class and would
  // otherwise end in reconnecting a single node.
  if (is_kind_error(error, RespErrorKind::AllConnectionsUnavailable)) {
    d.recovery = RecoveryAction::reconnect_to_initial_nodes();
  } else if (target.kind == RequestTarget::Kind::NotFound || cls == RetryClass::MovedRedirect) {
    d.recovery = RecoveryAction::refresh_slots();
  } else if (target.kind == RequestTarget::Kind::Node && is_kind_error(error, RespErrorKind::ReadOnly) &&
             facts.node_is_primary) {
    d.recovery = RecoveryAction::refresh_slots(SlotRefreshPolicy::NotRateLimited);
  } else if (target.kind == RequestTarget::Kind::Node && is_reconnect_class(cls)) {
    d.recovery = RecoveryAction::reconnect(target.address);
  }
  return d;
}

// A share of a split pipeline may have run on the node already; only the caller's flag lets a
// transient failure send it again.
bool transient_withheld(RetryClass cls, const RetryFacts& facts) {
  // Redirects and ReconnectAndRetry are not held back, even for a share of a split pipeline.
  if (!facts.sub_pipeline || facts.retry_transient_errors) return false;
  return cls == RetryClass::RetryNow || cls == RetryClass::WaitAndRetry || cls == RetryClass::RetryOnPrimary;
}

}  // namespace

std::string_view retry_class_name(RetryClass c) {
  switch (c) {
    case RetryClass::Reconnect:
      return "RECONNECT";
    case RetryClass::ReconnectAndRetry:
      return "RECONNECT_AND_RETRY";
    case RetryClass::NoRetry:
      return "NO_RETRY";
    case RetryClass::RetryNow:
      return "RETRY_NOW";
    case RetryClass::WaitAndRetry:
      return "WAIT_AND_RETRY";
    case RetryClass::AskRedirect:
      return "ASK_REDIRECT";
    case RetryClass::MovedRedirect:
      return "MOVED_REDIRECT";
    case RetryClass::RetryOnPrimary:
      return "RETRY_ON_PRIMARY";
  }
  return "NO_RETRY";
}

RetryClass retry_class_of_error(const RespError& e) {
  switch (e.form()) {
    case RespError::Form::Described:
    case RespError::Form::DescribedWithDetail:
      return class_of_kind(e.kind());
    case RespError::Form::Extension:
      return RetryClass::NoRetry;
    case RespError::Form::Io:
      return class_of_io(e.io_error());
  }
  return RetryClass::NoRetry;
}

RetryClass retry_class_of_server_error(const ServerError& e) {
  // Only codes the client knows have a kind to look up; other server errors are not retried.
  if (const auto* known = std::get_if<KnownError>(&e.v)) return class_of_kind(server_error_code_kind(known->kind));
  return RetryClass::NoRetry;
}

bool requires_reconnect(const RespError& e) { return is_reconnect_class(retry_class_of_error(e)); }

std::optional<RedirectTarget> redirect_target_from_error(const RespError& e, std::string_view answering_address) {
  if (!is_kind_error(e, RespErrorKind::Moved) && !is_kind_error(e, RespErrorKind::Ask)) return std::nullopt;
  if (e.form() != RespError::Form::DescribedWithDetail) return std::nullopt;
  size_t pos = 0;
  const std::string_view detail = e.detail();
  auto slot = parse_unsigned_decimal<uint16_t>(next_word(detail, pos));
  if (!slot) return std::nullopt;
  const std::string_view address = next_word(detail, pos);
  if (address.empty()) return std::nullopt;
  // A target whose address is empty differs from no target at all: the redirect was readable but
  // its endpoint is unknown, and decide_retry handles the two cases differently.
  return RedirectTarget{redirect_address(address, answering_address), *slot};
}

std::optional<MovedTarget> moved_target_of(const RedirectTarget& target) {
  // Parsing accepts any 16-bit number, up to 65535, so the slot range has to be checked before the
  // slot map is touched.
  if (!target.address || target.slot >= SLOT_COUNT) return std::nullopt;
  return MovedTarget{*target.address, target.slot};
}

std::optional<Redirect> redirect_from_error(const RespError& e, std::string_view answering_address) {
  auto target = redirect_target_from_error(e, answering_address);
  if (!target || !target->address) return std::nullopt;
  // Parsing has already ruled out kinds other than Moved and Ask.
  const auto kind = e.kind() == RespErrorKind::Moved ? Redirect::Kind::Moved : Redirect::Kind::Ask;
  return Redirect{kind, std::move(*target->address), false};
}

RecoveryAction merge_recovery_actions(RecoveryAction running, RecoveryAction next) {
  if (running.kind == RecoveryAction::Kind::None) return next;
  if (next.kind == RecoveryAction::Kind::None) return running;
  if (running.kind == RecoveryAction::Kind::Reconnect && next.kind == RecoveryAction::Kind::Reconnect) {
    // Addresses already waiting keep their place, and repeated ones are dropped.
    for (auto& a : next.addresses) add_unique(running.addresses, std::move(a));
    return running;
  }
  if (running.kind == RecoveryAction::Kind::RefreshSlots && next.kind == RecoveryAction::Kind::RefreshSlots) {
    // Once either request needs an unlimited refresh the merged one is unlimited; the reverse
    // never restores the limit.
    if (next.refresh_policy == SlotRefreshPolicy::NotRateLimited) running.refresh_policy = next.refresh_policy;
    return running;
  }
  // Equal strength keeps the running action. Reconnecting node A merged with a slot refresh (1
  // against 2) leaves only the refresh.
  RecoveryAction& stronger = strength(next.kind) > strength(running.kind) ? next : running;
  // The stronger action is never a plain Reconnect here, since None and pairs of Reconnects have
  // returned above, so no address it needs is lost.
  stronger.addresses.clear();
  return std::move(stronger);
}

RetryDecision decide_retry(const RequestTarget& target, const RespError& error, uint32_t retry,
                           const ClusterRetryParams& params, const RetryFacts& facts) {
  // The retry number counts the retries already made: with a limit of 3, the values 0, 1 and 2 go
  // on below and 3 gets the final decision.
  if (retry >= params.number_of_retries) return final_decision(target, error, retry, facts);

  RetryDecision d;
  d.retry = retry + 1;
  // The attempt counts from here on, even on the paths below that set no step.
  d.counted = true;
  const uint32_t n = d.retry;
  // As in the final decision, this comes before target and class, so that it applies to fan-out
  // requests as well.
  if (is_kind_error(error, RespErrorKind::AllConnectionsUnavailable)) {
    d.step = RetryStep::RetryAfterRecovery;
    d.recovery = RecoveryAction::reconnect_to_initial_nodes();
    return d;
  }
  switch (target.kind) {
    case RequestTarget::Kind::FanOut:
      d.events.push_back(
          {logger_core::Level::Trace, fmt::format("Request error `{}` multi-node request", fmt_error(error))});
      return d;
    case RequestTarget::Kind::NotFound:
      // No node was found for the request, so it waits while the slots are refreshed, and any
      // redirect it carried is dropped.
      d.step = RetryStep::RetryAfterWait;
      d.wait = retry_wait_time(params, n);
      d.clear_redirect = true;
      d.recovery = RecoveryAction::refresh_slots();
      return d;
    case RequestTarget::Kind::FatalError:
      d.events.push_back({logger_core::Level::Trace, "Fatal error encountered: " + fmt_error(error)});
      return d;
    case RequestTarget::Kind::Node:
      break;
  }

  // Only requests sent to one node get this far; the other targets have returned.
  const std::string& address = target.address;
  d.events.push_back(
      {logger_core::Level::Warn, fmt::format("Received request error {} on node {}.", fmt_error(error), address)});
  const RetryClass cls = retry_class_of_error(error);
  // The warning is already recorded, but the decision carries no step and no recovery.
  if (transient_withheld(cls, facts)) return d;
  // A primary that refuses a write as a replica has been demoted: the map is stale, and nothing
  // was written.
  if (is_kind_error(error, RespErrorKind::ReadOnly) && facts.node_is_primary) {
    // This must precede the switch, where ReadOnly counts as NoRetry. That class still applies
    // when the node is not known as a primary.
    d.step = RetryStep::RetryAfterWait;
    d.wait = retry_wait_time(params, n);
    d.clear_redirect = true;
    d.recovery = RecoveryAction::refresh_slots(SlotRefreshPolicy::NotRateLimited);
    return d;
  }
  switch (cls) {
    case RetryClass::Reconnect:
    case RetryClass::ReconnectAndRetry:
      d.events.push_back({logger_core::Level::Warn, "disconnected from " + address});
      // Both classes reconnect the node, but only ReconnectAndRetry also sends the request again,
      // after the recovery.
      d.recovery = RecoveryAction::reconnect(address);
      // Without a retry the caller still hears why, instead of a closed channel.
      if (cls == RetryClass::ReconnectAndRetry) {
        d.step = RetryStep::RetryAfterRecovery;
        d.clear_redirect = true;
      }
      return d;
    case RetryClass::NoRetry:
      return d;
    case RetryClass::RetryNow:
      d.step = RetryStep::RetryNow;
      return d;
    case RetryClass::WaitAndRetry:
      d.step = RetryStep::RetryAfterWait;
      d.wait = retry_wait_time(params, n);
      return d;
    case RetryClass::AskRedirect:
    case RetryClass::MovedRedirect: {
      const bool moved = cls == RetryClass::MovedRedirect;
      // Set before parsing, so a redirect with an unreadable detail is still retried at once, only
      // without a new address. A MOVED also refreshes the slots in that case.
      d.step = RetryStep::RetryNow;
      if (moved) d.recovery = RecoveryAction::refresh_slots();
      auto t = redirect_target_from_error(error, address);
      if (!t) return d;
      // An ASK normally leaves the slot map alone; without an endpoint it asks for a refresh too.
      if (!t->address) {
        // The server names no endpoint: the map has to tell.
        d.recovery = RecoveryAction::refresh_slots();
        return d;
      }
      if (moved) {
        // The address is copied into the moved target first, because the redirect below moves it
        // out.
        d.moved_target = moved_target_of(*t);
        // A slot out of range gives no map update; the request then follows the redirect at once,
        // with the slot refresh still requested.
        if (d.moved_target) d.step = RetryStep::RetryAfterSlotMapUpdate;
        d.redirect = Redirect{Redirect::Kind::Moved, std::move(*t->address), false};
      } else {
        // The last field is true only for an ASK decided here; redirect_from_error leaves it false
        // for both kinds.
        d.redirect = Redirect{Redirect::Kind::Ask, std::move(*t->address), true};
      }
      return d;
    }
    case RetryClass::RetryOnPrimary:
      d.step = RetryStep::RetryOnPrimary;
      return d;
  }
  return d;
}

void log_retry_events(const RetryDecision& decision) {
  for (const RetryEvent& e : decision.events) logger_core::log_target(e.level, LOG_TARGET, e.text);
}

// The empty argument padded to width 24 indents the second line by 24 spaces.
std::string moved_update_failed_message(const RespError& e) {
  return fmt::format("Failed to update the slot map based on the received MOVED error.\n{:24}Error: {}", "",
                     fmt_error(e));
}

}  // namespace redis
