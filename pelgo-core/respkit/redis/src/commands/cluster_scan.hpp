// A cluster-wide SCAN, one node at a time: the state a caller keeps between steps, the SCAN and
// CLUSTER INFO commands a step sends and how their replies read, and the rules over the slot map
// that pick the node to scan next and mark the slots a finished node covered. Plain functions;
// the request task sends, checks the topology and reads epochs between them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster_routing.hpp"
#include "cluster_slotmap.hpp"
#include "cmd.hpp"
#include "types.hpp"

namespace redis {

// The slot value that means no slot is left to scan.
inline constexpr uint32_t SCAN_ALL_SLOTS_DONE = SLOT_COUNT;

// Bit (s mod 64) of word (s div 64) is set when slot s is done.
using ScannedSlots = std::array<uint64_t, SLOT_COUNT / 64>;

enum class ScanStatus : uint8_t { Initiating = 0, InProgress = 1, Finished = 2 };

// One step's result. Never changed once a handle holds it, so steps started from the same
// handle do not disturb each other.
struct ScanState {
  std::string address;  // the node being scanned; empty when finished
  uint64_t cursor = 0;  // that node's SCAN cursor; 0 at the start of a node
  ScannedSlots scanned_slots{};
  uint64_t epoch = 0;  // the node's cluster_my_epoch when its scan began; 0 when it could not be read
  ScanStatus status = ScanStatus::Finished;
};

// What a caller keeps between steps: Initiating (no state) begins a scan, InProgress holds the
// state to continue from, Finished (no state) marks a completed scan.
struct ScanStateHandle {
  std::shared_ptr<const ScanState> state;
  ScanStatus status = ScanStatus::Initiating;

  static ScanStateHandle initiating() { return {}; }
  static ScanStateHandle finished() { return {nullptr, ScanStatus::Finished}; }
  // The handle of a step's result: a Finished state gives the finished handle.
  static ScanStateHandle of(ScanState state);
};

struct ClusterScanArgs {
  ScanStateHandle scan_state;
  std::optional<std::string> match_pattern;  // bytes, sent unchanged
  std::optional<uint32_t> count;
  std::optional<ScanObjectType> object_type;
  bool allow_non_covered_slots = false;
};

// ---- the bitmap ----

bool slot_is_scanned(const ScannedSlots& slots, uint16_t slot);
void mark_slot_scanned(ScannedSlots& slots, uint16_t slot);
// The lowest slot not yet done, or SCAN_ALL_SLOTS_DONE.
uint32_t first_unscanned_slot(const ScannedSlots& slots);

// ---- values and errors ----

// "String", "List", "Set", "ZSet", "Hash", "Stream": the word after TYPE.
std::string_view fmt_scan_object_type(ScanObjectType type);

// A SCAN cursor or an epoch as an unsigned 64-bit number: an Int's bits as unsigned, a decimal
// text (optional "+", no overflow), a Double saturated into range (NaN 0), an Attribute's data.
// TypeError otherwise.
RespResult<uint64_t> convert_scan_reply_value(const RespValue& v);

// NotAllSlotsCovered: a slot has no serving node and uncovered slots are not allowed.
RespError not_all_slots_covered_error();
// ConnectionNotFoundForRoute: the node being scanned has no connection (the address as detail).
RespError scan_no_connection_error(std::string_view address);
// The send errors after which a step checks the topology and restarts on the current owner of
// the first slot not yet done: I/O errors, ClusterDown, FatalSendError, AllConnectionsUnavailable
// and ConnectionNotFoundForRoute. Any other error ends the step.
bool is_recoverable_scan_error(const RespError& e);

// ---- choosing the node ----

// The node to scan `slot` on, by the map's read strategy (a replica in turn under PreferReplica).
// An uncovered slot fails with NotAllSlotsCovered, or, when allowed, is marked done in `scanned`
// and the search goes on from the first slot not yet done. None for SCAN_ALL_SLOTS_DONE, or when
// every remaining slot was uncovered.
RespResult<std::optional<std::string>> address_for_next_scan_slot(const SlotMap& map, uint32_t slot,
                                                                  ScannedSlots& scanned, bool allow_non_covered_slots);

// Where a scan goes next: the node of the first slot not yet done, and the slots done with the
// uncovered ones skipped over added; no address when nothing is left, so the scan is finished
// with what it covered (never started again from slot 0).
struct NextScanNode {
  std::optional<std::string> address;
  ScannedSlots scanned_slots{};
};
RespResult<NextScanNode> next_scan_node(const SlotMap& map, const ScannedSlots& scanned, bool allow_non_covered_slots);

// A node's scan from cursor 0, with its epoch as read when it began.
ScanState node_scan_state(std::string address, const ScannedSlots& scanned, uint64_t epoch);
// The state a step continues from; null when a new scan begins (a new or a finished handle).
const ScanState* continued_scan_state(const ScanStateHandle& handle);

// ---- one node's SCAN ----

// "SCAN" and the state's cursor, then "MATCH" pattern, "COUNT" n and "TYPE" word, each only when
// given, in that order.
Cmd cluster_scan_command(const ScanState& state, const ClusterScanArgs& args);

struct ScanReply {
  uint64_t cursor = 0;
  ValueList keys;
};
// [cursor, keys] (through an Attribute; a Map of one pair reads as its key and value). TypeError
// for any other shape.
RespResult<ScanReply> parse_scan_reply(const RespValue& reply);

// A reply with cursor not 0: the same node, the new cursor.
ScanState continue_node_scan(const ScanState& current, uint64_t cursor);
// A reply with cursor 0, the node's epoch read again as `epoch_now` after the topology check: when
// the epoch held, every slot the node serves (as primary or replica) is marked done, else none is
// and its slots are scanned again; then the scan moves on as next_scan_node says.
RespResult<NextScanNode> next_scan_node_after(const SlotMap& map, const ScanState& done, uint64_t epoch_now,
                                              bool allow_non_covered_slots);

// ---- a node's epoch ----

Cmd cluster_info_command();
// "cluster_my_epoch" of a CLUSTER INFO reply. ResponseError "Failed to parse cluster info" when the
// reply is no info text, "Failed to get epoch from cluster info" when the key is missing or not a
// number. A caller counts any failure as epoch 0.
RespResult<uint64_t> epoch_from_cluster_info(const RespValue& reply);
// The epoch read's error when the node has no connection.
RespError cluster_info_unavailable_error();

}  // namespace redis
