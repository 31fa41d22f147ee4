// A non-atomic pipeline split by node: each command grouped into the share of the node (or
// nodes) its route resolved to, the shares' replies put back in command order, the entries to
// send again after MOVED, ASK, reconnects and transient errors, and the final reply per command.
// Plain rules over values; the request path resolves the routes, holds each share's connection
// and sends.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cluster_retry.hpp"
#include "cluster_routing.hpp"
#include "cluster_slotmap.hpp"
#include "cmd.hpp"
#include "pipeline.hpp"
#include "types.hpp"

namespace redis::cluster_async {

// The two retry flags of a batch; they matter only where a pipeline is split.
struct BatchRetryFlags {
  bool retry_transient_errors = false;  // RETRY_NOW, WAIT_AND_RETRY and RETRY_ON_PRIMARY entries are sent again
  bool retry_after_reconnect = false;   // RECONNECT entries are sent again after the reconnect
};

// Where one reply of a share belongs in the pipeline that was split.
struct CommandPosition {
  uint64_t command_index = 0;
  std::optional<uint64_t> inner_index;  // the node's or slot group's place for a multi-node command
  bool asking = false;                  // the ASKING sent before an ASK-redirected command
  friend bool operator==(const CommandPosition&, const CommandPosition&) = default;
};

// One node's share: its commands, shared, in the order added (never a transaction), and one
// position per command.
struct NodeSubPipeline {
  std::string address;
  CommandPipeline pipeline;
  std::vector<CommandPosition> command_positions;
};

// The shares of one split or retry pass by node address, in the order of their first command.
class SubPipelinesByNode {
 public:
  // Appends the command to the address's share, made on first use; with `asking`, an ASKING
  // command at the same place goes first.
  void add(std::string_view address, std::shared_ptr<Cmd> cmd, uint64_t command_index,
           std::optional<uint64_t> inner_index, bool asking = false);
  const NodeSubPipeline* find(std::string_view address) const;
  bool empty() const { return shares_.empty(); }
  size_t size() const { return shares_.size(); }
  std::vector<NodeSubPipeline>& shares() { return shares_; }
  const std::vector<NodeSubPipeline>& shares() const { return shares_; }

 private:
  std::vector<NodeSubPipeline> shares_;
  std::unordered_map<std::string, size_t, AddressHash, std::equal_to<>> index_;
};

// The routing and policy of every command sent to several nodes, by command index.
using MultiNodePolicies = std::unordered_map<uint64_t, MultiNode>;

struct PipelineSplit {
  SubPipelinesByNode shares;
  MultiNodePolicies policies;
};

// The route of a transaction: the slot of its first keyed command, read from a replica only
// when every keyed command reads. None for a pipeline, an empty transaction or one without
// keys; CrossSlot "Received crossed slots in pipeline" when two keyed commands differ in slot.
RespResult<std::optional<SingleNodeRouting>> batch_route(const CommandPipeline& pipeline);

// Each command's routing: routing_for_command, or Random where nothing follows from it.
std::vector<CommandRouting> pipeline_command_routings(const CommandPipeline& pipeline);
// Whether the caller resolves a node for command `index`: a Random command after the first joins
// a share made already, at random.
bool needs_node_lookup(size_t index, const CommandRouting& routing);
// Groups the commands by the nodes resolved for them: `nodes[i]` holds the address of a
// single-node route (nothing when it joins a share), or one address per node or slot group, in
// order, of a multi-node route. ClientError when a list does not fit its routing.
RespResult<PipelineSplit> split_pipeline(const CommandPipeline& pipeline, std::vector<CommandRouting> routings,
                                         const std::vector<std::vector<std::string>>& nodes);
// A pipeline with an explicit route: every command, in order, in one share.
SubPipelinesByNode whole_pipeline_share(const CommandPipeline& pipeline, std::string_view address);

// The nodes of an all-nodes command: every connected node (`connected`, the node map's addresses);
// of an all-primaries command: the slot map's primaries, ascending. A node of the slot map without
// a connection fails either with ConnectionNotFoundForRoute (its address as detail), so that no
// sum or OK leaves a node out; under AnySucceeded it is skipped instead. May be empty.
RespResult<std::vector<std::string>> fan_out_addresses(AllNodes, const SlotMap& map,
                                                       const std::vector<std::string>& connected,
                                                       std::optional<ResponseAggregation> aggregation);
RespResult<std::vector<std::string>> fan_out_addresses(AllPrimaries, const SlotMap& map,
                                                       const std::vector<std::string>& connected,
                                                       std::optional<ResponseAggregation> aggregation);

// ---- placing the shares' replies ----

// One list of replies per command of the split pipeline; a multi-node command's reply of node or
// slot group i at place i.
using PipelineReplyTable = std::vector<std::vector<NodeReply>>;

// Puts a reply at its place. With an inner index the list is first filled up to it with
// "PipelineNoResponse" errors; without one, only an error reply at place 0 may be replaced.
// ClientError when the place does not exist or holds a value already.
RespResult<void> place_pipeline_response(PipelineReplyTable& table, uint64_t command_index,
                                         std::optional<uint64_t> inner_index, RespValue value,
                                         std::optional<std::string> address);

// What a share's request gave back.
struct ShareOutcome {
  enum class Kind : uint8_t { Replies, Failed, Closed, Single, ScanResult };
  Kind kind = Kind::Closed;
  ValueList replies;               // Replies: one per command of the share
  std::optional<RespError> error;  // Failed

