// A real server answers the same commands over RESP2 and RESP3; after conversion both
// connections must hold the same value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/reply_shape.hpp"
#include "client/value_conversion.hpp"
#include "cmd.hpp"
#include "parser.hpp"
#include "redis_server.hpp"
#include "value_conversion_values.hpp"

namespace {

using namespace vc_test;
using Args = std::vector<std::string>;

// Builds the command object only so that the expected reply shape can be derived from it; the
// bytes on the wire come from the raw connection. An empty argument list throws at at(0). The loop
// starts at 1 because the name is already in place.
redis::Cmd make_cmd(const Args& args) {
  redis::Cmd cmd = redis::new_command(args.at(0));
  for (size_t n = 1; n < args.size(); n++) redis::cmd_push_arg(cmd, args[n]);
  return cmd;
}

// One connection that keeps a single protocol for its whole life, so a test can hold one of each
// against the same server.
class Connection {
 public:
  Connection(const test_support::RedisServer& server, bool resp3)
      : raw_(test_support::RawConnection::tcp(server.host(), server.port())) {
    // A new connection speaks RESP2 until HELLO 3. The answer to HELLO is already in the new
    // protocol, so a map, rather than RESP2's flat array, shows that the switch took place.
    if (resp3) {
      RespValue hello = send({"HELLO", "3"});
      EXPECT_TRUE(hello.is<redis::Map>()) << redis::fmt_value(hello);
    }
  }

  // Returns the reply as decoded, without conversion. An error from the server comes back as a
  // ServerError value, not as a test failure, so callers check for it themselves.
  RespValue send(const Args& args) {
    std::string bytes = raw_.command(args);
    std::string_view input = bytes;
    redis::ReplyParserState state;
    auto reply = redis::decode_reply(input, state, false);
    // Three things are refused: bytes that do not decode, a reply that is still incomplete, and
    // bytes left over after the first reply. The nil returned then is only a filler, since the
    // test has already been marked as failed.
    if (!reply || !reply->has_value() || !input.empty()) {
      ADD_FAILURE() << "no single reply to " << args.at(0) << ": " << bytes;
      return nil();
    }
    return std::move(**reply);
  }

  // Sends a command and converts its reply to the command's shape.
  redis::RespResult<RespValue> converted(const Args& args) {
    // The shape depends on the command and its arguments alone, so both protocols are converted
    // towards the same target.
    redis::Cmd cmd = make_cmd(args);
    return pelgo::client::convert_reply(send(args), pelgo::client::expected_reply_shape(cmd));
  }

 private:
  test_support::RawConnection raw_;
};

// One row of a table for run_cases. Without a wanted value, the two protocols only have to agree
// with each other.
struct Case {
  Args command;
  std::vector<Args> setup = {};        // run before the command on each connection
  std::optional<RespValue> want = {};  // when the converted value is known in advance
};

// The server is shared by the whole suite, while connections are opened anew for every test.
class BothProtocols : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<test_support::RedisServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    resp2_ = std::make_unique<Connection>(*server_, false);
    resp3_ = std::make_unique<Connection>(*server_, true);
    // One connection is enough to clear the data both see. FLUSHALL leaves function libraries in
    // place, so these need their own flush; otherwise a library from an earlier run would make
    // loading it again fail and change the counts.
    resp2_->send({"FLUSHALL"});
    resp2_->send({"FUNCTION", "FLUSH"});
  }

  // Runs each command first over RESP2, then over RESP3, on the same data. A command that changes
  // its key therefore needs a setup that restores it, because the setup is repeated before each of
  // the two runs. A failed ASSERT leaves this function and skips the remaining cases.
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const auto& a : c.command) line += a + " ";
      SCOPED_TRACE(line);
      RespValue results[2];
      Connection* conns[2] = {resp2_.get(), resp3_.get()};
      for (int p = 0; p < 2; p++) {
        for (const Args& s : c.setup) {
          RespValue r = conns[p]->send(s);
          ASSERT_FALSE(r.is<redis::ServerError>()) << redis::fmt_value(r);
        }
        auto got = conns[p]->converted(c.command);
        ASSERT_TRUE(got.has_value()) << (p ? "RESP3: " : "RESP2: ") << redis::fmt_error(got.error());
        // Conversion can succeed and still hand on a server error. Two equal errors would pass the
        // comparison below, so they are stopped here.
        ASSERT_FALSE(got->is<redis::ServerError>()) << redis::fmt_value(*got);
        results[p] = std::move(*got);
      }
      EXPECT_TRUE(same_value(results[1], results[0])) << "RESP3 against RESP2";
      if (c.want) {
        // Checking the RESP2 result is enough, as the RESP3 result has just been compared with it.
        EXPECT_TRUE(same_value(results[0], *c.want));
      }
    }
  }

  static std::unique_ptr<test_support::RedisServer> server_;
  std::unique_ptr<Connection> resp2_;
  std::unique_ptr<Connection> resp3_;
};

