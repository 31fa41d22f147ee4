// One step of a cluster-wide SCAN on the cluster connection task: one SCAN to the node being
// scanned, and, when that node is done or its send failed, a topology check and the move to the
// node of the first slot not yet done. The rules over values live in commands/cluster_scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cluster_async/cluster_core.hpp"
#include "cluster_async/cluster_messages.hpp"
#include "commands/cluster_scan.hpp"
#include "types.hpp"

namespace redis::cluster_async {

namespace asio = boost::asio;

// The keys of one SCAN reply and the handle to continue from (finished once every slot is done).
// A send that fails with a recoverable error is followed by a topology check and a restart on the
// current owner of the first slot not yet done, at most the retry count's times, the retry wait
// between them; then the last error is the step's. The caller's handle is never changed.
asio::awaitable<RespResult<ScanResponse>> cluster_scan_step(std::shared_ptr<ClusterCore> core, ClusterScanArgs args);

// The node's cluster_my_epoch from CLUSTER INFO on its user connection.
asio::awaitable<RespResult<uint64_t>> node_epoch(std::shared_ptr<ClusterCore> core, std::string address);

}  // namespace redis::cluster_async
