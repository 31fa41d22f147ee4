// What a failed cluster request calls for: the class of every error, MOVED and ASK targets,
// merged recoveries and the decision after a failed attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "cluster_retry.hpp"

namespace {

using namespace redis;
using namespace std::chrono_literals;
using RC = RetryClass;
using K = RespErrorKind;

// An empty detail takes the described() path, so kind_error(K::Moved) yields an error that carries
// no detail at all. The redirect cases need that form to show that a MOVED without a target is not
// read. Both paths use the same description, so only the kind and the detail tell two such errors
// apart.
RespError kind_error(K kind, std::string detail = "") {
  if (detail.empty()) return RespError::described(kind, "An error was signalled by the server:");
  return RespError::with_detail(kind, "An error was signalled by the server:", std::move(detail));
}
// A boost::system::error_code passed here converts to std::error_code on the way in, which is how
// the asio errors in the tables below reach RespError::io.
RespError io(std::error_code ec) { return RespError::io(ec); }
// make_error_code puts the value in the generic category, while errno_io uses the system category.
// Having both lets a table state the same condition twice, such as ENOENT and
// no_such_file_or_directory, and show that the classification does not hang on the category.
RespError io(std::errc e) { return RespError::io(std::make_error_code(e)); }
RespError errno_io(int e) { return RespError::io(std::error_code(e, std::system_category())); }

TEST(ClusterRetry, ClassOfEveryErrorKind) {
  // Rows are matched to kinds by position alone, so a new enumerator needs its row at the same
  // index. A row too many does not compile, but a missing last row is filled silently with the
  // class whose value is zero, and a row in the wrong place shifts those after it.
  const RC expected[RESP_ERROR_KIND_COUNT] = {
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
      RC::RetryNow,           // IoError without an I/O error in it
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
  // Walking the integer values covers each kind up to the count, which relies on the enumerators
  // running from zero without gaps. The trace gives the kind's name, since the index alone would
  // say little in a failure.
  for (int i = 0; i < RESP_ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<K>(i);
    SCOPED_TRACE(error_kind_name(kind));
    // The names are compared first so that a failure prints words. The next check repeats the
    // comparison with a detail added, because a detail must not change the class: a Moved error
    // whose detail cannot be read as a target is still MovedRedirect.
    EXPECT_EQ(retry_class_name(retry_class_of_error(kind_error(kind))), retry_class_name(expected[i]));
    EXPECT_EQ(retry_class_of_error(kind_error(kind, "with a detail")), expected[i]);
    // requires_reconnect must hold for exactly the two classes that replace the connection,
    // whether or not the request is sent again afterwards.
    const bool reconnect = expected[i] == RC::Reconnect || expected[i] == RC::ReconnectAndRetry;
    EXPECT_EQ(requires_reconnect(kind_error(kind)), reconnect);
  }
  // An extension error is classed by its kind and not by its code word, so one that happens to
  // carry the word MOVED and a well-formed target is still not followed.
  EXPECT_EQ(retry_class_of_error(RespError::extension("MOVED", "1 a:1")), RC::NoRetry);
  EXPECT_EQ(retry_class_of_error(RespError::extension("NOPERM", "")), RC::NoRetry);
}

TEST(ClusterRetry, ClassOfEveryIoKind) {
  namespace ae = boost::asio::error;
  // Each row fixes two steps: the kind read from the error code, then the class that follows from
  // it. A row that fails on the class alone points at the second step.
  struct Case {
    std::string what;
    RespError error;
    IoErrorKind kind;
    RC cls;
  };
  // One condition arrives here through several categories, for example a reset as ECONNRESET and
  // as asio's connection_reset, and all of them must end in one kind. End of stream and a
  // truncated TLS stream come from categories of their own and both count as UnexpectedEof. Codes
  // with no kind of their own fall to Other, which is retried at once.
  const std::vector<Case> cases = {
      {"ENOENT", errno_io(ENOENT), IoErrorKind::NotFound, RC::Reconnect},
      {"no such file", io(std::errc::no_such_file_or_directory), IoErrorKind::NotFound, RC::Reconnect},
      {"ECONNREFUSED", errno_io(ECONNREFUSED), IoErrorKind::ConnectionRefused, RC::Reconnect},
      {"asio refused", io(boost::system::error_code(ae::connection_refused)), IoErrorKind::ConnectionRefused,
       RC::Reconnect},
      {"ECONNRESET", errno_io(ECONNRESET), IoErrorKind::ConnectionReset, RC::Reconnect},
      {"asio reset", io(boost::system::error_code(ae::connection_reset)), IoErrorKind::ConnectionReset, RC::Reconnect},
      {"ECONNABORTED", errno_io(ECONNABORTED), IoErrorKind::ConnectionAborted, RC::Reconnect},
      {"ENOTCONN", io(std::errc::not_connected), IoErrorKind::NotConnected, RC::Reconnect},
      {"EPIPE", errno_io(EPIPE), IoErrorKind::BrokenPipe, RC::Reconnect},
      {"asio broken pipe", io(boost::system::error_code(ae::broken_pipe)), IoErrorKind::BrokenPipe, RC::Reconnect},
      {"end of stream", io(boost::system::error_code(ae::eof)), IoErrorKind::UnexpectedEof, RC::Reconnect},
      {"TLS stream cut", io(boost::system::error_code(boost::asio::ssl::error::stream_truncated)),
       IoErrorKind::UnexpectedEof, RC::Reconnect},
      {"EPERM", errno_io(EPERM), IoErrorKind::PermissionDenied, RC::NoRetry},
      {"EACCES", io(std::errc::permission_denied), IoErrorKind::PermissionDenied, RC::NoRetry},
      {"ETIMEDOUT", errno_io(ETIMEDOUT), IoErrorKind::TimedOut, RC::NoRetry},
      {"timed out", io(std::errc::timed_out), IoErrorKind::TimedOut, RC::NoRetry},
      {"asio timed out", io(boost::system::error_code(ae::timed_out)), IoErrorKind::TimedOut, RC::NoRetry},
      {"ENOSYS", errno_io(ENOSYS), IoErrorKind::Unsupported, RC::NoRetry},
      {"EOPNOTSUPP", errno_io(EOPNOTSUPP), IoErrorKind::Unsupported, RC::NoRetry},
      {"EINTR", errno_io(EINTR), IoErrorKind::Other, RC::RetryNow},
      {"would block", io(std::errc::operation_would_block), IoErrorKind::Other, RC::RetryNow},
      {"EINVAL", errno_io(EINVAL), IoErrorKind::Other, RC::RetryNow},
      {"EADDRINUSE", errno_io(EADDRINUSE), IoErrorKind::Other, RC::RetryNow},
      {"EHOSTUNREACH", errno_io(EHOSTUNREACH), IoErrorKind::Other, RC::RetryNow},
      {"ENETUNREACH", errno_io(ENETUNREACH), IoErrorKind::Other, RC::RetryNow},
      {"ENOMEM", errno_io(ENOMEM), IoErrorKind::Other, RC::RetryNow},
      {"cancelled", io(boost::system::error_code(ae::operation_aborted)), IoErrorKind::Other, RC::RetryNow},
      {"host not found", io(boost::system::error_code(ae::host_not_found)), IoErrorKind::Other, RC::RetryNow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(io_error_kind(c.error.io_error()), c.kind);
    EXPECT_EQ(retry_class_name(retry_class_of_error(c.error)), retry_class_name(c.cls));
    // Comparing with Reconnect alone is enough here, because no I/O row has the class
    // ReconnectAndRetry. That class belongs to a failed send, which the table of error kinds
    // covers.
    EXPECT_EQ(requires_reconnect(c.error), c.cls == RC::Reconnect);
    // is_timeout must agree with the TimedOut kind in both directions. A timeout is neither
    // retried nor answered with a reconnect, unlike a reset, so mixing the two would change what
    // happens to the request.
    EXPECT_EQ(c.error.is_timeout(), c.kind == IoErrorKind::TimedOut);
  }
}

TEST(ClusterRetry, ClassOfErrorReplies) {
  // Indexed by ServerErrorCode in the same positional way as the table of error kinds, so the rows
  // have to follow the order of the enumerators.
  const RC expected[SERVER_ERROR_CODE_COUNT] = {
      RC::NoRetry,         // ERR
      RC::NoRetry,         // EXECABORT
      RC::RetryOnPrimary,  // LOADING
      RC::NoRetry,         // NOSCRIPT
      RC::MovedRedirect,   // MOVED
      RC::AskRedirect,     // ASK
      RC::WaitAndRetry,    // TRYAGAIN
      RC::WaitAndRetry,    // CLUSTERDOWN
      RC::NoRetry,         // CROSSSLOT
      RC::WaitAndRetry,    // MASTERDOWN
      RC::NoRetry,         // READONLY
      RC::NoRetry,         // NOTBUSY
  };
  for (int i = 0; i < SERVER_ERROR_CODE_COUNT; ++i) {
    const auto code = static_cast<ServerErrorCode>(i);
    SCOPED_TRACE(server_error_code_word(code));
    const ServerError e{KnownError{code, "d"}};
    EXPECT_EQ(retry_class_of_server_error(e), expected[i]);
    // A server error can be classed directly or after it has been turned into a RespError. Both
    // ways must give the same answer, or a request would be handled differently depending on where
    // its error was looked at.
    EXPECT_EQ(retry_class_of_server_error(e), retry_class_of_error(server_error_into_error(e)));
  }
  // A code word outside the known list, here WRONGPASS with no detail, gets NoRetry.
  EXPECT_EQ(retry_class_of_server_error(ServerError{ExtensionError{"WRONGPASS", std::nullopt}}), RC::NoRetry);
}

TEST(ClusterRetry, RedirectTargets) {
  struct Case {
    std::string what;
    RespError error;
    std::string answering;
    // Three results are told apart. No value means the error holds no readable redirect. A target
    // without an address means that the slot was read but the endpoint is unknown. A target with
    // an address can be followed.
    std::optional<RedirectTarget> target;
  };
  auto moved = [](std::string d) { return kind_error(K::Moved, std::move(d)); };
  auto ask = [](std::string d) { return kind_error(K::Ask, std::move(d)); };
  auto at = [](std::string address, uint16_t slot) { return RedirectTarget{std::move(address), slot}; };
  // The slot survives although the address is missing, so the rows that expect this value all use
  // slot 7 in their detail.
  const RedirectTarget unknown{std::nullopt, 7};
  const std::vector<Case> cases = {
      {"moved", moved("3999 10.0.0.5:7000"), "a:1", at("10.0.0.5:7000", 3999)},
      {"ask with runs of blanks", ask("3999  \t10.0.0.5:7000\n"), "a:1", at("10.0.0.5:7000", 3999)},
      {"leading blanks and a carriage return", moved("\r\f 3999 b:2"), "a:1", at("b:2", 3999)},
      {"a plus sign", moved("+3999 b:2"), "a:1", at("b:2", 3999)},
      {"further words ignored", moved("5 b:2 extra"), "a:1", at("b:2", 5)},
      {"slot above the cluster's, within 16 bits", moved("20000 b:2"), "a:1", at("b:2", 20000)},
      {"largest slot word", moved("65535 b:2"), "a:1", at("b:2", 65535)},
      {"an address without a port is taken as it is", moved("5 b"), "a:1", at("b", 5)},
      {"an empty host is the answering node's", moved("7 :7001"), "127.0.0.1:7000", at("127.0.0.1:7001", 7)},
      {"an empty host beside an IPv6 node", ask("7 :7001"), "::1:7000", at("::1:7001", 7)},
      {"an empty host with no answering node", moved("7 :7001"), "", unknown},
      {"an empty host with an answering node of no host", moved("7 :7001"), ":7000", unknown},
      {"an unknown endpoint", moved("7 ?:7001"), "a:1", unknown},
      {"negative slot", moved("-1 b:2"), "a:1", std::nullopt},
      {"slot above 16 bits", moved("65536 b:2"), "a:1", std::nullopt},
      {"slot with a letter", moved("39a9 b:2"), "a:1", std::nullopt},
      {"a lone plus", moved("+ b:2"), "a:1", std::nullopt},
      {"a lone minus", moved("- b:2"), "a:1", std::nullopt},
      {"two signs", moved("++5 b:2"), "a:1", std::nullopt},
      {"slot only", moved("3999"), "a:1", std::nullopt},
      {"slot and blanks only", ask("3999  \n"), "a:1", std::nullopt},
      {"no detail", kind_error(K::Moved), "a:1", std::nullopt},
      {"another kind", kind_error(K::TryAgain, "5 b:2"), "a:1", std::nullopt},
      {"an extension error", RespError::extension("MOVED", "5 b:2"), "a:1", std::nullopt},
      {"an I/O error", io(std::errc::broken_pipe), "a:1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = redirect_target_from_error(c.error, c.answering);
    EXPECT_EQ(t, c.target) << (t ? t->address.value_or("<unknown>") : "<none>");
    auto r = redirect_from_error(c.error, c.answering);
    // redirect_from_error is stricter than redirect_target_from_error: a slot with an unknown
    // endpoint gives a target but no redirect, as there is nowhere to send the request.
    if (!c.target || !c.target->address) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, c.error.kind() == K::Moved ? Redirect::Kind::Moved : Redirect::Kind::Ask);
    EXPECT_EQ(r->address, *c.target->address);
    // The flag is still off at this stage even for ASK. The decision cases further down show it
    // set for ASK and not for MOVED, so turning it on belongs to decide_retry.
    EXPECT_FALSE(r->send_asking);
  }
  // Slot 16383 is the last one in the cluster. Slot 16384 reads as a redirect but gives nothing to
  // write into the slot map, and neither does a target with no address.
  EXPECT_EQ(moved_target_of(at("b:2", 16383)), (MovedTarget{"b:2", 16383}));
  EXPECT_FALSE(moved_target_of(at("b:2", 16384)));
  EXPECT_FALSE(moved_target_of(unknown));
}

// Turns an action into text so that expected results can be plain strings. For the initial nodes
// the addresses are not listed, but leftovers add "+addresses", which makes a merge that forgets
// to drop them fail.
std::string show(const RecoveryAction& a) {
  switch (a.kind) {
    case RecoveryAction::Kind::None:
      return "None";
    case RecoveryAction::Kind::RefreshSlots:
      return a.refresh_policy == SlotRefreshPolicy::RateLimited ? "RefreshSlots" : "RefreshSlotsNow";
    case RecoveryAction::Kind::Reconnect:
      return fmt::format("Reconnect[{}]", fmt::join(a.addresses, " "));
    case RecoveryAction::Kind::ReconnectToInitialNodes:
      return fmt::format("ReconnectToInitialNodes{}", a.addresses.empty() ? "" : "+addresses");
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that checks switches over enums can point out a new kind that is not handled here.
  return "?";
}

// The stronger action wins whichever side it stands on: None gives way to Reconnect, Reconnect to
// RefreshSlots, and RefreshSlots to ReconnectToInitialNodes. Two refreshes merge into the one
// without a rate limit.
TEST(ClusterRetry, MergingRecoveries) {
  using RA = RecoveryAction;
  const RA none = RA::none(), slots = RA::refresh_slots(),
           slots_now = RA::refresh_slots(SlotRefreshPolicy::NotRateLimited), initial = RA::reconnect_to_initial_nodes();
  const RA a = RA::reconnect("a"), b = RA::reconnect("b");
  RA ab = a;
  ab.addresses.push_back("b");
  RA bc = b;
  bc.addresses.push_back("c");
  struct Case {
    std::vector<RA> actions;  // merged from the left
    std::string merged;
  };
  // Two reconnects unite their addresses in order of first appearance and without duplicates: [a
  // b] merged with [b c] keeps a and b and appends only c. Most pairs appear both ways round,
  // because a merge that kept simply the left or the right action would pass one of the two.
  const std::vector<Case> cases = {
      {{none, none}, "None"},
      {{none, slots}, "RefreshSlots"},
      {{a, none}, "Reconnect[a]"},
      {{none, a}, "Reconnect[a]"},
      {{a, b, a}, "Reconnect[a b]"},
      {{b, a}, "Reconnect[b a]"},
      {{ab, bc}, "Reconnect[a b c]"},
      {{a, slots}, "RefreshSlots"},
      {{slots, a}, "RefreshSlots"},
      {{slots, initial}, "ReconnectToInitialNodes"},
      {{initial, slots}, "ReconnectToInitialNodes"},
      {{a, initial}, "ReconnectToInitialNodes"},
      {{initial, ab}, "ReconnectToInitialNodes"},
      {{slots, slots_now}, "RefreshSlotsNow"},
      {{slots_now, slots}, "RefreshSlotsNow"},
      {{slots_now, a}, "RefreshSlotsNow"},
      {{a, slots_now}, "RefreshSlotsNow"},
      {{slots_now, initial}, "ReconnectToInitialNodes"},
  };
  for (const auto& c : cases) {
    // The fold starts from None, so each row also checks that None on the left leaves the first
    // action as it was.
    RA merged = RA::none();
    std::string what;
    for (const RA& x : c.actions) {
      what += show(x) + " ";
      merged = merge_recovery_actions(std::move(merged), x);
    }
    SCOPED_TRACE(what);
    EXPECT_EQ(show(merged), c.merged);
  }
}

std::string step_name(RetryStep s) {
  switch (s) {
    case RetryStep::Answer:
      return "Answer";
    case RetryStep::RetryNow:
      return "RetryNow";
    case RetryStep::RetryAfterWait:
      return "RetryAfterWait";
    case RetryStep::RetryAfterSlotMapUpdate:
      return "RetryAfterSlotMapUpdate";
    case RetryStep::RetryOnPrimary:
      return "RetryOnPrimary";
    case RetryStep::RetryAfterRecovery:
      return "RetryAfterRecovery";
  }
  return "?";
}

// The decision in one line: step, recovery, retry count and whatever else it carries.
std::string show(const RetryDecision& d) {
  std::string out = step_name(d.step) + " " + show(d.recovery) + fmt::format(" retry {}", d.retry);
  if (d.counted) out += " counted";
  // The wait is printed for this step only, so a duration left in another kind of decision does
  // not disturb the expected strings. It is cut to whole milliseconds.
  if (d.step == RetryStep::RetryAfterWait)
    out += fmt::format(" wait {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d.wait).count());
  // A moved target is the change to make in the slot map, while the redirect below is where the
  // next attempt goes. They are separate because one may be present without the other: MOVED to
  // slot 20000 is followed but not written to the map.
  if (d.moved_target) out += fmt::format(" update {}@{}", d.moved_target->address, d.moved_target->slot);
  if (d.clear_redirect) out += " clear";
  if (d.redirect)
    out += fmt::format(" {} {}{}", d.redirect->kind == Redirect::Kind::Moved ? "moved" : "ask", d.redirect->address,
                       d.redirect->send_asking ? " asking" : "");
  // Each event becomes one letter, W for a warning and T for any other level, so the strings fix
  // the number, order and level of events. Their wording is checked in EventsAndWaits.
  for (const auto& e : d.events) out += e.level == logger_core::Level::Warn ? " W" : " T";
  return out;
}

TEST(ClusterRetry, DecisionAfterAFailedAttempt) {
  const auto node = RequestTarget::node("a:7000");
  // With default facts the node is not taken to be a primary and the request is not part of a
  // split pipeline. The variants below switch on one fact at a time, or two for the last.
  const RetryFacts plain;
  RetryFacts primary;
  primary.node_is_primary = true;
  RetryFacts share;
  share.sub_pipeline = true;
  // Starts as a copy of the share, so the flag for transient errors is the only difference between
  // the two rows that fail with an interrupted call.
  RetryFacts share_transient = share;
  share_transient.retry_transient_errors = true;
  const RespError reset = io(std::errc::connection_reset);
  struct Case {
    std::string what;
    RequestTarget target;
    RespError error;
    // The number of retries already used. While some are left the decision carries one more,
    // marked "counted"; on the last failure it stays as it was, without the mark.
    uint32_t retry;
    RetryFacts facts;
    std::string decision;
  };
  // The order of the rules shows where two could apply. AllConnectionsUnavailable is handled
  // before the fan-out rule, and a target that was not found waits and refreshes whatever the
  // other facts say. A share of a pipeline is not sent again after a transient error unless the
  // flag allows it, but a failed send is repeated even then. On the last failure the caller gets
  // the error, no events are made, and a needed recovery is still requested.
  const std::vector<Case> cases = {
      // Retries left.
      {"no connection anywhere: back to the initial nodes", node, kind_error(K::AllConnectionsUnavailable), 0, plain,
       "RetryAfterRecovery ReconnectToInitialNodes retry 1 counted"},
      {"no connection anywhere, before the fan-out rule", RequestTarget::fan_out(),
       kind_error(K::AllConnectionsUnavailable, "d"), 1, plain,
       "RetryAfterRecovery ReconnectToInitialNodes retry 2 counted"},
      {"fan-out failures go to the caller", RequestTarget::fan_out(), kind_error(K::TryAgain), 0, plain,
       "Answer None retry 1 counted T"},
      {"no connection for the route", RequestTarget::not_found(), kind_error(K::ConnectionNotFoundForRoute), 0, plain,
       "RetryAfterWait RefreshSlots retry 1 counted wait 1280ms clear"},
      {"fatal", RequestTarget::fatal_error(), kind_error(K::ClientError), 0, plain, "Answer None retry 1 counted T"},
      {"reconnect: the caller hears the error", node, reset, 0, plain, "Answer Reconnect[a:7000] retry 1 counted W W"},
      {"parse error reconnects", node, kind_error(K::ParseError), 2, plain,
       "Answer Reconnect[a:7000] retry 3 counted W W"},
      {"failed send: reconnect and retry", node, kind_error(K::FatalSendError, "channel closed"), 0, plain,
       "RetryAfterRecovery Reconnect[a:7000] retry 1 counted clear W W"},
      {"server error", node, kind_error(K::ResponseError, "ERR x"), 0, plain, "Answer None retry 1 counted W"},
      {"timed out", node, io(std::errc::timed_out), 0, plain, "Answer None retry 1 counted W"},
      {"an extension error", node, RespError::extension("NOPERM", "no"), 0, plain, "Answer None retry 1 counted W"},
      {"other I/O: retry now", node, io(std::errc::interrupted), 0, plain, "RetryNow None retry 1 counted W"},
      {"try again: wait", node, kind_error(K::TryAgain), 1, plain, "RetryAfterWait None retry 2 counted wait 1280ms W"},
      {"loading: pre-step on the node", node, kind_error(K::BusyLoadingError), 0, plain,
       "RetryOnPrimary None retry 1 counted W"},
      {"ask", node, kind_error(K::Ask, "5 b:2"), 0, plain, "RetryNow None retry 1 counted ask b:2 asking W"},
      {"ask that does not read", node, kind_error(K::Ask, "x b:2"), 0, plain, "RetryNow None retry 1 counted W"},
      {"ask to an unknown endpoint", node, kind_error(K::Ask, "5 ?:2"), 0, plain,
       "RetryNow RefreshSlots retry 1 counted W"},
      {"ask to the same host", node, kind_error(K::Ask, "5 :7001"), 0, plain,
       "RetryNow None retry 1 counted ask a:7001 asking W"},
      {"moved", node, kind_error(K::Moved, "5 b:2"), 0, plain,
       "RetryAfterSlotMapUpdate RefreshSlots retry 1 counted update b:2@5 moved b:2 W"},
      {"moved to the same host", node, kind_error(K::Moved, "16383 :7001"), 0, plain,
       "RetryAfterSlotMapUpdate RefreshSlots retry 1 counted update a:7001@16383 moved a:7001 W"},
      {"moved above the slot range: followed, not applied", node, kind_error(K::Moved, "20000 b:2"), 0, plain,
       "RetryNow RefreshSlots retry 1 counted moved b:2 W"},
      {"moved that does not read", node, kind_error(K::Moved, "b:2"), 0, plain,
       "RetryNow RefreshSlots retry 1 counted W"},
      {"moved to an unknown endpoint", node, kind_error(K::Moved, "5 ?:7001"), 0, plain,
       "RetryNow RefreshSlots retry 1 counted W"},
      {"READONLY from a primary: the map is stale", node, kind_error(K::ReadOnly), 0, primary,
       "RetryAfterWait RefreshSlotsNow retry 1 counted wait 1280ms clear W"},
      {"READONLY from a replica", node, kind_error(K::ReadOnly), 0, plain, "Answer None retry 1 counted W"},
      {"READONLY, a primary, but no node", RequestTarget::fan_out(), kind_error(K::ReadOnly), 0, primary,
       "Answer None retry 1 counted T"},
      {"share: transient I/O not sent again", node, io(std::errc::interrupted), 0, share,
       "Answer None retry 1 counted W"},
      {"share: try again not sent again", node, kind_error(K::TryAgain), 0, share, "Answer None retry 1 counted W"},
      {"share: loading not sent again", node, kind_error(K::BusyLoadingError), 0, share,
       "Answer None retry 1 counted W"},
      {"share with the flag: transient I/O sent again", node, io(std::errc::interrupted), 0, share_transient,
       "RetryNow None retry 1 counted W"},
      {"share: nothing was sent, so it is", node, kind_error(K::FatalSendError, "channel closed"), 0, share,
       "RetryAfterRecovery Reconnect[a:7000] retry 1 counted clear W W"},
      {"share: no connection found", RequestTarget::not_found(), kind_error(K::ConnectionNotFoundForRoute), 0, share,
       "RetryAfterWait RefreshSlots retry 1 counted wait 1280ms clear"},
      // No retry left: the caller gets the error; what still needs recovering is asked for.
      {"last: no connection anywhere", node, kind_error(K::AllConnectionsUnavailable), 3, plain,
       "Answer ReconnectToInitialNodes retry 3"},
      {"last: no connection for the route", RequestTarget::not_found(), kind_error(K::ClientError), 3, plain,
       "Answer RefreshSlots retry 3"},
      {"last: moved", node, kind_error(K::Moved, "5 b:2"), 3, plain, "Answer RefreshSlots retry 3"},
      {"last: moved from a fan-out", RequestTarget::fan_out(), kind_error(K::Moved, "5 b:2"), 3, plain,
       "Answer RefreshSlots retry 3"},
      {"last: reset", node, reset, 3, plain, "Answer Reconnect[a:7000] retry 3"},
      {"last: failed send", node, kind_error(K::FatalSendError), 4, plain, "Answer Reconnect[a:7000] retry 4"},
      {"last: reset of a fan-out", RequestTarget::fan_out(), reset, 3, plain, "Answer None retry 3"},
      {"last: READONLY from a primary", node, kind_error(K::ReadOnly), 3, primary, "Answer RefreshSlotsNow retry 3"},
      {"last: try again", node, kind_error(K::TryAgain), 3, plain, "Answer None retry 3"},
      {"last: ask", node, kind_error(K::Ask, "5 b:2"), 3, plain, "Answer None retry 3"},
  };
  // The rows rest on the default parameters. A count of 2 is still granted as retry 3, while a
  // count of 3 is answered, and the waits come to 1280 ms for the counts 0 and 1 alike. Changing a
  // default means changing these strings.
  const ClusterRetryParams params;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(show(decide_retry(c.target, c.error, c.retry, params, c.facts)), c.decision);
  }

  // With no retries configured the first failure is the last.
  ClusterRetryParams none;
  none.number_of_retries = 0;
  // A count of 0 already equals the limit of 0, so MOVED is not followed, yet the refresh is still
  // asked for. TryAgain says nothing about the map and needs no recovery.
  EXPECT_EQ(show(decide_retry(node, kind_error(K::Moved, "5 b:2"), 0, none, plain)), "Answer RefreshSlots retry 0");
  EXPECT_EQ(show(decide_retry(node, kind_error(K::TryAgain), 0, none, plain)), "Answer None retry 0");
}

TEST(ClusterRetry, EventsAndWaits) {
  const RespError reset = io(std::errc::connection_reset);
  const RetryFacts facts;
  const ClusterRetryParams params;
  // Keeps the texts and drops the levels, which the decision strings have already covered as
  // letters.
  auto texts = [](const RetryDecision& d) {
    std::vector<std::string> out;
    for (const auto& e : d.events) out.push_back(e.text);
    return out;
  };
  // The order of the two events counts: first the error that was received, then the loss of the
  // connection that follows from it. A target without a single node gives one event, with its own
  // wording.
  EXPECT_EQ(texts(decide_retry(RequestTarget::node("a:1"), reset, 0, params, facts)),
            (std::vector<std::string>{"Received request error " + fmt_error(reset) + " on node a:1.",
                                      "disconnected from a:1"}));
  const RespError busy = kind_error(K::TryAgain, "later");
  EXPECT_EQ(texts(decide_retry(RequestTarget::fan_out(), busy, 0, params, facts)),
            (std::vector<std::string>{"Request error `" + fmt_error(busy) + "` multi-node request"}));
  EXPECT_EQ(texts(decide_retry(RequestTarget::fatal_error(), busy, 0, params, facts)),
            (std::vector<std::string>{"Fatal error encountered: " + fmt_error(busy)}));
  EXPECT_EQ(moved_update_failed_message(busy), "Failed to update the slot map based on the received MOVED error.\n" +
                                                   std::string(24, ' ') + "Error: " + fmt_error(busy));

  // The wait is that of the retry being granted: retry count + 1. With waits of 1000 ms up to
  // 10 * 10^n ms, retry 2 draws from [1000, 10000) ms; the count itself would give exactly 1000.
  ClusterRetryParams wide;
  // The call below passes a count of 2, so the wait is that of retry 3 and its upper bound is 10 *
  // 10^3 = 10000 ms. Using 2 by mistake would give 10 * 10^2 = 1000 ms, which equals the minimum.
  // The maximum of 1,000,000 ms stays clear of both bounds, and five retries leave the count of 2
  // below the limit.
  wide.min_wait_ms = 1000;
  wide.max_wait_ms = 1'000'000;
  wide.factor = 10;
  wide.exponent_base = 10;
  wide.number_of_retries = 5;
  bool above_minimum = false;
  // A single draw may fall on the minimum by chance. Five draws all doing so is very unlikely,
  // whereas a wait computed from the wrong count would be 1000 ms each time, so one larger value
  // is enough.
  for (int i = 0; i < 5; ++i) {
    auto d = decide_retry(RequestTarget::node("a:1"), busy, 2, wide, facts);
    ASSERT_EQ(d.step, RetryStep::RetryAfterWait);
    EXPECT_GE(d.wait, 1000ms);
    EXPECT_LT(d.wait, 10000ms);
    above_minimum = above_minimum || d.wait > 1000ms;
  }
  EXPECT_TRUE(above_minimum);
}

}  // namespace
