#include "cluster_topology.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "cluster_routing.hpp"
#include "connection_info.hpp"

namespace redis {

namespace {

constexpr int64_t LAST_SLOT = SLOT_COUNT - 1;

// A slot bound as the server sent it; out-of-range values are refused, not cut to 16 bits.
std::optional<uint16_t> slot_bound(const RespValue& v) {
  const int64_t* i = v.get_if<int64_t>();
  if (!i || *i < 0 || *i > LAST_SLOT) return std::nullopt;
  return static_cast<uint16_t>(*i);
}

}  // namespace

void fmt_slot(std::string& out, const Slot& slot) {
  fmt::format_to(std::back_inserter(out), "Slot{{start: {}, end: {}, master: ", slot.start, slot.end);
  quote_text(out, slot.master);
  out += ", replicas: [";
  for (size_t i = 0; i < slot.replicas.size(); ++i) {
    if (i) out += ", ";
    quote_text(out, slot.replicas[i]);
  }
  out += "]}";
}

void fmt_slots_and_count(std::string& out, const SlotsAndCount& s) {
  fmt::format_to(std::back_inserter(out), "({}, [", s.count);
  for (size_t i = 0; i < s.slots.size(); ++i) {
    if (i) out += ", ";
    fmt_slot(out, s.slots[i]);
  }
  out += "])";
}

std::string fmt_slots_and_count(const SlotsAndCount& s) {
  std::string out;
  fmt_slots_and_count(out, s);
  return out;
}

Cmd cluster_slots_command() {
  Cmd cmd = new_command("CLUSTER");
  cmd_push_arg(cmd, "SLOTS");
  return cmd;
}

std::optional<std::string> cluster_slots_node_address(const RespValue& node, std::string_view host) {
  const auto* entry = node.get_if<Array>();
  if (!entry || entry->items.size() < 2) return std::nullopt;
  // Only the preferred endpoint counts; the node id and metadata after the port are ignored.
  std::string node_host;
  const RespValue& first = entry->items[0];
  if (first.is<Nil>()) {
    node_host = host;
  } else if (const auto* b = first.get_if<BulkString>()) {
    node_host = utf8_lossy(b->bytes);
    if (node_host == "?") return std::nullopt;
    if (node_host.empty()) node_host = host;
  } else {
    return std::nullopt;
  }
  if (node_host.empty()) return std::nullopt;
  const int64_t* port = entry->items[1].get_if<int64_t>();
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return fmt::format("{}:{}", node_host, *port);
}

RespResult<SlotsAndCount> parse_cluster_slots_reply(const RespValue& reply, std::string_view host) {
  SlotsAndCount out;
  if (const auto* ranges = reply.get_if<Array>()) {
    for (const RespValue& element : ranges->items) {
      const auto* range = element.get_if<Array>();
      if (!range) break;  // the rest of the reply is not trusted either
      if (range->items.size() < 3) continue;
      auto start = slot_bound(range->items[0]);
      auto end = slot_bound(range->items[1]);
      if (!start || !end || *start > *end) continue;
      std::vector<std::string> addresses;
      for (size_t i = 2; i < range->items.size(); ++i) {
        if (auto address = cluster_slots_node_address(range->items[i], host)) addresses.push_back(std::move(*address));
      }
      if (addresses.empty()) continue;
      std::string master = std::move(addresses.front());
      addresses.erase(addresses.begin());
      std::sort(addresses.begin(), addresses.end());
      out.count = static_cast<uint16_t>(out.count + (*end - *start));
      out.slots.push_back(Slot{*start, *end, std::move(master), std::move(addresses)});
    }
  }
  if (out.slots.empty())
    return fail(RespError::with_detail(RespErrorKind::ResponseError, "Error parsing slots: No healthy node found",
                                       "Raw slot map response: " + fmt_value(reply)));
  return out;
}

}  // namespace redis
