// The connection request as the client's configuration.
#pragma once

#include <expected>
#include <string>

#include "client_config.hpp"
#include "connection_request.pb.h"

namespace pelgo {

// Unusable values become absent or fall back, with a warning where the user should know. The one
// refusal is an address whose port is outside 1..65535: it would name a different server.
std::expected<redis::ClientConfig, std::string> client_config_from_request(
    const connection_request::ConnectionRequest& request);

// The configuration summary logged for every connection. It never shows credentials.
std::string fmt_client_config(const redis::ClientConfig& config);

}  // namespace pelgo
