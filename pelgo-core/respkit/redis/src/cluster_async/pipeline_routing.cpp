/*
 * Turns a command batch into per-node shares and turns the nodes' answers back into one reply per
 * command. split_pipeline sends commands to shares and keeps a policy for each multi-node command;
 * every sent command carries a position, made of its index in the batch and, for multi-node
 * commands, an inner index. merge_pipeline_node_replies uses those positions to fill the reply
 * table and to collect failed entries by retry class. The retry helpers then rebuild a command,
 * plan its redirect or write a final error back. pipeline_results comes last, since it consumes
 * the table and needs the policies from the split.
 */
#include "cluster_async/pipeline_routing.hpp"

#include <algorithm>
#include <random>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "thread_rng.hpp"

namespace redis::cluster_async {

namespace {

RespError client_error(std::string_view description) {
  return RespError::described(RespErrorKind::ClientError, description);
}

RespError malformed_split(size_t index, size_t nodes) {
  return RespError::with_detail(RespErrorKind::ClientError, "Client internal error",
                                fmt::format("Pipeline split: command {} has {} nodes for its route", index, nodes));
}

ServerError extension_error(std::string code, std::string detail) {
  return ServerError{ExtensionError{std::move(code), std::move(detail)}};
}

// Fills the gaps when a fan-out reply arrives before those with lower inner indexes. It is an
// error without an address, so a node that never answers still leaves a visible failure in its
// place.
NodeReply no_reply_filler() {
  return NodeReply{std::nullopt, RespValue(extension_error("PipelineNoResponse", "no response from node"))};
}

ServerError closed_share_error() {
  return extension_error("BrokenPipe",
                         "Cluster: Failed to receive command response from internal sender. RecvError(())");
}

bool is_random(const CommandRouting& routing) {
  const auto* single = std::get_if<SingleNodeRouting>(&routing);
  return single && std::holds_alternative<Random>(*single);
}

RespError no_connection_for(const std::string& address) {
  return RespError::with_detail(RespErrorKind::ConnectionNotFoundForRoute, "Connection not found", address);
}

// Searches the codes in numeric order and returns the first whose kind matches. The cast relies on
// the enum values running from 0 to SERVER_ERROR_CODE_COUNT - 1 without gaps.
std::optional<ServerErrorCode> server_code_of_kind(RespErrorKind kind) {
  for (int i = 0; i < SERVER_ERROR_CODE_COUNT; ++i) {
    const auto code = static_cast<ServerErrorCode>(i);
    if (server_error_code_kind(code) == kind) return code;
  }
  return std::nullopt;
}

}  // namespace

// ---- the split ----

void SubPipelinesByNode::add(std::string_view address, std::shared_ptr<Cmd> cmd, uint64_t command_index,
                             std::optional<uint64_t> inner_index, bool asking) {
  // The index stores a share's place in shares_ rather than a pointer, so it stays right while
  // shares_ grows. Shares keep the order in which their addresses were first seen.
  auto it = index_.find(address);
  if (it == index_.end()) {
    it = index_.emplace(std::string(address), shares_.size()).first;
    shares_.push_back(NodeSubPipeline{std::string(address), {}, {}});
  }
  NodeSubPipeline& share = shares_[it->second];
  // ASKING must stand directly before its command on the same connection, as it covers just the
  // next command. It gets a position of its own so that commands and command_positions stay the
  // same length and reply j still belongs to position j.
  if (asking) {
    share.pipeline.commands.push_back(std::make_shared<Cmd>(new_command("ASKING")));
    share.command_positions.push_back(CommandPosition{command_index, inner_index, true});
  }
  share.pipeline.commands.push_back(std::move(cmd));
  share.command_positions.push_back(CommandPosition{command_index, inner_index, false});
}

// Returns null when no command was added for the address. The result points into this object and
// must not outlive it.
const NodeSubPipeline* SubPipelinesByNode::find(std::string_view address) const {
  auto it = index_.find(address);
  return it == index_.end() ? nullptr : &shares_[it->second];
}

// A success that holds nullopt means the batch is not tied to a node: it is no transaction, or
// none of its commands names a specific one. An error is returned only when two commands of a
// transaction name different slots.
RespResult<std::optional<SingleNodeRouting>> batch_route(const CommandPipeline& pipeline) {
  std::optional<Route> chosen;
  if (!pipeline.is_transaction) return std::optional<SingleNodeRouting>{};
  for (const auto& cmd : pipeline.commands) {
    auto routing = routing_for_command(*cmd);
    const auto* single = routing ? std::get_if<SingleNodeRouting>(&*routing) : nullptr;
    const auto* specific = single ? std::get_if<SpecificNode>(single) : nullptr;
    // Commands without a specific node, such as random or multi-node ones, put no limit on the
    // choice and are passed over.
    if (!specific) continue;
    if (!chosen) {
      chosen = specific->route;
    } else if (chosen->slot != specific->route.slot) {
      return fail(RespError::described(RespErrorKind::CrossSlot, "Received crossed slots in pipeline"));
    } else if (chosen->role == SlotRole::ReplicaOptional) {
      // ReplicaOptional is the weakest demand, so a later command's role replaces it. Once another
      // role is chosen it stays: ReplicaOptional followed by a stricter role gives the stricter
      // role, and so does the reverse order.
      chosen->role = specific->route.role;
    }
  }
  if (!chosen) return std::optional<SingleNodeRouting>{};
  return std::optional<SingleNodeRouting>{SpecificNode{*chosen}};
}

// The result has one routing per command, at the same index, as split_pipeline requires. A command
// with no routing of its own is treated as random.
std::vector<CommandRouting> pipeline_command_routings(const CommandPipeline& pipeline) {
  std::vector<CommandRouting> out;
  out.reserve(pipeline.commands.size());
  for (const auto& cmd : pipeline.commands)
    out.push_back(routing_for_command(*cmd).value_or(CommandRouting{SingleNodeRouting{Random{}}}));
  return out;
}

// The first command needs a node even when it is random, because split_pipeline can place a random
// command without a node only on a share that already exists. With two random commands, command 0
// is looked up and command 1 joins its share.
bool needs_node_lookup(size_t index, const CommandRouting& routing) { return index == 0 || !is_random(routing); }

// nodes[i] lists the addresses found for command i: one for a single-node route, none for a random
// command that may join an earlier share, and one per target for a multi-node route. Other counts
// fail the whole split. The routings are taken by value because the multi-node ones are moved into
// the policies.
RespResult<PipelineSplit> split_pipeline(const CommandPipeline& pipeline, std::vector<CommandRouting> routings,
                                         const std::vector<std::vector<std::string>>& nodes) {
  const size_t n = pipeline.commands.size();
  if (routings.size() != n || nodes.size() != n)
    return fail(RespError::with_detail(
        RespErrorKind::ClientError, "Client internal error",
        fmt::format("Pipeline split: {} commands, {} routings, {} node lists", n, routings.size(), nodes.size())));
  PipelineSplit split;
  for (size_t i = 0; i < n; ++i) {
    const std::shared_ptr<Cmd>& cmd = pipeline.commands[i];
    const std::vector<std::string>& to = nodes[i];
    if (std::holds_alternative<SingleNodeRouting>(routings[i])) {
      if (to.size() == 1) {
        split.shares.add(to.front(), cmd, i, std::nullopt);
        continue;
      }
      // An empty list is accepted only for a random command once some share exists. This also
      // keeps size() - 1 below from wrapping around at zero.
      if (!to.empty() || !is_random(routings[i]) || split.shares.empty()) return fail(malformed_split(i, to.size()));
      // The choice is uniform over the shares built so far, not over the cluster's nodes, so it
      // opens no further share. With three shares, pick is 0, 1 or 2.
      const size_t pick = std::uniform_int_distribution<size_t>(0, split.shares.size() - 1)(thread_rng());
      const std::string address = split.shares.shares()[pick].address;
      split.shares.add(address, cmd, i, std::nullopt);
      continue;
    }
    MultiNode& multi = std::get<MultiNode>(routings[i]);
    if (const auto* slots = std::get_if<MultiSlot>(&multi.routing)) {
      // Group k goes to node k, so the counts must agree. An address may occur twice: for nodes A,
      // B, A, the share of A receives two sub-commands, with inner indexes 0 and 2.
      if (to.size() != slots->groups.size()) return fail(malformed_split(i, to.size()));
      for (size_t k = 0; k < to.size(); ++k)
        split.shares.add(to[k], std::make_shared<Cmd>(multi_slot_sub_command(*cmd, slots->groups[k].positions)), i, k);
    } else {
      if (to.empty()) return fail(malformed_split(i, 0));
      // The nodes share the same Cmd object here; only multi-slot commands are cut into new ones.
      for (size_t k = 0; k < to.size(); ++k) split.shares.add(to[k], cmd, i, k);
    }
    // This has to follow the loops above, because slots points into multi, which is moved from
    // here. A policy under index i is what later marks command i as having several replies.
    split.policies.emplace(i, std::move(multi));
  }
  return split;
}

// Keeps batch order and sets no inner indexes, so each command expects exactly one reply and no
// policies are needed. An empty pipeline gives no shares.
SubPipelinesByNode whole_pipeline_share(const CommandPipeline& pipeline, std::string_view address) {
  SubPipelinesByNode shares;
  for (size_t i = 0; i < pipeline.commands.size(); ++i) shares.add(address, pipeline.commands[i], i, std::nullopt);
  return shares;
}

RespResult<std::vector<std::string>> fan_out_addresses(AllNodes, const SlotMap& map,
                                                       const std::vector<std::string>& connected,
                                                       std::optional<ResponseAggregation> aggregation) {
  // Unless one success is enough, each node in the slot map must be connected, and the first one
  // missing fails the command. Having no aggregation counts as strict too. The returned list is
  // the connected one, which may include addresses that the map lacks.
  if (aggregation != ResponseAggregation::AnySucceeded) {
    const std::unordered_set<std::string_view> have(connected.begin(), connected.end());
    for (const std::string& address : all_node_addresses(map))
      if (!have.contains(address)) return fail(no_connection_for(address));
  }
  return connected;
}

RespResult<std::vector<std::string>> fan_out_addresses(AllPrimaries, const SlotMap& map,
                                                       const std::vector<std::string>& connected,
                                                       std::optional<ResponseAggregation> aggregation) {
  const std::unordered_set<std::string_view> have(connected.begin(), connected.end());
  std::vector<std::string> out;
  for (std::string& address : all_primary_addresses(map)) {
    if (have.contains(address)) {
      out.push_back(std::move(address));
    } else if (aggregation != ResponseAggregation::AnySucceeded) {
      // With AnySucceeded a missing primary is skipped instead, so the list can come back short or
      // even empty; split_pipeline rejects an empty one.
      return fail(no_connection_for(address));
    }
  }
  return out;
}

// ---- placing replies ----

RespResult<void> place_pipeline_response(PipelineReplyTable& table, uint64_t command_index,
                                         std::optional<uint64_t> inner_index, RespValue value,
                                         std::optional<std::string> address) {
  // The index is checked against the table, which must already have one row per command; rows are
  // never added here.
  if (command_index >= table.size()) return fail(client_error("Index not found in pipeline responses"));
  std::vector<NodeReply>& replies = table[command_index];
  if (inner_index) {
    // Replies may arrive in any order, so the row grows on demand. If inner index 2 comes first,
    // the row becomes three long with fillers at 0 and 1, which later replies overwrite.
    if (replies.size() <= *inner_index) replies.resize(*inner_index + 1, no_reply_filler());
    replies[*inner_index] = NodeReply{std::move(address), std::move(value)};
    return {};
  }
  if (replies.empty()) {
    replies.push_back(NodeReply{std::move(address), std::move(value)});
    return {};
  }
  // A retry may replace the error left by an earlier attempt, but a real reply must not be lost.
  // Places with an inner index have no such check and take the latest value.
  if (!replies.front().value.is<ServerError>())
    return fail(client_error("Existing response is not a ServerError; cannot override."));
  replies.front() = NodeReply{std::move(address), std::move(value)};
  return {};
}

// Decides from the class and the batch's flags whether an entry is recorded. Redirects are
// recorded whatever the flags say, transient classes need retry_transient_errors, and NoRetry
// entries are dropped, leaving their error in the table as the answer.
void add_retry_entry(PipelineRetryMap& map, RetryClass cls, PipelineRetryEntry entry, const BatchRetryFlags& flags) {
  switch (cls) {
    case RetryClass::Reconnect:
      // Without the flag the entry stays under Reconnect, so the lost connection is still reported
      // in the map but kept apart from the entries to be sent again.
      if (flags.retry_after_reconnect) cls = RetryClass::ReconnectAndRetry;
      break;
    case RetryClass::ReconnectAndRetry:
    case RetryClass::AskRedirect:
    case RetryClass::MovedRedirect:
      break;
    case RetryClass::RetryNow:
    case RetryClass::WaitAndRetry:
    case RetryClass::RetryOnPrimary:
      if (!flags.retry_transient_errors) return;
      break;
    case RetryClass::NoRetry:
      return;
  }
  map[cls].push_back(std::move(entry));
}

// outcomes[s] must be the answer to shares[s], and reply j the answer to position j. Where the
// lengths differ, the surplus is ignored and its places in the table stay as they were.
RespResult<PipelineRetryMap> merge_pipeline_node_replies(PipelineReplyTable& table, std::vector<ShareOutcome> outcomes,
                                                         std::vector<SentShare> shares, const BatchRetryFlags& flags) {
  PipelineRetryMap retries;
  const size_t n = std::min(outcomes.size(), shares.size());
  for (size_t s = 0; s < n; ++s) {
    ShareOutcome& outcome = outcomes[s];
    const SentShare& share = shares[s];
    if (outcome.kind == ShareOutcome::Kind::Replies) {
      const size_t m = std::min(outcome.replies.size(), share.positions.size());
      for (size_t j = 0; j < m; ++j) {
        const CommandPosition& pos = share.positions[j];
        RespValue& value = outcome.replies[j];
        // The error is copied into the retry entry before value is moved into the table. It is
        // placed as well as recorded, so the caller still sees it if no later pass replaces it.
        if (const auto* error = value.get_if<ServerError>())
          add_retry_entry(retries, retry_class_of_server_error(*error),
                          PipelineRetryEntry{pos.command_index, pos.inner_index, share.address, *error}, flags);
        if (pos.asking) continue;  // the reply to ASKING is not the command's
        auto placed =
            place_pipeline_response(table, pos.command_index, pos.inner_index, std::move(value), share.address);
        if (!placed) return fail(std::move(placed.error()));
      }
      continue;
    }

    ServerError error;
    // Single and ScanResult outcomes keep this class, so their commands get an error reply and are
    // not sent again.
    RetryClass cls = RetryClass::NoRetry;
    switch (outcome.kind) {
      case ShareOutcome::Kind::Failed:
        // The class must be read before the next line moves the error away. A Failed outcome has
        // to carry an error, as it is dereferenced unchecked.
        cls = retry_class_of_error(*outcome.error);
        error = server_error_from_resp_error(std::move(*outcome.error));
        break;
      case ShareOutcome::Kind::Closed:
        cls = flags.retry_after_reconnect ? RetryClass::ReconnectAndRetry : RetryClass::Reconnect;
        error = closed_share_error();
        break;
      case ShareOutcome::Kind::Single:
        error =
            extension_error("SingleResponseError", "Received a single response for a pipeline with multiple commands.");
        break;
      case ShareOutcome::Kind::ScanResult:
        error = extension_error("ClusterScanError", "Received a cluster scan result inside a pipeline.");
        break;
      case ShareOutcome::Kind::Replies:
        break;
    }
    // The node gave no reply per command, so the same error is copied to each position of its
    // share; the places of other shares are not touched.
    for (const CommandPosition& pos : share.positions) {
      add_retry_entry(retries, cls, PipelineRetryEntry{pos.command_index, pos.inner_index, share.address, error},
                      flags);
      if (pos.asking) continue;
      auto placed = place_pipeline_response(table, pos.command_index, pos.inner_index, RespValue(error), share.address);
      if (!placed) return fail(std::move(placed.error()));
    }
  }
  return retries;
}

// Takes the error by value so that a whole-request failure can be stored as a reply. A kind that
// matches a server code becomes a KnownError, which keeps its meaning for code that inspects the
// reply; other described kinds use their name as the code.
ServerError server_error_from_resp_error(RespError e) {
  switch (e.form()) {
    case RespError::Form::Described:
    case RespError::Form::DescribedWithDetail: {
      std::string detail(e.description());
      if (e.form() == RespError::Form::DescribedWithDetail) {
        detail += ' ';
        detail += e.detail();
      }
      if (auto code = server_code_of_kind(e.kind())) return ServerError{KnownError{*code, std::move(detail)}};
      return extension_error(std::string(error_kind_name(e.kind())), std::move(detail));
    }
    case RespError::Form::Extension:
      return extension_error(e.code(), e.detail());
    case RespError::Form::Io:
      break;
  }
  return extension_error("IoError", e.detail());
}

// Yields one value per table row, in command order. A failed aggregation or a wrong reply count
// becomes an error value in that place instead of failing the batch.
ValueList pipeline_results(PipelineReplyTable table, const MultiNodePolicies& policies) {
  ValueList out;
  out.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    std::vector<NodeReply>& replies = table[i];
    if (auto it = policies.find(i); it != policies.end()) {
      auto combined = aggregate_results(std::move(replies), it->second.routing, it->second.aggregation);
      out.push_back(combined ? std::move(*combined)
                             : RespValue(server_error_from_resp_error(std::move(combined.error()))));
    } else if (replies.size() == 1) {
      out.push_back(std::move(replies.front().value));
    } else {
      out.push_back(RespValue(
          extension_error("PipelineResponseError",
                          fmt::format("Expected exactly one response for command {}, got {}", i, replies.size()))));
    }
  }
  return out;
}