  static ShareOutcome of_replies(ValueList r) { return {Kind::Replies, std::move(r), std::nullopt}; }
  static ShareOutcome failed(RespError e) { return {Kind::Failed, {}, std::move(e)}; }
  static ShareOutcome closed() { return {Kind::Closed, {}, std::nullopt}; }
  static ShareOutcome single() { return {Kind::Single, {}, std::nullopt}; }
  static ShareOutcome scan_result() { return {Kind::ScanResult, {}, std::nullopt}; }
};

// A share as sent: its node and the places of its replies.
struct SentShare {
  std::string address;
  std::vector<CommandPosition> positions;
};

// One failed reply that may be sent again.
struct PipelineRetryEntry {
  uint64_t command_index = 0;
  std::optional<uint64_t> inner_index;
  std::string address;
  ServerError error;
};

// Entries by class, each list in the order added; never NO_RETRY.
using PipelineRetryMap = std::map<RetryClass, std::vector<PipelineRetryEntry>>;

// Stores the entry under the class the flags make of `cls`, or drops it.
void add_retry_entry(PipelineRetryMap& map, RetryClass cls, PipelineRetryEntry entry, const BatchRetryFlags& flags);

// Places every reply of `outcomes` (one per share of `shares`, same order); a share that failed
// whole gives its error at each of its places. Returns what may be sent again, or the first
// placement failure (ClientError; the request then fails as a whole).
RespResult<PipelineRetryMap> merge_pipeline_node_replies(PipelineReplyTable& table, std::vector<ShareOutcome> outcomes,
                                                         std::vector<SentShare> shares, const BatchRetryFlags& flags);

// An error as an error reply: a kind with a server code keeps it, another kind becomes an
// extension error named after the kind ("description detail"); an I/O error is "IoError".
ServerError server_error_from_resp_error(RespError e);

// The caller's reply per command, in command order: a multi-node command's replies aggregated
// (an aggregation error as an error reply), otherwise its single reply, or "PipelineResponseError".
ValueList pipeline_results(PipelineReplyTable table, const MultiNodePolicies& policies);

// ---- sending failed entries again ----

// The command to send again for an entry: the pipeline's own, or its slot group's sub-command;
// an "IndexNotFoundInPipelineResponses" error reply when the place does not exist.
std::expected<std::shared_ptr<Cmd>, ServerError> retry_command_for_position(const CommandPipeline& pipeline,
                                                                            uint64_t command_index,
                                                                            std::optional<uint64_t> inner_index,
                                                                            const MultiNodePolicies& policies);

// Gives an entry up: its error, with the note's variant name appended to its detail, is placed
// back at its place.
RespResult<void> give_up_retry_entry(PipelineReplyTable& table, PipelineRetryEntry entry, const ServerError& note);

// What a MOVED or ASK entry comes to.
struct RedirectPlan {
  enum class Kind : uint8_t {
    GiveUp,    // keep the error, noted with `note`
    Follow,    // apply `moved_target` to the slot map (when present), then send along `redirect`
    SameNode,  // the server named no endpoint: refresh the slots and send where the map then says
  };
  Kind kind = Kind::GiveUp;
  ServerError note;
  std::optional<MovedTarget> moved_target;
  std::optional<Redirect> redirect;  // send_asking false: the share carries its own ASKING
};
RedirectPlan plan_pipeline_redirect(const PipelineRetryEntry& entry, RetryClass cls);

// The entries' node addresses, each once, in the order of the entries.
std::vector<std::string> distinct_addresses(const std::vector<PipelineRetryEntry>& entries);

}  // namespace redis::cluster_async
