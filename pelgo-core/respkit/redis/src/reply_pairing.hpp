// Which request a decoded reply answers. The server answers in the order of writing, so the
// oldest waiting request owns the next reply, except for push messages, which answer only a
// subscription request of their own kind, and only once all of its channels are confirmed.
// Plain code: the connection's driver feeds it every decoded item and carries out the steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cmd.hpp"
#include "ring.hpp"
#include "types.hpp"

namespace redis {

// A subscription command, paired with its confirmations (push messages of `kind`) instead of
// ordinary replies: it completes after `channels` of them, or, with no channels named (an
// argument-less unsubscribe), once the server reports no subscription left.
struct SubscriptionRequest {
  PushKindTag kind = PushKindTag::Subscribe;
  size_t channels = 0;
};

// subscription_request_of once the length of the first word allows one.
std::optional<SubscriptionRequest> subscription_request_by_name(const Cmd& cmd);

// The pairing rule of a command: a subscription command and its confirmation kind, else none.
// Inline: every command sent asks, and the length of its first word answers for most.
inline std::optional<SubscriptionRequest> subscription_request_of(const Cmd& cmd) {
  // Each subscription command's name has 9 to 12 bytes; a cursor first has none.
  if (cmd.args.empty() || cmd.args[0].kind != CmdArg::Kind::Plain || cmd.args[0].end - 9 > 3) return std::nullopt;
  return subscription_request_by_name(cmd);
}

// What one request takes from the reply stream.
struct ReplyExpectation {
  std::optional<size_t> replies;  // none: one reply; else this many, answered as one array
  bool is_transaction = false;    // an error reply fails the whole pipeline
  std::optional<SubscriptionRequest> subscription;
};

// What to do with one decoded item, in this order.
struct PairingStep {
  bool forward_push = false;    // hand a copy of the item (a push) to the push owner
  bool answers_oldest = false;  // the oldest waiting request is done: the item is its outcome
};

class ReplyPairing {
 public:
  // A request whose bytes go out after those of every request expected so far. False once
  // the stream has ended: nothing will answer it.
  bool expect(const ReplyExpectation& e) {
    if (ended_) return false;
    waiting_.push_back(Waiting::of(e));
    return true;
  }
  // One decoded item: a value, or an error of the parser or of the socket. It is changed in
  // place (into the outcome when the step answers a request), so that a reply is not moved
  // on its way through.
  PairingStep pair(RespResult<RespValue>& item);
  // The reply stream is over. The requests still waiting get no answer, and later items pair
  // with nothing.
  void end();

  size_t waiting() const { return waiting_.size(); }

 private:
  PairingStep answer() {
    waiting_.pop_front();
    seen_ = 0;
    confirmations_ = 0;
    return PairingStep{false, true};
  }
  // A waiting request's expectation, small so that a thousand in flight take few cache lines.
  // No request holds 2^32 commands or channels.
  struct Waiting {
    static constexpr uint8_t PIPELINE = 1, TRANSACTION = 2, SUBSCRIPTION = 4;
    uint32_t replies;
    uint32_t channels;
    PushKindTag kind;
    uint8_t flags;

    static Waiting of(const ReplyExpectation& e) {
      Waiting w{static_cast<uint32_t>(e.replies.value_or(0)), 0, PushKindTag::Subscribe, 0};
      if (e.replies) w.flags |= PIPELINE;
      if (e.is_transaction) w.flags |= TRANSACTION;
      if (e.subscription) {
        w.flags |= SUBSCRIPTION;
        w.kind = e.subscription->kind;
        w.channels = static_cast<uint32_t>(e.subscription->channels);
      }
      return w;
    }
    bool is_pipeline() const { return flags & PIPELINE; }
    bool is_transaction() const { return flags & TRANSACTION; }
    bool is_subscription() const { return flags & SUBSCRIPTION; }
  };

  PairingStep pair_pipeline(RespResult<RespValue>& item, const Waiting& oldest);

  Ring<Waiting> waiting_;
  // Progress of the oldest request; the later ones have seen nothing yet.
  size_t seen_ = 0;
  size_t confirmations_ = 0;
  ValueList collected_;
  std::optional<RespError> first_error_;
  bool ended_ = false;
};

// What a pipeline's outcome holds after its first `offset` replies (an outcome that is not an
// array is a list of itself).
RespResult<ValueList> replies_after(RespValue outcome, size_t offset);

}  // namespace redis
