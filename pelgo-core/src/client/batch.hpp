// Batches: pipelines (each command its own reply) and transactions (MULTI ... EXEC, one EXEC
// reply), sent to a standalone client's primary under one deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "cmd.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace pelgo::client {

namespace asio = boost::asio;

using Commands = std::vector<std::shared_ptr<redis::Cmd>>;

// An Array of converted replies, or Nil when a watched key changed.
asio::awaitable<redis::RespResult<redis::RespValue>> core_send_transaction(
    CoreClient client, std::shared_ptr<const redis::CommandPipeline> pipeline, Routing routing,
    std::optional<uint32_t> timeout_ms, bool raise_on_error);

asio::awaitable<redis::RespResult<redis::RespValue>> core_send_pipeline(
    CoreClient client, std::shared_ptr<const redis::CommandPipeline> pipeline, Routing routing,
    std::optional<uint32_t> timeout_ms, bool raise_on_error, bool first_retry_flag, bool second_retry_flag);

// The EXEC reply of a transaction of `n` commands.
redis::RespResult<redis::RespValue> convert_transaction_reply(redis::ValueList replies, const Commands& commands,
                                                              size_t n, size_t offset, bool raise_on_error);

// One reply per command, each converted to its command's shape; with `raise_on_error` a server
// error anywhere in a reply fails the whole batch.
redis::RespResult<redis::RespValue> convert_batch_replies(const Commands& commands, redis::ValueList replies,
                                                          bool raise_on_error);

}  // namespace pelgo::client