// ---- sending again ----

std::expected<std::shared_ptr<Cmd>, ServerError> retry_command_for_position(const CommandPipeline& pipeline,
                                                                            uint64_t command_index,
                                                                            std::optional<uint64_t> inner_index,
                                                                            const MultiNodePolicies& policies) {
  if (command_index >= pipeline.commands.size())
    return std::unexpected(extension_error("IndexNotFoundInPipelineResponses",
                                           fmt::format("Index {} was not found in pipeline", command_index)));
  const std::shared_ptr<Cmd>& cmd = pipeline.commands[command_index];
  // Without an inner index the original command is shared, not copied. The same holds for commands
  // sent whole to several nodes; only a multi-slot command must be cut again, so inner index 1
  // resends just the keys of groups[1].
  if (!inner_index) return cmd;
  auto it = policies.find(command_index);
  if (it == policies.end()) return cmd;
  const auto* slots = std::get_if<MultiSlot>(&it->second.routing);
  if (!slots) return cmd;
  if (*inner_index < slots->groups.size())
    return std::make_shared<Cmd>(multi_slot_sub_command(*cmd, slots->groups[*inner_index].positions));
  return std::unexpected(
      extension_error("IndexNotFoundInPipelineResponses",
                      fmt::format("Inner index {} for multi-slot command {} was not found in command slots {}",
                                  *inner_index, fmt_cmd(*cmd), fmt_slot_groups(slots->groups))));
}

