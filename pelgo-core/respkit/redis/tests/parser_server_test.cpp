// Replies of a real server, read raw from the socket and parsed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "parser.hpp"
#include "redis_server.hpp"

namespace redis {
namespace {

// Sends commands to a real server over a raw socket and parses what comes back. encode writes a
// command as an array of bulk strings, so GET k becomes *2, $3, GET, $1, k with CR LF after each.
// roundtrip sends it and reads until the wanted number of whole replies has arrived. The fixture
// gives each test its own server and connection, which starts in RESP2, so a test that needs RESP3
// types sends HELLO 3 first.
std::string encode(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Stops at the first reply that is incomplete or malformed and returns those before it, so either
// case shows to callers as too few replies.
std::vector<RespValue> parse_all(const std::string& bytes) {
  std::vector<RespValue> out;
  ReplyParserState st;
  std::string_view in = bytes;
  while (!in.empty()) {
    auto r = decode_reply(in, st, false);
    if (!r || !r->has_value()) break;
    out.push_back(std::move(**r));
  }
  return out;
}

// Parses the whole buffer again on each call with a fresh state, so no position has to be kept
// between reads. With N as a template argument the function takes the buffer alone and can serve
// as the predicate of read_until.
template <size_t N>
bool has_replies(const std::string& buf) {
  return parse_all(buf).size() >= N;
}

template <size_t N>
std::vector<RespValue> roundtrip(test_support::RawConnection& c, const std::vector<std::string>& args) {
  c.write_all(encode(args));
  auto values = parse_all(c.read_until(has_replies<N>, std::chrono::seconds(10)));
  // A wrong count does not stop the test: the vector is returned as it is, possibly shorter or
  // longer than N.
  EXPECT_EQ(values.size(), N) << args.back();
  return values;
}

// server_ stands before conn_ because members are built in that order and conn_ needs the host and
// port; on the way out the connection goes first. The extra arguments enable DEBUG, which the
// tests use to get a reply of a given type.
class ParserAgainstServer : public ::testing::Test {
 protected:
  ParserAgainstServer()
      : server_({.tcp = true, .unix_socket = false, .extra_args = {"--enable-debug-command", "yes"}}),
        conn_(test_support::RawConnection::tcp(server_.host(), server_.port())) {}

  test_support::RedisServer server_;
  test_support::RawConnection conn_;
};

TEST_F(ParserAgainstServer, Resp3RepliesOfEveryDebugProtocolType) {
  auto hello = roundtrip<1>(conn_, {"HELLO", "3"});
  ASSERT_EQ(hello.size(), 1u);
  auto* m = hello[0].get_if<Map>();
  ASSERT_NE(m, nullptr) << fmt_value(hello[0]);
  bool saw_proto = false;
  // The field is searched by name, so its place in the reply does not matter.
  for (const auto& [k, v] : m->pairs) {
    if (auto* key = k.get_if<BulkString>(); key && key->bytes == "proto") {
      saw_proto = values_equal(v, RespValue::integer(3));
    }
  }
  EXPECT_TRUE(saw_proto);

  const std::pair<const char*, ValueTag> types[] = {
      {"string", ValueTag::BulkString}, {"integer", ValueTag::Int},
      {"double", ValueTag::Double},     {"bignum", ValueTag::BigNumber},
      {"null", ValueTag::Nil},          {"array", ValueTag::Array},
      {"set", ValueTag::Set},           {"map", ValueTag::Map},
      {"attrib", ValueTag::Attribute},  {"verbatim", ValueTag::VerbatimString},
      {"true", ValueTag::Boolean},      {"false", ValueTag::Boolean},
  };
  for (auto [name, tag] : types) {
    auto v = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", name});
    ASSERT_EQ(v.size(), 1u) << name;
    EXPECT_EQ(v[0].tag(), tag) << name << ": " << fmt_value(v[0]);
  }
  auto t = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", "true"});
  EXPECT_TRUE(values_equal(t[0], RespValue::boolean(true)));
  auto big = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", "bignum"});
  // This number needs more than 64 bits, so the conversion to decimal has to join more than one
  // limb.
  EXPECT_EQ(big_number_to_decimal(*big[0].get_if<BigNumber>()), "1234567999999999999999999999999999999");
  auto verb = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", "verbatim"});
  EXPECT_EQ(verb[0].get_if<VerbatimString>()->format.kind, VerbatimFormatKind::Text);
  auto attrib = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", "attrib"});
  // An attribute wraps the reply it precedes, which is found in data.
  EXPECT_TRUE(attrib[0].get_if<Attribute>()->data->is<BulkString>());

  // A push, then the ordinary reply that follows it.
  auto pushed = roundtrip<2>(conn_, {"DEBUG", "PROTOCOL", "push"});
  ASSERT_EQ(pushed.size(), 2u);
  auto* p = pushed[0].get_if<Push>();
  ASSERT_NE(p, nullptr) << fmt_value(pushed[0]);
  // A kind without a tag of its own keeps its name in other. data holds what follows the name, so
  // one element remains.
  EXPECT_EQ(p->kind.tag, PushKindTag::Other);
  EXPECT_EQ(p->kind.other, "server-cpu-usage");
  ASSERT_EQ(p->data.size(), 1u);
  EXPECT_TRUE(values_equal(p->data[0], RespValue::integer(42)));
  EXPECT_TRUE(pushed[1].is<BulkString>());
}

TEST_F(ParserAgainstServer, SubscribeGivesOnePushPerChannel) {
  roundtrip<1>(conn_, {"HELLO", "3"});
  auto pushes = roundtrip<2>(conn_, {"SUBSCRIBE", "a", "b"});
  ASSERT_EQ(pushes.size(), 2u);
  const char* channels[] = {"a", "b"};
  for (int i = 0; i < 2; ++i) {
    auto* p = pushes[i].get_if<Push>();
    ASSERT_NE(p, nullptr) << fmt_value(pushes[i]);
    EXPECT_EQ(p->kind.tag, PushKindTag::Subscribe);
    ASSERT_EQ(p->data.size(), 2u);
    EXPECT_TRUE(values_equal(p->data[0], RespValue::bulk(channels[i])));
    // data leaves out the kind name; what remains is the channel and the running count of
    // subscriptions, 1 after a and 2 after b.
    EXPECT_TRUE(values_equal(p->data[1], RespValue::integer(i + 1)));
  }
}

TEST_F(ParserAgainstServer, Resp2RepliesAndErrors) {
  // No HELLO was sent, so this connection still speaks RESP2.
  auto v = roundtrip<1>(conn_, {"DEBUG", "PROTOCOL", "map"});
  EXPECT_EQ(v[0].tag(), ValueTag::Array) << "maps are flat arrays in RESP2";
  auto e = roundtrip<1>(conn_, {"NOSUCHCOMMAND"});
  auto* se = e[0].get_if<ServerError>();
  ASSERT_NE(se, nullptr);
  auto* k = std::get_if<KnownError>(&se->v);
  ASSERT_NE(k, nullptr);
  // An unknown command is answered with a line that begins with ERR, the code that maps to
  // ResponseError.
  EXPECT_EQ(k->kind, ServerErrorCode::ResponseError);
}

}  // namespace
}  // namespace redis