std::unique_ptr<test_support::RedisServer> BothProtocols::server_;

TEST_F(BothProtocols, HashesSetsAndSortedSets) {
  const Args zset = {"ZADD", "z", "1", "a", "2.5", "b", "3", "c"};
  // Deleting before adding gives exactly three members again. Without this, ZPOPMIN with count 2
  // would take a and b over RESP2 and leave only c for RESP3.
  const Args fresh_zset = {"DEL", "z"};
  resp2_->send({"HSET", "h", "name", "ann", "city", "rome"});
  resp2_->send({"SADD", "s", "2", "1"});  // an integer set keeps a fixed order
  resp2_->send({"ZADD", "withscores", "1", "a", "2", "b"});
  resp2_->send(zset);
  resp2_->send({"ZADD", "one", "1.5", "m"});
  // Cases that read z without a setup must stay ahead of the popping ones, which leave it short.
  // ZINCRBY adds 0 so that both runs see 3; INCRBYFLOAT resets f to 1, or the second run would
  // give 4 instead of 2.5.
  run_cases({
      {{"HGETALL", "h"}, {}, map({{b("name"), b("ann")}, {b("city"), b("rome")}})},
      {{"HRANDFIELD", "h", "10", "WITHVALUES"}, {}, arr({arr({b("name"), b("ann")}), arr({b("city"), b("rome")})})},
      {{"SMEMBERS", "s"}, {}, set({b("1"), b("2")})},
      {{"SISMEMBER", "s", "1"}, {}, t(true)},
      {{"SMISMEMBER", "s", "1", "q"}, {}, arr({t(true), t(false)})},
      {{"ZRANGE", "z", "0", "-1", "WITHSCORES"}, {}, map({{b("a"), d(1)}, {b("b"), d(2.5)}, {b("c"), d(3)}})},
      // A key spelled like the option: no shape, and the plain lists agree.
      {{"ZRANGE", "withscores", "0", "-1"}, {}, arr({b("a"), b("b")})},
      // One member, drawn twice: the only draw that is not random.
      {{"ZRANDMEMBER", "one", "-2", "WITHSCORES"}, {}, arr({arr({b("m"), d(1.5)}), arr({b("m"), d(1.5)})})},
      {{"ZSCORE", "z", "b"}, {}, d(2.5)},
      {{"ZSCORE", "z", "missing"}, {}, nil()},
      {{"ZMSCORE", "z", "a", "missing"}, {}, arr({d(1), nil()})},
      {{"ZUNION", "1", "z", "WITHSCORES"}, {}, map({{b("a"), d(1)}, {b("b"), d(2.5)}, {b("c"), d(3)}})},
      {{"ZINCRBY", "z", "0", "c"}, {}, d(3)},
      {{"ZPOPMIN", "z", "2"}, {fresh_zset, zset}, map({{b("a"), d(1)}, {b("b"), d(2.5)}})},
      {{"ZPOPMAX", "z"}, {fresh_zset, zset}, map({{b("c"), d(3)}})},
      {{"BZPOPMIN", "z", "1"}, {fresh_zset, zset}, arr({b("z"), b("a"), d(1)})},
      {{"ZMPOP", "1", "z", "MIN", "COUNT", "2"},
       {fresh_zset, zset},
       arr({b("z"), map({{b("a"), d(1)}, {b("b"), d(2.5)}})})},
      {{"ZMPOP", "1", "nothing", "MIN"}, {}, nil()},
      {{"LMPOP", "1", "l", "LEFT", "COUNT", "2"},
       {{"DEL", "l"}, {"RPUSH", "l", "a", "b", "c"}},
       map({{b("l"), arr({b("a"), b("b")})}})},
      {{"INCRBYFLOAT", "f", "1.5"}, {{"SET", "f", "1"}}, d(2.5)},
  });
}