// Adds the reason for stopping to the original error and writes it back to the entry's place. For
// a command without an inner index this works only while that place is empty or holds an error.
RespResult<void> give_up_retry_entry(PipelineReplyTable& table, PipelineRetryEntry entry, const ServerError& note) {
  append_error_detail(entry.error, note);
  return place_pipeline_response(table, entry.command_index, entry.inner_index, RespValue(std::move(entry.error)),
                                 std::move(entry.address));
}

// The error is turned back into a RespError so that the redirect target can be parsed from it,
// with the entry's address as the node that answered. If that fails, the plan keeps its default
// kind and note tells why.
RedirectPlan plan_pipeline_redirect(const PipelineRetryEntry& entry, RetryClass cls) {
  const RespError error = server_error_into_error(entry.error);
  auto target = redirect_target_from_error(error, entry.address);
  RedirectPlan plan;
  if (!target) {
    plan.note = cls == RetryClass::MovedRedirect ? extension_error("ParsingError", "Failed to parse MOVED error")
                                                 : extension_error("RedirectError", "Failed to find redirect info");
    return plan;
  }
  // A target without an address names no other node, so the entry goes back to the one it came
  // from.
  if (!target->address) {
    plan.kind = RedirectPlan::Kind::SameNode;
    return plan;
  }
  plan.kind = RedirectPlan::Kind::Follow;
  // moved_target_of reads the target, so it must run before the address is moved out of it below.
  // Only MOVED fills moved_target; any other class is planned as an ASK redirect.
  if (cls == RetryClass::MovedRedirect) plan.moved_target = moved_target_of(*target);
  const auto kind = cls == RetryClass::MovedRedirect ? Redirect::Kind::Moved : Redirect::Kind::Ask;
  plan.redirect = Redirect{kind, std::move(*target->address), false};
  return plan;
}

// Keeps the order of first appearance: entries for A, B, A give A, B. The linear search makes the
// cost grow with entries times distinct addresses.
std::vector<std::string> distinct_addresses(const std::vector<PipelineRetryEntry>& entries) {
  std::vector<std::string> out;
  for (const PipelineRetryEntry& e : entries)
    if (std::find(out.begin(), out.end(), e.address) == out.end()) out.push_back(e.address);
  return out;
}

}  // namespace redis::cluster_async
