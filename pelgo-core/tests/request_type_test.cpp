/*
 * Checks the table that links request type numbers to names, command words and kept routing
 * decisions, and the building of commands from requests. The table is compared with naming rules
 * written out here and with what the library works out from each finished command. Requests are
 * then built into commands by a general path and by a plain one, which must agree on words and
 * errors. The last tests follow argument lists passed by address: the registry they share gives
 * each list out once, and the live count shows whether one was left behind.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "address_registry.hpp"
#include "client/blocking_timeout.hpp"
#include "client/reply_shape.hpp"
#include "cluster_routing.hpp"
#include "request_type.hpp"

namespace pelgo {
namespace {

// Reads arguments until the first index that has none, and copies each one so that the result does
// not depend on the command staying alive.
std::vector<std::string> words_of(const redis::Cmd& cmd) {
  std::vector<std::string> out;
  for (size_t i = 0; auto a = redis::cmd_arg_at(cmd, i); ++i) out.emplace_back(*a);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The naming rules, written out independently of the table.
std::vector<std::string> words_by_rule(std::string_view name) {
  // A group prefix becomes a word of its own, so "ClientGetName" gives CLIENT GETNAME. The size
  // check keeps a name that is nothing but the prefix as one word.
  for (std::string_view p : {"Client", "Object", "PubSub", "Function", "Script", "Config", "XGroup", "XInfo"})
    if (name.starts_with(p) && name.size() > p.size()) return {upper(p), upper(name.substr(p.size()))};
  // Module commands stay one word with a dot after the prefix, so "JsonArrAppend" becomes
  // JSON.ARRAPPEND.
  if (name.starts_with("Json")) return {"JSON." + upper(name.substr(4))};
  if (name.starts_with("Ft")) return {"FT." + upper(name.substr(2))};
  return {upper(name)};
}

TEST(RequestTypes, TableCounts) {
  EXPECT_EQ(REQUEST_TYPE_COUNT, 388u);
  std::set<std::string_view> names;
  size_t with_command = 0, two_words = 0;
  for (const auto& e : REQUEST_TYPES) {
    names.insert(e.name);
    auto cmd = command_for_request_type(e.type);
    // A custom command has a command with no words in it, not a missing one, because its words
    // come from the request's arguments. It is left out of both counts.
    if (e.type == RequestType::CustomCommand) {
      ASSERT_TRUE(cmd);
      EXPECT_TRUE(cmd->args.empty());
      continue;
    }
    if (!cmd) continue;
    ++with_command;
    two_words += cmd->args.size() == 2;
  }
  EXPECT_EQ(names.size(), 388u);
  EXPECT_EQ(with_command, 262u);
  // The 388 types split into InvalidRequest, CustomCommand, 262 with a command and 124 that have a
  // name but no command.
  EXPECT_EQ(388u - 2 - with_command, 124u);
  EXPECT_EQ(two_words, 47u);
  EXPECT_FALSE(command_for_request_type(RequestType::InvalidRequest));
}

TEST(RequestTypes, CommandWordsFollowTheNamingRulesExceptSeven) {
  // Keyed by request type number. The underscores and hyphens in these words cannot be derived
  // from the type's name, so the words are listed as they are.
  const std::map<int32_t, std::vector<std::string>> exceptions = {
      {103, {"BITFIELD_RO"}}, {310, {"CLIENT", "NO-EVICT"}}, {311, {"CLIENT", "NO-TOUCH"}}, {426, {"SORT_RO"}},
      {1006, {"FCALL_RO"}},   {2101, {"FT._LIST"}},          {2105, {"FT._ALIASLIST"}},
  };
  for (const auto& e : REQUEST_TYPES) {
    auto cmd = command_for_request_type(e.type);
    if (!cmd || cmd->args.empty()) continue;
    auto n = static_cast<int32_t>(e.type);
    auto it = exceptions.find(n);
    EXPECT_EQ(words_of(*cmd), it != exceptions.end() ? it->second : words_by_rule(e.name)) << e.name;
  }
}

// What each type keeps from its routing name must be what its commands' own name gives, whatever
// arguments follow (options that change a shape or a timeout included).
TEST(RequestTypes, KeptNameDecisionsMatchEveryCommandOfTheType) {
  // Each command is tried bare and with arguments that can matter to the decisions, such as a
  // BLOCK option with its timeout or WITHSCORES for the reply's shape.
  const std::vector<std::vector<std::string>> tails = {
      {}, {"k"}, {"k", "v"}, {"BLOCK", "1", "STREAMS", "s", "0"}, {"k", "0", "10", "WITHSCORES"}, {"IDX", "FULL"}};
  size_t kept = 0;
  for (const auto& e : REQUEST_TYPES) {
    const auto raw = static_cast<int32_t>(e.type);
    const client::NameTraits* traits = request_type_traits(raw);
    auto words = command_for_request_type(e.type);
    // Without a command, or with one that gets its words only from the request, there is no name
    // to decide from, so no traits may exist.
    if (!words || words->args.empty()) {
      EXPECT_EQ(traits, nullptr) << e.name;
      continue;
    }
    ASSERT_NE(traits, nullptr) << e.name;
    ++kept;
    for (const auto& tail : tails) {
      // Every tail starts from a fresh copy, or the arguments of the earlier tails would pile up.
      redis::Cmd cmd = *words;
      for (const auto& a : tail) redis::cmd_push_arg(cmd, a);
      const auto name = redis::routing_command_name(cmd);
      ASSERT_EQ(traits->name, name) << e.name;
      ASSERT_TRUE(name);
      std::optional<client::ExpectedReplyShape> shape;
      // The traits keep a rule, not a finished shape, because the arguments can still change the
      // shape. The rule is applied to the whole command and compared with the shape found from
      // scratch.
      if (traits->shape) shape = client::apply_shape_rule(*traits->shape, cmd);
      EXPECT_TRUE(client::shapes_equal(shape, client::expected_reply_shape(cmd, name))) << e.name << " " << tail.size();
      // Checked in one direction only: a command with a blocking timeout must belong to a type
      // marked may_block. A marked type may well have no timeout with some of these tails.
      if (client::blocking_timeout_arg(cmd, *name)) {
        EXPECT_TRUE(traits->may_block) << e.name;
      }
      const bool all = redis::route_class_for_name(*name) == redis::RouteClass::AllNodes;
      EXPECT_EQ(traits->to_all_nodes, all) << e.name;
      // The policy is compared only for commands that go to all nodes.
      if (all) {
        EXPECT_EQ(traits->policy, redis::response_policy_for_name(*name)) << e.name;
      }
      EXPECT_EQ(traits->read_only, redis::is_read_only_name(*name)) << e.name;
      // Routing with the kept decision must equal routing that works everything out from the
      // command itself.
      EXPECT_EQ(redis::routing_for_command(cmd, *name, traits->routing), redis::routing_for_command(cmd)) << e.name;
    }
  }
  EXPECT_EQ(kept, 262u);
  EXPECT_EQ(request_type_traits(static_cast<int32_t>(RequestType::CustomCommand)), nullptr);
  // A number outside the table gives null.
  EXPECT_EQ(request_type_traits(-5), nullptr);
}

TEST(RequestTypes, NamesNumbersAndWords) {
  struct Case {
    int32_t number;
    const char* name;
    std::vector<std::string> words;  // empty: no command
  };
  // The names are expected exactly as the table spells them, "AclSetSser" and "Command_" included.
  // Types with an empty word list are known by name but have no command.
  const Case cases[] = {
      {0, "InvalidRequest", {}},
      {101, "BitCount", {"BITCOUNT"}},
      {201, "Asking", {}},
      {228, "ClusterSlots", {}},
      {303, "ClientGetName", {"CLIENT", "GETNAME"}},
      {315, "ClientSetName", {"CLIENT", "SETNAME"}},
      {321, "Hello", {}},
      {412, "ObjectFreq", {"OBJECT", "FREQ"}},
      {418, "PExpireTime", {"PEXPIRETIME"}},
      {432, "WaitAof", {}},
      {510, "GeoSearchStore", {"GEOSEARCHSTORE"}},
      {627, "HPExpireTime", {"HPEXPIRETIME"}},
      {703, "PfMerge", {"PFMERGE"}},
      {822, "RPushX", {"RPUSHX"}},
      {906, "PubSubShardChannels", {"PUBSUB", "SHARDCHANNELS"}},
      {1020, "ScriptShow", {"SCRIPT", "SHOW"}},
      {1110, "AclSetSser", {}},
      {1115, "Command_", {}},
      {1123, "ConfigResetStat", {"CONFIG", "RESETSTAT"}},
      {1126, "DBSize", {"DBSIZE"}},
      {1162, "Time", {"TIME"}},
      {1217, "SUnionStore", {"SUNIONSTORE"}},
      {1335, "ZUnionStore", {"ZUNIONSTORE"}},
      {1407, "XGroupCreateConsumer", {"XGROUP", "CREATECONSUMER"}},
      {1504, "Get", {"GET"}},
      {1517, "Set", {"SET"}},
      {1522, "Substr", {}},
      {1605, "Watch", {"WATCH"}},
      {2001, "JsonArrAppend", {"JSON.ARRAPPEND"}},
      {2022, "JsonType", {"JSON.TYPE"}},
      {2108, "FtDropIndex", {"FT.DROPINDEX"}},
      {2113, "FtSearch", {"FT.SEARCH"}},
  };
  for (const auto& c : cases) {
    auto t = request_type_from_i32(c.number);
    ASSERT_TRUE(t) << c.number;
    EXPECT_EQ(fmt_request_type(c.number), c.name);
    auto cmd = command_for_request_type(*t);
    if (c.words.empty())
      EXPECT_FALSE(cmd) << c.name;
    else
      EXPECT_EQ(cmd ? words_of(*cmd) : std::vector<std::string>{}, c.words) << c.name;
  }
  // These numbers lie between the groups or past their ends, such as 433 right after WaitAof at
  // 432. They are not types, and formatting falls back to the plain decimal number.
  for (int32_t n : {2, 100, 108, 150, 200, 231, 433, 2023, 2100, 2114, 9999, -1, -5, INT32_MIN, INT32_MAX}) {
    EXPECT_FALSE(request_type_from_i32(n)) << n;
    EXPECT_EQ(fmt_request_type(n), std::to_string(n));
  }
}

command_request::SingleCommand single(int32_t type, std::optional<std::vector<std::string>> args) {
  command_request::SingleCommand c;
  c.set_request_type(type);
  // No value leaves the argument field unset, while an empty vector still creates an empty list.
  // command_from_request answers the two differently for a custom command.
  if (args) {
    auto* list = c.mutable_argument_list();
    for (auto& a : *args) list->add_arguments(a);
  }
  return c;
}

TEST(RequestTypes, CommandFromRequest) {
  struct Case {
    int32_t type;
    std::optional<std::vector<std::string>> args;
    std::vector<std::string> want;
  };
  // Type 1 adds no word of its own, so its first argument is the command name. The empty argument
  // in the SET case has to stay in its place.
  const Case ok[] = {
      {1504, std::vector<std::string>{"k"}, {"GET", "k"}},
      {315, std::vector<std::string>{"app"}, {"CLIENT", "SETNAME", "app"}},
      {2101, std::vector<std::string>{}, {"FT._LIST"}},
      {1, std::vector<std::string>{"PING"}, {"PING"}},
      {1517, std::vector<std::string>{"k", "", "v"}, {"SET", "k", "", "v"}},
  };
  for (const auto& c : ok) {
    auto cmd = command_from_request(single(c.type, c.args));
    ASSERT_TRUE(cmd) << c.type;
    EXPECT_EQ(words_of(*cmd), c.want);
  }

  struct Failure {
    int32_t type;
    std::optional<std::vector<std::string>> args;
    bool internal;
    std::string text;
  };
  // A type without a command is refused as an internal error, with its name if the number has one
  // and the number itself if not. With type 1 a missing list is an internal error, but an empty
  // list is the user's.
  const Failure failures[] = {
      {0, std::vector<std::string>{"x"}, true, "Received invalid request type: InvalidRequest"},
      {2114, std::vector<std::string>{"x"}, true, "Received invalid request type: 2114"},
      {150, std::vector<std::string>{"x"}, true, "Received invalid request type: 150"},
      {-5, std::vector<std::string>{"x"}, true, "Received invalid request type: -5"},
      {321, std::vector<std::string>{"x"}, true, "Received invalid request type: Hello"},
      {1602, std::vector<std::string>{}, true, "Received invalid request type: Exec"},
      {1110, std::vector<std::string>{}, true, "Received invalid request type: AclSetSser"},
      {1, std::nullopt, true, "Failed to get request arguments, no arguments are set"},
      {1, std::vector<std::string>{}, false, "Received command without a command name or arguments"},
  };
  for (const auto& f : failures) {
    auto cmd = command_from_request(single(f.type, f.args));
    ASSERT_FALSE(cmd) << f.type;
    if (f.internal) {
      auto* e = std::get_if<HandlerError::Internal>(&cmd.error().v);
      ASSERT_NE(e, nullptr) << f.text;
      EXPECT_EQ(e->text, f.text);
    } else {
      auto* e = std::get_if<HandlerError::User>(&cmd.error().v);
      ASSERT_NE(e, nullptr) << f.text;
      EXPECT_EQ(e->text, f.text);
    }
  }
}

// Library errors all give the same text here, so the caller compares the kind of error as well.
std::string text_of(const HandlerError& e) {
  if (auto* i = std::get_if<HandlerError::Internal>(&e.v)) return i->text;
  if (auto* u = std::get_if<HandlerError::User>(&e.v)) return u->text;
  return "a library error";
}

// A request read by the plain reader is built into a used command: the same words or the same
// error as the general path, nothing left of the command before, and its type's traits.
TEST(RequestTypes, PlainRequestBuildsWhatTheGeneralPathBuilds) {
  const std::string long_arg(300, 'z');
  struct Case {
    int32_t type;
    std::vector<std::string> args;
  };
  // The argument lengths 1, 7, 9, 16 and 17 fall on both sides of 8 and 16, and the long one has
  // 300 bytes. The later cases are refused, so both outcomes are compared.
  const Case cases[] = {
      {1504, {"k"}},
      {315, {"app"}},
      {2101, {}},
      {1, {"PING"}},
      {1, {"SET", "k", "v"}},
      {1517, {"k", "", "v"}},
      {1517, {"", "", long_arg}},
      {1502, {"a", "bcdefgh", "ijklmnopq", "0123456789abcdef", "0123456789abcdefg"}},
      {1, {}},
      {0, {"x"}},
      {2114, {"x"}},
      {-5, {"x"}},
      {321, {"x"}},
      {1602, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " with " << c.args.size());
    command_request::CommandRequest m;
    *m.mutable_single_command() = single(c.type, c.args);
    const std::string wire = m.SerializeAsString();  // the request views its arguments there
    auto plain = read_plain_command_request(wire);
    ASSERT_TRUE(plain);
    // The command starts out dirty, with a word, a cursor argument and a cursor value, so anything
    // the fill fails to reset shows in the comparisons below.
    redis::Cmd used = redis::new_command("JUNK");
    redis::cmd_push_cursor(used);
    used.cursor = 5;
    auto built = fill_command_from_plain_request(*plain, used);
    auto general = command_from_request(m.single_command());
    ASSERT_EQ(built.has_value(), general.has_value());
    if (!general) {
      EXPECT_EQ(built.error().v.index(), general.error().v.index());
      EXPECT_EQ(text_of(built.error()), text_of(general.error()));
      continue;
    }
    // The very pointer from the table is expected. For type 1 that is null, which is still a
    // success and not an error.
    EXPECT_EQ(*built, request_type_traits(c.type));
    EXPECT_EQ(words_of(used), words_of(*general));
    // Equal words would not reveal stale bytes left in the storage, so the raw data and the number
    // of arguments are compared too.
    EXPECT_EQ(used.data, general->data);
    EXPECT_EQ(used.args.size(), general->args.size());
    EXPECT_FALSE(used.cursor);
  }
}

TEST(RequestTypes, ArgumentListByAddressIsTakenOnce) {
  size_t before = live_address_count(AddressKind::StringList);
  // The list now belongs to the registry, and the request carries only its address in place of an
  // inline list.
  uint64_t addr = leak_string_list({"a", "", "c"});
  auto c = single(1, std::nullopt);
  c.set_argument_list_address(addr);
  c.set_request_type(1502);  // Decr: DECR a "" c
  auto cmd = command_from_request(c);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(words_of(*cmd), (std::vector<std::string>{"DECR", "a", "", "c"}));
  // Building the command took the list out of the registry, so the count is back where it began.
  EXPECT_EQ(live_address_count(AddressKind::StringList), before);

  // The same address again, and a forged one, are refused as user errors without reading them.
  for (uint64_t refused : {addr, uint64_t{0xdeadbeef}}) {
    c.set_argument_list_address(refused);
    auto again = command_from_request(c);
    ASSERT_FALSE(again);
    auto* e = std::get_if<HandlerError::User>(&again.error().v);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text, "Received an unknown or already used argument list address");
  }
}

TEST(RequestTypes, ListOfAnInvalidRequestIsReleasedUnread) {
  size_t before = live_address_count(AddressKind::StringList);
  auto c = single(321, std::nullopt);  // Hello has no command
  c.set_argument_list_address(leak_string_list({"3"}));
  EXPECT_EQ(live_address_count(AddressKind::StringList), before + 1);
  // The request fails because of its type, yet its list must still be released. Nobody else would
  // take it afterwards, and it would stay registered for good.
  EXPECT_FALSE(command_from_request(c));
  EXPECT_EQ(live_address_count(AddressKind::StringList), before);
}

TEST(AddressRegistry, KindsAreKeptApart) {
  uint64_t addr = leak_string_list({"x"});
  // Asking with the wrong kind fails and must leave the entry alone, and the same address cannot
  // be registered again under another kind. The successful take below shows that neither attempt
  // disturbed the list.
  EXPECT_FALSE(take_address(AddressKind::Span, addr));
  EXPECT_FALSE(register_address(AddressKind::Span, addr));
  EXPECT_NE(take_string_list(addr), nullptr);
  EXPECT_EQ(take_string_list(addr), nullptr);
}

}  // namespace
}  // namespace pelgo
