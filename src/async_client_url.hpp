// The server address of an AsyncClient, given as a URL: redis://, rediss://, redis+unix://, unix://.
#pragma once

#include <string_view>

#include "connection_info.hpp"
#include "types.hpp"

namespace pelgo::addon {

// Every failure is an InvalidClientConfig error naming the first part that did not fit.
redis::RespResult<redis::ServerConnectionInfo> parse_async_client_url(std::string_view text);

}  // namespace pelgo::addon
