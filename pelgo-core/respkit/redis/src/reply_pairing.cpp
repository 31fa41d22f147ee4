/*
 * Matches arriving items to the requests waiting for them, oldest first. pair() takes one item at
 * a time: a push is passed on and may also complete a subscription request, while another item
 * answers a plain request or is gathered for a pipeline until its last reply is in. The counters
 * and gathered replies belong to the oldest request only, so items must come in arrival order.
 * replies_after separately cuts leading replies off a result.
 */
#include "reply_pairing.hpp"

#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace redis {

namespace {

bool is_unsubscribe_kind(PushKindTag k) {
  return k == PushKindTag::Unsubscribe || k == PushKindTag::PUnsubscribe || k == PushKindTag::SUnsubscribe;
}

// The kinds that confirm a subscription command.
bool is_subscription_kind(PushKindTag k) {
  return is_unsubscribe_kind(k) || k == PushKindTag::Subscribe || k == PushKindTag::PSubscribe ||
         k == PushKindTag::SSubscribe;
}

// The subscription count a confirmation reports (its last element), if it has one.
std::optional<int64_t> remaining_subscriptions(const Push& p) {
  if (p.data.empty()) return std::nullopt;
  if (const int64_t* n = p.data.back().get_if<int64_t>()) return *n;
  return std::nullopt;
}

}  // namespace

std::optional<SubscriptionRequest> subscription_request_by_name(const Cmd& cmd) {
  static constexpr struct {
    std::string_view word;
    PushKindTag kind;
  } WORDS[] = {
      {"SUBSCRIBE", PushKindTag::Subscribe},       {"PSUBSCRIBE", PushKindTag::PSubscribe},
      {"SSUBSCRIBE", PushKindTag::SSubscribe},     {"UNSUBSCRIBE", PushKindTag::Unsubscribe},
      {"PUNSUBSCRIBE", PushKindTag::PUnsubscribe}, {"SUNSUBSCRIBE", PushKindTag::SUnsubscribe},
  };
  auto word = cmd_arg_at(cmd, 0);
  // The words in the table are 9 to 12 characters long, so other lengths are rejected without a
  // comparison.
  if (!word || word->size() < 9 || word->size() > 12) return std::nullopt;
  for (const auto& w : WORDS) {
    if (!ascii_iequal(*word, w.word)) continue;
    // "SUBSCRIBE a b" gives 2. An unsubscribe without channels gives 0, which makes pair() go by
    // the reported count instead.
    size_t channels = cmd.args.size() - 1;
    // A subscribe without channels is refused by the server with an ordinary error reply.
    if (channels == 0 && !is_unsubscribe_kind(w.kind)) return std::nullopt;
    return SubscriptionRequest{w.kind, channels};
  }
  return std::nullopt;
}

// Drops all pairing state; from here on pair() returns an empty step and leaves the item
// untouched.
void ReplyPairing::end() {
  ended_ = true;
  waiting_.clear();
  seen_ = 0;
  confirmations_ = 0;
  collected_.clear();
  first_error_.reset();
}

PairingStep ReplyPairing::pair(RespResult<RespValue>& item) {
  if (ended_) return {};
  if (item) {
    if (const Push* push = item->get_if<Push>()) {
      const PairingStep forward_only{true, false};
      if (!is_subscription_kind(push->kind.tag) || waiting_.empty()) return forward_only;
      // A confirmation answers only a subscription request of its own kind, once all of its
      // channels are confirmed; otherwise later replies would pair with the wrong requests.
      const Waiting& oldest = waiting_.front();
      if (!oldest.is_subscription() || oldest.kind != push->kind.tag) return forward_only;
      ++confirmations_;
      // With channels named, each needs a confirmation: 2 for "SUBSCRIBE a b". With none, the
      // reported count decides: dropping 3 subscriptions reports 2, 1 and 0, and the 0 completes
      // the request. A missing count is taken as 0.
      const bool done =
          oldest.channels == 0 ? remaining_subscriptions(*push).value_or(0) <= 0 : confirmations_ >= oldest.channels;
      if (!done) return forward_only;
      answer();
      return PairingStep{true, true};
    }
  }
  // Each push has returned above, so it cannot use up the turn of an ordinary reply.
  if (waiting_.empty()) return {};
  const Waiting& oldest = waiting_.front();
  if (oldest.is_pipeline()) return pair_pipeline(item, oldest);
  if (item) {
    // e points into item, so the error is built from it before item is replaced.
    if (ServerError* e = first_server_error(*item)) item = fail(server_error_into_error(std::move(*e)));
  }
  return answer();
}

// A failure does not end the pipeline early: with 3 replies due and the first failed, the other 2
// are still counted, or they would answer later requests. Only the first error is kept. Outside a
// transaction a ServerError stays in the list as an element.
PairingStep ReplyPairing::pair_pipeline(RespResult<RespValue>& item, const Waiting& oldest) {
  if (!item) {
    if (!first_error_) first_error_ = std::move(item.error());
  } else if (ServerError* se = item->get_if<ServerError>(); se && oldest.is_transaction()) {
    if (!first_error_) first_error_ = server_error_into_error(std::move(*se));
  } else {
    collected_.push_back(std::move(*item));
  }
  if (++seen_ < oldest.replies) return {};
  if (first_error_) {
    item = fail(std::move(*first_error_));
    first_error_.reset();
    collected_.clear();
  } else {
    // The exchange leaves collected_ empty for the next pipeline.
    item = RespValue(Array{std::exchange(collected_, {})});
  }
  return answer();
}

// Skips the first offset items: offset 2 of 5 leaves 3, and offset 5 leaves an empty list. An
// outcome that is not an array becomes a list of one, whatever the offset.
RespResult<ValueList> replies_after(RespValue outcome, size_t offset) {
  Array* arr = outcome.get_if<Array>();
  if (!arr) {
    ValueList one;
    one.push_back(std::move(outcome));
    return one;
  }
  if (offset > arr->items.size()) {
    return fail(RespError::with_detail(RespErrorKind::ClientError, "Pipeline reply is shorter than its offset",
                                       fmt::format("offset {}, {} replies", offset, arr->items.size())));
  }
  if (offset == 0) return std::move(arr->items);
  return ValueList(std::make_move_iterator(arr->items.begin() + static_cast<std::ptrdiff_t>(offset)),
                   std::make_move_iterator(arr->items.end()));
}

}  // namespace redis
