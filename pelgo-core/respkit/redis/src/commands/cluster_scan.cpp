/*
 * Carries a SCAN across all slots of a cluster, node by node, using a bitmap of finished slots.
 * next_scan_node picks a node serving the first unscanned slot, and node_scan_state starts it at
 * cursor 0. cluster_scan_command and parse_scan_reply then handle each round trip, with
 * continue_node_scan storing the new cursor. Once a node is done, next_scan_node_after marks its
 * slots and picks the next node, but only if the epoch has not changed since the node's scan
 * began. Steps return new states instead of changing the one they are given, so an older state
 * stays valid.
 */
#include "commands/cluster_scan.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "reply_conversions.hpp"

namespace redis {

namespace {

// A bitmap word whose 64 slots are all scanned.
constexpr uint64_t ALL_DONE = ~uint64_t{0};

// Three sentences, each joined to the next by " \n \n" and 20 spaces.
constexpr std::string_view NOT_ALL_SLOTS_COVERED =
    "Could not find an address covering a slot, SCAN operation cannot continue \n \n"
    "                    "
    "If you want to continue scanning even if some slots are not covered, set allow_non_covered_slots to true \n \n"
    "                    "
    "Note that this may lead to incomplete scanning, and the SCAN operation lose its all guarantees ";

// Decimal digits with an optional leading "+", within 64 bits.
bool parse_unsigned_decimal(std::string_view text, uint64_t& out) {
  // std::from_chars takes no plus sign, so one is removed here: "+5" gives 5, while "++5" and "-1"
  // are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The end check refuses trailing text such as "12a". `out` may already hold 12 by then, so it
  // means nothing when the result is false.
  return ec == std::errc() && end == text.data() + text.size();
}

RespResult<uint64_t> text_to_unsigned(std::string_view text, const RespValue& shown) {
  uint64_t n = 0;
  if (!parse_unsigned_decimal(text, n)) return fail(incompatible_type_error("Could not convert from string.", shown));
  return n;
}

uint64_t saturate_double(double d) {
  // Converting a double that the integer type cannot hold is undefined, so NaN, negative and too
  // large values are handled before the cast. The rest lose their fraction: 12.9 becomes 12.
  if (std::isnan(d) || d <= 0) return 0;
  // 2^64 is the first double above the largest value.
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// The two elements of a SCAN reply: an array's, or a one-pair map's key and value.
RespResult<std::pair<const RespValue*, const RespValue*>> scan_reply_elements(const RespValue& reply) {
  // The returned pointers refer into `reply`, which must outlive them.
  if (const auto* a = reply.get_if<Array>()) {
    if (a->items.size() != 2) return fail(incompatible_type_error("Array response of wrong dimension", reply));
    return std::pair{&a->items[0], &a->items[1]};
  }
  if (const auto* m = reply.get_if<Map>()) {
    if (m->pairs.size() != 1) return fail(incompatible_type_error("Array response of wrong dimension", reply));
    return std::pair{&m->pairs[0].first, &m->pairs[0].second};
  }
  return fail(incompatible_type_error("Not a Array response", reply));
}

}  // namespace

ScanStateHandle ScanStateHandle::of(ScanState state) {
  // A finished scan needs no address, cursor or bitmap, so the state passed in is dropped.
  if (state.status == ScanStatus::Finished) return finished();
  return {std::make_shared<const ScanState>(std::move(state)), ScanStatus::InProgress};
}

bool slot_is_scanned(const ScannedSlots& slots, uint16_t slot) {
  // Slot 130 is bit 2 of word 2. The range check comes first so that a slot beyond the last reads
  // as unscanned instead of indexing past the bitmap; marking ignores such a slot.
  return slot < SLOT_COUNT && ((slots[slot / 64] >> (slot % 64)) & 1) != 0;
}

void mark_slot_scanned(ScannedSlots& slots, uint16_t slot) {
  if (slot < SLOT_COUNT) slots[slot / 64] |= uint64_t{1} << (slot % 64);
}

uint32_t first_unscanned_slot(const ScannedSlots& slots) {
  // Most of a long scan's bitmap is done: skip four words at a time.
  size_t word = 0;
  // Reading up to word + 3 requires a word count divisible by four, which the 256 words for 16384
  // slots satisfy.
  while (word < slots.size() && (slots[word] & slots[word + 1] & slots[word + 2] & slots[word + 3]) == ALL_DONE)
    word += 4;
  for (; word < slots.size(); ++word) {
    // The number of low one bits is the position of the first zero: if word 2 ends in binary 0111,
    // the answer is 2 * 64 + 3 = 131.
    if (slots[word] != ALL_DONE) return static_cast<uint32_t>(word * 64 + std::countr_one(slots[word]));
  }
  return SCAN_ALL_SLOTS_DONE;
}

std::string_view fmt_scan_object_type(ScanObjectType type) {
  switch (type) {
    case ScanObjectType::String:
      return "String";
    case ScanObjectType::List:
      return "List";
    case ScanObjectType::Set:
      return "Set";
    case ScanObjectType::ZSet:
      return "ZSet";
    case ScanObjectType::Hash:
      return "Hash";
    case ScanObjectType::Stream:
      return "Stream";
  }
  return "String";
}

RespResult<uint64_t> convert_scan_reply_value(const RespValue& v) {
  switch (v.tag()) {
    case ValueTag::Attribute:
      // Attributes only wrap the real value, so the conversion looks through them, however deeply
      // nested.
      return convert_scan_reply_value(*std::get<Attribute>(v.v).data);
    case ValueTag::Int:
      // The bits are kept, so -1 becomes 2^64 - 1, whereas the text "-1" is an error.
      return static_cast<uint64_t>(std::get<int64_t>(v.v));
    case ValueTag::BulkString: {
      const auto& bytes = std::get<BulkString>(v.v).bytes;
      if (!is_valid_utf8(bytes)) return fail(RespError::described(RespErrorKind::TypeError, "Invalid UTF-8"));
      return text_to_unsigned(bytes, v);
    }
    case ValueTag::SimpleString:
      return text_to_unsigned(std::get<SimpleString>(v.v).text, v);
    case ValueTag::Double:
      return saturate_double(std::get<double>(v.v));
    default:
      return fail(incompatible_type_error("Response type not convertible to numeric.", v));
  }
}

RespError not_all_slots_covered_error() {
  return RespError::described(RespErrorKind::NotAllSlotsCovered, NOT_ALL_SLOTS_COVERED);
}

RespError scan_no_connection_error(std::string_view address) {
  return RespError::with_detail(RespErrorKind::ConnectionNotFoundForRoute,
                                "Cluster scan failed. No connection available for address: ", std::string(address));
}

bool is_recoverable_scan_error(const RespError& e) {
  // For I/O and extension errors the form alone decides. For the others, only kinds that concern
  // the connection or the cluster's state count as recoverable; a rejected command does not.
  if (e.form() == RespError::Form::Io) return true;
  if (e.form() == RespError::Form::Extension) return false;
  switch (e.kind()) {
    case RespErrorKind::ClusterDown:
    case RespErrorKind::IoError:
    case RespErrorKind::FatalSendError:
    case RespErrorKind::AllConnectionsUnavailable:
    case RespErrorKind::ConnectionNotFoundForRoute:
      return true;
    default:
      return false;
  }
}

// `slot` should be the first unscanned slot of `scanned`. A successful result without an address
// means that no slot is left, which differs from the error for an uncovered slot.
RespResult<std::optional<std::string>> address_for_next_scan_slot(const SlotMap& map, uint32_t slot,
                                                                  ScannedSlots& scanned, bool allow_non_covered_slots) {
  while (slot < SCAN_ALL_SLOTS_DONE) {
    if (auto address = replica_address_for_slot(map, static_cast<uint16_t>(slot))) return address;
    if (!allow_non_covered_slots) return fail(not_all_slots_covered_error());
    // Marking the uncovered slot moves the search on; without it first_unscanned_slot would return
    // the same slot forever. If slot 5 has no node, it is marked and the search resumes at the
    // next unscanned slot.
    mark_slot_scanned(scanned, static_cast<uint16_t>(slot));
    slot = first_unscanned_slot(scanned);
  }
  return std::optional<std::string>();
}

RespResult<NextScanNode> next_scan_node(const SlotMap& map, const ScannedSlots& scanned, bool allow_non_covered_slots) {
  // The search marks uncovered slots in this copy, not in the caller's bitmap. The next state must
  // be built from the returned bitmap, or those slots would be looked up again.
  NextScanNode next{std::nullopt, scanned};
  auto address = address_for_next_scan_slot(map, first_unscanned_slot(next.scanned_slots), next.scanned_slots,
                                            allow_non_covered_slots);
  if (!address) return fail(std::move(address.error()));
  next.address = std::move(*address);
  return next;
}

ScanState node_scan_state(std::string address, const ScannedSlots& scanned, uint64_t epoch) {
  // SCAN begins at cursor 0. The epoch is kept for the comparison in next_scan_node_after.
  return ScanState{std::move(address), 0, scanned, epoch, ScanStatus::InProgress};
}

const ScanState* continued_scan_state(const ScanStateHandle& handle) {
  if (handle.status != ScanStatus::InProgress || !handle.state) return nullptr;
  // The handle keeps ownership, so the pointer is good only while the state is held.
  return handle.state.get();
}

Cmd cluster_scan_command(const ScanState& state, const ClusterScanArgs& args) {
  Cmd cmd = new_command("SCAN");
  // The cursor is pushed as ordinary text, not as the placeholder, so the cursor value given to
  // encode_command has no effect on this command. SCAN expects it before the options.
  cmd_push_arg(cmd, std::to_string(state.cursor));
  if (args.match_pattern) {
    cmd_push_arg(cmd, "MATCH");
    cmd_push_arg(cmd, *args.match_pattern);
  }
  if (args.count) {
    cmd_push_arg(cmd, "COUNT");
    cmd_push_arg(cmd, std::to_string(*args.count));
  }
  if (args.object_type) {
    cmd_push_arg(cmd, "TYPE");
    cmd_push_arg(cmd, fmt_scan_object_type(*args.object_type));
  }
  return cmd;
}

RespResult<ScanReply> parse_scan_reply(const RespValue& reply) {
  const RespValue* data = &reply;
  // One attribute layer around the whole reply is looked through. The element pointers taken next
  // refer into `reply`, not into a copy.
  if (const auto* a = reply.get_if<Attribute>()) data = &*a->data;
  auto elements = scan_reply_elements(*data);
  if (!elements) return fail(std::move(elements.error()));
  auto cursor = convert_scan_reply_value(*elements->first);
  if (!cursor) return fail(std::move(cursor.error()));
  auto keys = value_to_list(*elements->second);
  if (!keys) return fail(std::move(keys.error()));
  return ScanReply{*cursor, std::move(*keys)};
}

ScanState continue_node_scan(const ScanState& current, uint64_t cursor) {
  // Address, bitmap and epoch carry over. Keeping the epoch from the start of the node's scan lets
  // a change during any of its rounds be noticed at the end.
  ScanState next = current;
  next.cursor = cursor;
  next.status = ScanStatus::InProgress;
  return next;
}

RespResult<NextScanNode> next_scan_node_after(const SlotMap& map, const ScanState& done, uint64_t epoch_now,
                                              bool allow_non_covered_slots) {
  ScannedSlots scanned = done.scanned_slots;
  // A changed epoch means the node's slots may have moved while it was scanned: scan them again.
  if (epoch_now == done.epoch) {
    // Everything the node serves is marked, not just the slot that led to it. If it serves 0 to
    // 5460 and nothing else is marked, the next search starts at 5461; after an epoch change it
    // starts at 0 again, and keys already returned may come back.
    for (uint16_t slot : slots_of_node(map, done.address)) mark_slot_scanned(scanned, slot);
  }
  return next_scan_node(map, scanned, allow_non_covered_slots);
}

Cmd cluster_info_command() {
  Cmd cmd = new_command("CLUSTER");
  cmd_push_arg(cmd, "INFO");
  return cmd;
}

RespResult<uint64_t> epoch_from_cluster_info(const RespValue& reply) {
  auto info = parse_info_map(reply);
  if (!info) return fail(cluster_info_unavailable_error());
  auto it = info->find("cluster_my_epoch");
  if (it != info->end()) {
    // A value that does not convert falls through to the same error as a missing field.
    if (auto epoch = convert_scan_reply_value(it->second)) return *epoch;
  }
  return fail(RespError::described(RespErrorKind::ResponseError, "Failed to get epoch from cluster info"));
}

RespError cluster_info_unavailable_error() {
  return RespError::described(RespErrorKind::ResponseError, "Failed to parse cluster info");
}

}  // namespace redis
