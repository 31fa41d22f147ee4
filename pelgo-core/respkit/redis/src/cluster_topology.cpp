/*
 * Reduces the CLUSTER SLOTS answers of several nodes to one slot map by a vote.
 * collect_topology_answers first sorts query results into usable answers and nodes to reconnect.
 * calculate_topology then parses each answer, groups those with the same topology_view_hash,
 * chooses the group given by the most nodes and passes its ranges to build_slot_map. Grouping
 * works because parsing normalises an answer first: missing hosts are filled in, unusable entries
 * dropped and replicas sorted. The functions keep no state between calls, so the caller carries
 * the attempt number and the accepted hash.
 */
#include "cluster_topology.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "cluster_retry.hpp"
#include "cluster_routing.hpp"
#include "connection_info.hpp"
#include "logger_core.hpp"

namespace redis {

namespace {

// Signed and 64 bits wide like a reply's integers, so slot_bound compares a negative or huge value
// as it is, before narrowing it.
constexpr int64_t LAST_SLOT = SLOT_COUNT - 1;

// A slot bound as the server sent it; out-of-range values are refused, not cut to 16 bits.
std::optional<uint16_t> slot_bound(const RespValue& v) {
  const int64_t* i = v.get_if<int64_t>();
  if (!i || *i < 0 || *i > LAST_SLOT) return std::nullopt;
  return static_cast<uint16_t>(*i);
}

constexpr std::string_view LOG_TARGET = "redis::cluster_topology";

// SipHash-1-3 with both keys zero.
class SipHash13 {
 public:
  // Input may arrive in pieces of any length: tail_ carries up to seven bytes from one call to the
  // next, so the result depends on the byte sequence alone.
  void update(std::string_view bytes) {
    for (char c : bytes) {
      // Byte k of a word lands at bit 8k. Without the cast through unsigned char, a byte such as
      // 0xFF could be sign-extended and overwrite all the higher bits.
      tail_ |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
      if (++length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  // Lowest byte first on any machine: 16383 in 2 bytes is fed as 0xFF, 0x3F. The buffer limits
  // `bytes` to 8.
  void update_le(uint64_t v, int bytes) {
    char buf[8];
    for (int i = 0; i < bytes; ++i) buf[i] = static_cast<char>(v >> (8 * i));
    update(std::string_view(buf, static_cast<size_t>(bytes)));
  }
  // At most seven bytes are pending, so the top byte of the last word is free for the length
  // modulo 256. This changes the state, so call it once, after all updates.
  uint64_t finish() {
    compress(tail_ | (static_cast<uint64_t>(length_) << 56));
    v_[2] ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v_[0] ^ v_[1] ^ v_[2] ^ v_[3];
  }

 private:
  void round() {
    v_[0] += v_[1];
    v_[1] = std::rotl(v_[1], 13) ^ v_[0];
    v_[0] = std::rotl(v_[0], 32);
    v_[2] += v_[3];
    v_[3] = std::rotl(v_[3], 16) ^ v_[2];
    v_[0] += v_[3];
    v_[3] = std::rotl(v_[3], 21) ^ v_[0];
    v_[2] += v_[1];
    v_[1] = std::rotl(v_[1], 17) ^ v_[2];
    v_[2] = std::rotl(v_[2], 32);
  }
  void compress(uint64_t m) {
    v_[3] ^= m;
    round();
    v_[0] ^= m;
  }

  uint64_t v_[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL, 0x7465646279746573ULL};
  uint64_t tail_ = 0;
  uint64_t length_ = 0;
};

RespError vote_error(std::string_view description) {
  return RespError::described(RespErrorKind::ResponseError, description);
}

}  // namespace

// The out-parameter formatters append, so a whole view is built in one string without temporaries
// for each range.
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
  // Still empty when the reply gives no host and the caller's `host` is empty too.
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
      // The ranges gathered before this element are kept.
      if (!range) break;  // the rest of the reply is not trusted either
      // A usable range needs its two bounds and at least one node entry.
      if (range->items.size() < 3) continue;
      auto start = slot_bound(range->items[0]);
      auto end = slot_bound(range->items[1]);
      if (!start || !end || *start > *end) continue;
      std::vector<std::string> addresses;
      for (size_t i = 2; i < range->items.size(); ++i) {
        // Unusable nodes leave no gap: the first address that remains is taken as the master and
        // the others as replicas.
        if (auto address = cluster_slots_node_address(range->items[i], host)) addresses.push_back(std::move(*address));
      }
      if (addresses.empty()) continue;
      std::string master = std::move(addresses.front());
      addresses.erase(addresses.begin());
      // Nodes may list the same replicas in different orders; sorted, ["c:3", "b:2"] and ["b:2",
      // "c:3"] hash alike and count as one view.
      std::sort(addresses.begin(), addresses.end());
      out.count = static_cast<uint16_t>(out.count + (*end - *start));
      out.slots.push_back(Slot{*start, *end, std::move(master), std::move(addresses)});
    }
  }
  // A reply that is not an array ends here too, as it yields no range.
  if (out.slots.empty())
    return fail(RespError::with_detail(RespErrorKind::ResponseError, "Error parsing slots: No healthy node found",
                                       "Raw slot map response: " + fmt_value(reply)));
  return out;
}

std::string fmt_topology_view(const TopologyView& view) {
  std::string out = fmt::format("TopologyView{{hash_value: {}, nodes_count: {}, slots_and_count: ", view.hash_value,
                                view.nodes_count);
  fmt_slots_and_count(out, view.slots_and_count);
  out += '}';
  return out;
}

// Range order matters: the same ranges listed in another order make another view. The lengths and
// the 0xFF after each text, a byte that valid UTF-8 never contains, keep neighbouring fields from
// running together.
uint64_t topology_view_hash(const SlotsAndCount& s) {
  SipHash13 h;
  h.update_le(s.count, 2);
  h.update_le(s.slots.size(), 8);
  for (const Slot& slot : s.slots) {
    h.update_le(slot.start, 2);
    h.update_le(slot.end, 2);
    h.update(slot.master);
    h.update("\xff");
    h.update_le(slot.replicas.size(), 8);
    for (const std::string& r : slot.replicas) {
      h.update(r);
      h.update("\xff");
    }
  }
  return h.finish();
}

std::optional<std::pair<std::string_view, uint16_t>> split_node_address(std::string_view address) {
  // The last colon is the port's even in an IPv6 address: "[::1]:6379" gives "::1" and 6379. The
  // returned host is a view into `address` and must not outlive it.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_unsigned_decimal<uint16_t>(address.substr(colon + 1));
  std::string_view host = address.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (!port || host.empty()) return std::nullopt;
  return std::pair{host, *port};
}

TopologyAnswers collect_topology_answers(std::vector<SlotsQueryResult> results) {
  TopologyAnswers out;
  for (SlotsQueryResult& r : results) {
    if (!r.reply) {
      // A node queried more than once is listed once; the search has to come before the address is
      // moved away.
      if (requires_reconnect(r.reply.error()) &&
          std::find(out.reconnect_candidates.begin(), out.reconnect_candidates.end(), r.address) ==
              out.reconnect_candidates.end())
        out.reconnect_candidates.push_back(std::move(r.address));
      continue;
    }
    // The host is needed to fill in empty hosts when the reply is parsed, so an answer without one
    // is left out.
    auto split = split_node_address(r.address);
    if (!split) continue;
    out.answers.push_back(TopologyAnswer{std::string(split->first), std::move(*r.reply)});
  }
  return out;
}

RespResult<AcceptedTopology> calculate_topology(std::vector<TopologyAnswer> answers, uint32_t refresh_attempt,
                                                size_t nodes_to_query, const ReadFrom& read_from) {
  // Few distinct views are expected; a list searched by hash keeps them in arrival order.
  std::vector<TopologyView> views;
  for (TopologyAnswer& a : answers) {
    auto parsed = parse_cluster_slots_reply(a.reply, a.host);
    // An unusable answer adds no vote, but its node still counts in nodes_to_query and so lowers
    // the agreement.
    if (!parsed) continue;
    const uint64_t hash = topology_view_hash(*parsed);
    // Views are matched by hash alone; the ranges themselves are not compared.
    auto it = std::find_if(views.begin(), views.end(), [&](const TopologyView& v) { return v.hash_value == hash; });
    if (it == views.end()) it = views.insert(views.end(), TopologyView{hash, 0, std::move(*parsed)});
    if (it->nodes_count < UINT16_MAX) ++it->nodes_count;
  }
  if (views.empty()) return fail(vote_error("No topology views found"));

  size_t best = 0;
  bool tie = false;
  // A strictly larger group clears an earlier tie: node counts 1, 1, 2 tie at the second view and
  // are settled by the third. Among equals the higher slot count leads, and the earlier view stays
  // when those are equal too.
  for (size_t i = 1; i < views.size(); ++i) {
    const TopologyView& b = views[best];
    const TopologyView& v = views[i];
    if (b.nodes_count < v.nodes_count) {
      best = i;
      tie = false;
    } else if (b.nodes_count == v.nodes_count) {
      tie = true;
      if (v.slots_and_count.count > b.slots_and_count.count) best = i;
    }
  }
  TopologyView& chosen = views[best];
  // A tie is refused while attempts remain and at least three nodes were asked. Otherwise the
  // leader picked above is accepted, without the agreement check below.
  if (tie) {
    if (refresh_attempt < SLOT_REFRESH_RETRIES && nodes_to_query >= 3)
      return fail(vote_error("Slot refresh error: Failed to obtain a majority in topology views"));
  } else if (nodes_to_query > 0) {
    // The share is of all nodes asked, not of those that answered: with ten asked, two equal
    // answers give 0.2 and pass, while a single one gives 0.1 and fails.
    const float agreement = static_cast<float>(chosen.nodes_count) / static_cast<float>(nodes_to_query);
    if (!(agreement >= TOPOLOGY_ACCURACY_THRESHOLD))
      return fail(vote_error("Slot refresh error: The accuracy of the topology view is too low"));
  }
  // Formatting the whole view is costly, so the level is checked first. It must happen before the
  // return, which moves the ranges out of `chosen`.
  if (logger_core::enabled(logger_core::Level::Info, LOG_TARGET))
    logger_core::log_target(logger_core::Level::Info, LOG_TARGET,
                            "calculate_topology found topology map:\n" + fmt_topology_view(chosen));
  return AcceptedTopology{build_slot_map(std::move(chosen.slots_and_count.slots), read_from), chosen.hash_value};
}

}  // namespace redis