TEST_F(BothProtocols, ConfigScriptsAndFunctions) {
  auto script = resp2_->send({"SCRIPT", "LOAD", "return 1"});
  // The digest is dereferenced in the table below, so anything but a bulk string has to end the
  // test here.
  ASSERT_TRUE(script.is<redis::BulkString>());
  RespValue lib =
      resp2_->send({"FUNCTION", "LOAD",
                    "#!lua name=lib\nredis.register_function{function_name='f', callback=function() return 1 "
                    "end, flags={'no-writes'}}"});
  ASSERT_FALSE(lib.is<redis::ServerError>()) << redis::fmt_value(lib);
  // The library has one function and no description, hence the nil. Flags are wanted as a set and
  // the descriptions as maps, though RESP2 delivers both as plain arrays.
  RespValue functions =
      arr({map({{b("library_name"), b("lib")},
                {b("engine"), b("LUA")},
                {b("functions"),
                 arr({map({{b("name"), b("f")}, {b("description"), nil()}, {b("flags"), set({s("no-writes")})}})})}})});
  // The counts of 1 in FUNCTION STATS hold only because SetUp removed all libraries and this test
  // loads a single one.
  run_cases({
      {{"CONFIG", "GET", "maxmemory-policy"}, {}, map({{b("maxmemory-policy"), b("noeviction")}})},
      {{"SCRIPT", "EXISTS", script.get_if<redis::BulkString>()->bytes, std::string(40, '0')},
       {},
       arr({t(true), t(false)})},
      {{"FUNCTION", "LIST"}, {}, functions},
      {{"FUNCTION", "STATS"},
       {},
       map({{b("running_script"), nil()},
            {b("engines"), map({{b("LUA"), map({{b("libraries_count"), i(1)}, {b("functions_count"), i(1)}})}})}})},
  });
}

