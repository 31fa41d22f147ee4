// The one place that reaches into Asio's coroutine internals. A coroutine parked on a wait list
// is held as its bare coroutine thread and resumed the way Asio resumes its own coroutine
// handlers: a park costs no frame of an asynchronous operation, which a use_awaitable operation
// would (one per wait, and a request waits at least once).
#pragma once

#include <boost/version.hpp>

// These internals change between releases without notice; the build pins this one
// (find_package in CMakeLists.txt, the packages in tools/setup).
static_assert(BOOST_VERSION == 108100,
              "aio/detail/parked_handler.hpp is written against the coroutine internals of Boost 1.81: "
              "check it against the new release before moving the pin");

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace redis::aio {
namespace asio = boost::asio;
}

namespace redis::aio::detail {
struct ParkTag {};
}  // namespace redis::aio::detail

namespace boost::asio::detail {

// A specialisation of the base of Asio's own coroutine handlers, so that, like them, it may reach
// the thread's top frame.
template <>
class awaitable_handler_base<any_io_executor, redis::aio::detail::ParkTag> : public awaitable_thread<any_io_executor> {
 public:
  explicit awaitable_handler_base(awaitable_thread<any_io_executor>* t)
      : awaitable_thread<any_io_executor>(std::move(*t)) {}
  awaitable_handler_base(awaitable_handler_base&&) noexcept = default;

  // The executor the coroutine runs on, without the copy get_executor() makes.
  const any_io_executor& executor() { return this->entry_point()->u_.executor_; }

  void resume() {
    awaitable_frame_base<any_io_executor>* top = this->entry_point()->top_of_stack_;
    top->attach_thread(this);
    top->clear_cancellation_slot();
    this->pump();
  }
};

}  // namespace boost::asio::detail

namespace redis::aio::detail {

// The parked coroutine: resume() runs it again; it has the executor and the cancellation slot
// of the operation it waits in.
using ParkedHandler = asio::detail::awaitable_handler_base<asio::any_io_executor, ParkTag>;

// `co_await f` on a function `f(CoroutineFrame*) -> CoroutineThread*` suspends the coroutine and
// hands `f` its frame; returning null leaves it suspended.
using CoroutineFrame = asio::detail::awaitable_frame_base<asio::any_io_executor>;
using CoroutineThread = asio::detail::awaitable_thread<asio::any_io_executor>;

// Takes the suspended coroutine off its frame, to be held as a ParkedHandler.
inline CoroutineThread* detach_coroutine(CoroutineFrame* frame) { return frame->detach_thread(); }

// True for a coroutine that lets cancellation throw and was cancelled before it parked: no
// cancellation request will reach it any more, so it is to be woken at once.
inline bool cancelled_on_arrival(ParkedHandler& h) {
  return h.throw_if_cancelled() && h.get_cancellation_state().cancelled() != asio::cancellation_type::none;
}

}  // namespace redis::aio::detail
