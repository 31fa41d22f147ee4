// Time limits for many waits of one connection with a single timer, armed for the earliest
// deadline. Waits are kept in one FIFO lane per distinct limit: each lane is already in
// deadline order, so adding and removing are O(1) in the usual case, and a wait that ends in
// time costs no timer operation at all. The timer is re-armed only when it fires or when a
// wait with an earlier deadline than the armed one arrives.
// Single-threaded: used on the executor of the connection's tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "aio/deadline.hpp"
#include "aio/wait_list.hpp"

namespace redis::aio {

class DeadlineQueue : public std::enable_shared_from_this<DeadlineQueue> {
  struct Lane;

 public:
  // One limited wait, kept in the waiting task's frame. When the deadline passes, `waiter` is
  // completed with `Wake::timed_out` (if it is still parked) and `expired` is set.
  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (lane_) lane_->queue->remove(*this);
    }

    bool linked() const { return lane_ != nullptr; }
    bool expired() const { return expired_; }
    Clock::time_point deadline() const { return at_; }

   private:
    friend class DeadlineQueue;
    Clock::time_point at_{};
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Lane* lane_ = nullptr;
    detail::Waiter* waiter_ = nullptr;
    bool expired_ = false;
  };

  // `idle_hint`, when set and true, lets the timer be cancelled as soon as no wait is left
  // (the connection has ended, so nothing should keep its executor busy). With `ex` the timer
  // runs there, and waits can be added without naming an executor.
  explicit DeadlineQueue(std::shared_ptr<std::atomic<bool>> idle_hint = {},
                         std::optional<asio::any_io_executor> ex = std::nullopt)
      : idle_hint_(std::move(idle_hint)) {
    if (ex) timer_.emplace(*ex);
  }
  ~DeadlineQueue() {
    // Entries that outlive the queue must not reach back into it.
    for (auto& lane : lanes_) {
      for (Entry* e = lane->head; e;) {
        Entry* next = e->next_;
        e->lane_ = nullptr;
        e->prev_ = e->next_ = nullptr;
        e = next;
      }
    }
    if (timer_) timer_->cancel();
  }
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // Limits the wait of `waiter` to `limit` from now. `ex` runs the timer (the first call fixes it).
  void add(Entry& e, detail::Waiter& waiter, std::chrono::nanoseconds limit, const asio::any_io_executor& ex) {
    add_at(e, waiter, limit, deadline_after(limit), ex);
  }

  // As `add`, with the deadline already computed from `limit`.
  void add_at(Entry& e, detail::Waiter& waiter, std::chrono::nanoseconds limit, Clock::time_point at,
              const asio::any_io_executor& ex) {
    if (!timer_) timer_.emplace(ex);
    add_at(e, waiter, limit, at);
  }

  // For a queue made with its executor. An entry that already holds this deadline only
  // changes its waiter (a wait that moves on to its next stage keeps its place).
  void add_at(Entry& e, detail::Waiter& waiter, std::chrono::nanoseconds limit, Clock::time_point at) {
    if (e.lane_ && e.lane_->limit == limit && e.at_ == at) {
      e.waiter_ = &waiter;
      return;
    }
    if (e.lane_) remove(e);
    Lane& lane = lane_for(limit);
    e.at_ = at;
    e.waiter_ = &waiter;
    e.expired_ = false;
    e.lane_ = &lane;
    // Deadlines of one lane only grow, so this stops at the tail; it also keeps the order when
    // they don't (a limit too large to add to the clock).
    Entry* after = lane.tail;
    while (after && after->at_ > at) after = after->prev_;
    e.prev_ = after;
    e.next_ = after ? after->next_ : lane.head;
    if (e.next_)
      e.next_->prev_ = &e;
    else
      lane.tail = &e;
    if (after)
      after->next_ = &e;
    else
      lane.head = &e;
    ++count_;
    if (at < armed_) arm(at);
  }

  void remove(Entry& e) {
    if (!e.lane_) return;
    Lane& lane = *e.lane_;
    if (e.prev_)
      e.prev_->next_ = e.next_;
    else
      lane.head = e.next_;
    if (e.next_)
      e.next_->prev_ = e.prev_;
    else
      lane.tail = e.prev_;
    e.prev_ = e.next_ = nullptr;
    e.lane_ = nullptr;
    e.waiter_ = nullptr;
    --count_;
    if (count_ == 0 && armed_ != Clock::time_point::max() && idle_hint_ &&
        idle_hint_->load(std::memory_order_relaxed)) {
      armed_ = Clock::time_point::max();
      ++generation_;
      timer_->cancel();
    }
  }

  size_t size() const { return count_; }
  // The instant the timer is set for; max() when it is not set.
  Clock::time_point armed_for() const { return armed_; }

 private:
  struct Lane {
    DeadlineQueue* queue;
    std::chrono::nanoseconds limit;
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };

  // Lanes beyond this many are dropped again once empty (few distinct limits are usual).
  static constexpr size_t KEPT_LANES = 8;

  Lane& lane_for(std::chrono::nanoseconds limit) {
    for (auto& lane : lanes_)
      if (lane->limit == limit) return *lane;
    if (lanes_.size() >= KEPT_LANES) {
      std::erase_if(lanes_, [](const std::unique_ptr<Lane>& l) { return l->head == nullptr; });
    }
    lanes_.push_back(std::make_unique<Lane>(Lane{this, limit}));
    return *lanes_.back();
  }

  void arm(Clock::time_point at) {
    armed_ = at;
    uint64_t gen = ++generation_;
    timer_->expires_at(at);
    timer_->async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->fired(gen);
    });
  }

  void fired(uint64_t gen) {
    if (gen != generation_) return;  // superseded by an earlier deadline
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    std::optional<Clock::time_point> next;
    for (auto& lane : lanes_) {
      while (Entry* e = lane->head) {
        if (e->at_ > now) {
          if (!next || e->at_ < *next) next = e->at_;
          break;
        }
        detail::Waiter* w = e->waiter_;
        remove(*e);
        e->expired_ = true;
        if (w) detail::complete(*w, detail::Wake::timed_out);
      }
    }
    if (next) arm(*next);
  }

  std::vector<std::unique_ptr<Lane>> lanes_;
  std::optional<asio::steady_timer> timer_;
  Clock::time_point armed_ = Clock::time_point::max();
  uint64_t generation_ = 0;
  size_t count_ = 0;
  std::shared_ptr<std::atomic<bool>> idle_hint_;
};

}  // namespace redis::aio
