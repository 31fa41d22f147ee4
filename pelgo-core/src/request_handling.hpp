// One command request from its decoding to its Response: the in-flight slot, the request by
// kind (command, batch, script, cluster scan, password update), its span, and the answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "address_registry.hpp"
#include "client/client.hpp"
#include "command_request.hpp"
#include "command_request.pb.h"
#include "handler_error.hpp"
#include "response_writer.hpp"
#include "types.hpp"

namespace pelgo {

namespace asio = boost::asio;

// Takes back and frees a value nobody will receive; an address already taken is left alone.
void free_response_value(uint64_t address);

// write_response, and when the Response cannot reach the peer (too large to encode, or the
// connection has failed or ended) the value it carried is freed instead of leaked.
asio::awaitable<void> write_response_or_free(Response response, std::shared_ptr<ResponseWriter> writer);

// One free slot of the client's in-flight counter, held until release or destruction, so a
// request that ends early on any path gives it back.
class InFlightSlot {
 public:
  using Counter = std::atomic<int64_t>;

  // None when no slot is free. The counter must outlive the slot (the request's client holds it).
  static std::optional<InFlightSlot> reserve(Counter& counter);
  InFlightSlot(InFlightSlot&& o) noexcept : counter_(std::exchange(o.counter_, nullptr)) {}
  InFlightSlot& operator=(InFlightSlot&&) = delete;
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

// The task of one request; writes exactly one Response unless writing itself fails.
asio::awaitable<void> handle_command_request(command_request::CommandRequest request, client::CoreClient client,
                                             std::shared_ptr<ResponseWriter> writer);

}  // namespace pelgo