TEST_F(BothProtocols, Streams) {
  // Order matters: XGROUP CREATE needs an existing stream, and the XREADGROUP calls leave entries
  // pending, which XAUTOCLAIM later takes over. Explicit ids keep the expected values fixed.
  for (const Args& a : std::vector<Args>{
           {"XADD", "s", "1-0", "f", "v"},
           {"XADD", "s", "2-0", "g", "w", "h", "x"},
           {"XGROUP", "CREATE", "s", "g1", "0"},
           // A group named like a key of the description.
           {"XGROUP", "CREATE", "s", "consumers", "$"},
           {"XGROUP", "CREATECONSUMER", "s", "consumers", "idle"},
           {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", "s", ">"},
           {"XADD", "claims", "1-0", "f", "v"},
           {"XGROUP", "CREATE", "claims", "g", "0"},
           {"XREADGROUP", "GROUP", "g", "c1", "STREAMS", "claims", ">"},
       }) {
    RespValue r = resp2_->send(a);
    ASSERT_FALSE(r.is<redis::ServerError>()) << redis::fmt_value(r);
  }
  // Entries become a map from id to field-value pairs, so the flat list g w h x of 2-0 turns into
  // two pairs.
  RespValue entries =
      map({{b("1-0"), arr({arr({b("f"), b("v")})})}, {b("2-0"), arr({arr({b("g"), b("w")}), arr({b("h"), b("x")})})}});
  run_cases({
      {{"XRANGE", "s", "-", "+"}, {}, entries},
      {{"XREAD", "COUNT", "10", "STREAMS", "s", "0"}, {}, map({{b("s"), entries}})},
      {{"XREAD", "STREAMS", "s", "$"}, {}, nil()},
      {{"XINFO", "STREAM", "s"}},
      {{"XINFO", "STREAM", "s", "FULL"}},
      {{"XINFO", "GROUPS", "s"}},
      // Claims by a second consumer; claiming again gives the same reply.
      {{"XAUTOCLAIM", "claims", "g", "c2", "0", "0-0", "COUNT", "10"},
       {},
       arr({b("0-0"), map({{b("1-0"), arr({arr({b("f"), b("v")})})}}), arr()})},
  });
  // The full description really came through as nested maps.
  auto full = resp2_->converted({"XINFO", "STREAM", "s", "FULL"});
  ASSERT_TRUE(full.has_value()) << redis::fmt_error(full.error());
  // Points into full, which must outlive it. The value came over RESP2, where the server sends no
  // maps, so every map found below was made by the conversion.
  const RespValue* groups = nullptr;
  for (const auto& [k, v] : full->get_if<redis::Map>()->pairs)
    if (redis::values_equal(k, b("groups"))) groups = &v;
  ASSERT_NE(groups, nullptr);
  // The two groups are g1 and the one called consumers.
  ASSERT_EQ(groups->get_if<redis::Array>()->items.size(), 2u);
  for (const RespValue& g : groups->get_if<redis::Array>()->items) {
    ASSERT_TRUE(g.is<redis::Map>()) << redis::fmt_value(g);
    for (const auto& [k, v] : g.get_if<redis::Map>()->pairs) {
      // This matches the field of the description, not the group of the same name, which appears
      // only as a value.
      if (!redis::values_equal(k, b("consumers"))) continue;
      for (const RespValue& c : v.get_if<redis::Array>()->items) EXPECT_TRUE(c.is<redis::Map>()) << redis::fmt_value(c);
    }
  }
}

TEST_F(BothProtocols, GeoSearchAndLolwut) {
  resp2_->send({"GEOADD", "geo", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669", "Catania"});
  run_cases({
      {{"GEOSEARCH", "geo", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC", "WITHCOORD", "WITHDIST",
        "WITHHASH"}},
      {{"GEOSEARCH", "geo", "FROMMEMBER", "Palermo", "BYRADIUS", "200", "km", "ASC", "WITHDIST"},
       {},
       arr({arr({b("Palermo"), arr({d(0)})}), arr({b("Catania"), arr({d(166.2742)})})})},
      {{"GEOPOS", "geo", "Palermo", "nowhere"}},
      {{"GEODIST", "geo", "Palermo", "Catania", "km"}, {}, d(166.2742)},
  });
  // Sorted by distance from 15, 37, Catania comes before Palermo, so the first item is known.
  auto geo = resp3_->converted({"GEOSEARCH", "geo", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC",
                                "WITHCOORD", "WITHDIST", "WITHHASH"});
  ASSERT_TRUE(geo.has_value());
  const auto& first = geo->get_if<redis::Array>()->items.at(0).get_if<redis::Array>()->items;
  EXPECT_TRUE(same_value(first.at(0), b("Catania")));
  const auto& extras = first.at(1).get_if<redis::Array>()->items;
  // The server fixes the order as distance, hash, coordinates, whatever the order of the options
  // in the command.
  ASSERT_EQ(extras.size(), 3u);
  EXPECT_TRUE(extras[0].is<double>());
  EXPECT_TRUE(extras[1].is<int64_t>());
  const auto& coords = extras[2].get_if<redis::Array>()->items;
  ASSERT_EQ(coords.size(), 2u);
  // Positions are stored as a geohash and come back slightly rounded, so an exact comparison would
  // fail.
  EXPECT_NEAR(*coords[0].get_if<double>(), 15.087269, 1e-5);

  // The art is drawn anew for every call: only its kind can be compared.
  for (Connection* c : {resp2_.get(), resp3_.get()}) {
    auto art = c->converted({"LOLWUT"});
    ASSERT_TRUE(art.has_value()) << redis::fmt_error(art.error());
    // RESP3 sends this text as a verbatim string and RESP2 as a bulk string; after conversion both
    // must be bulk strings.
    ASSERT_TRUE(art->is<redis::BulkString>()) << redis::fmt_value(*art);
    EXPECT_FALSE(art->get_if<redis::BulkString>()->bytes.empty());
  }
}

}  // namespace
