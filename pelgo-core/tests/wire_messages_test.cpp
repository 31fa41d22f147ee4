/*
 * Checks both directions of the socket protocol down to single bytes. Incoming messages go through
 * the strict decoder and, for simple commands, a fast reader whose results are compared with it;
 * outgoing responses are framed with a length prefix and compared with hand-written bytes. The
 * fixture then runs the response writer on a connected socket pair, where concurrent tasks share
 * one output buffer, one lock and one list of reply addresses, and where failures come out of a
 * closing channel. The last tests turn request routes into routing targets or refusals.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "address_registry.hpp"
#include "command_request.hpp"
#include "command_request.pb.h"
#include "connection_request.pb.h"
#include "response.pb.h"
#include "response_writer.hpp"
#include "rotating_buffer.hpp"

namespace pelgo {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error. Bytes are appended
// one at a time, so a zero byte is kept and does not end the string.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

// ---- strict decoding ----

template <class M>
std::expected<M, DecodeError> decode(const std::string& wire) {
  M m;
  // decode_message fills m in place, so after an error m may be half filled; it is dropped here
  // and only the error is returned.
  auto r = decode_message(wire, m);
  if (!r) return std::unexpected(r.error());
  return m;
}

// Each wire must be refused outright, not cut down to fit. A varint carries 7 bits per byte,
// lowest first: 80 80 80 80 08 is 8 << 28 = 2^31, one more than an int32 holds, and 80 80 80 80 10
// is 16 << 28 = 2^32, which would become 0 in a uint32.
TEST(StrictDecoding, RejectsWhatProtobufWouldTruncate) {
  using command_request::CommandRequest;
  using connection_request::ConnectionRequest;
  struct Case {
    const char* what;
    std::string wire;
    bool connection;  // else a CommandRequest
  };
  // A tag byte is field number << 3 | wire type: 0x12 is field 2 with type 2 (LEN), 0x0F is field
  // 1 with type 7, and 0x0C is field 1 with type 4, the end of a group that never began. In the
  // LEN case the length says 5 but two bytes follow.
  const Case cases[] = {
      // single_command { request_type: 2^31 }
      {"int32 of 2^31", bytes({0x12, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08}), false},
      // read_from: 2^31 (an enum)
      {"enum of 2^31", bytes({0x28, 0x80, 0x80, 0x80, 0x80, 0x08}), true},
      // callback_index: 1 written in six bytes
      {"6-byte uint32", bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}), false},
      // callback_index: 2^32
      {"uint32 of 2^32", bytes({0x08, 0x80, 0x80, 0x80, 0x80, 0x10}), false},
      // client_name: 0xC3 0x28 is not UTF-8
      {"non-UTF-8 string", bytes({0x52, 0x02, 0xC3, 0x28}), true},
      // the same inside a nested message: addresses { host: 0xFF }
      {"non-UTF-8 nested string", bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF}), true},
      // route { address { port: 2^31 } }
      {"nested int32 of 2^31", bytes({0x42, 0x08, 0x22, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x08}), false},
      {"wire type 7", bytes({0x0F}), false},
      {"LEN past the end", bytes({0x12, 0x05, 0x08, 0x01}), false},
      {"ends inside a varint", bytes({0x08, 0x80}), false},
      {"stray end of group", bytes({0x0C}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The bytes don't say which message they encode, so the flag picks the schema to decode
    // against.
    bool ok = c.connection ? decode<ConnectionRequest>(c.wire).has_value() : decode<CommandRequest>(c.wire).has_value();
    EXPECT_FALSE(ok);
  }
}

TEST(StrictDecoding, AcceptsWhatTheProtocolAllows) {
  // route { slot_id { slot_id: -1 } } with the 10-byte varint of -1.
  auto r = decode<command_request::CommandRequest>(
      bytes({0x42, 0x0D, 0x1A, 0x0B, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(r) << r.error().message;
  // A negative int32 is sign-extended to 64 bits before encoding, hence ten bytes: nine times FF
  // gives 63 one bits and the final 01 gives the last. A limit of five bytes for int32 would
  // wrongly refuse it.
  EXPECT_EQ(r->route().slot_id().slot_id(), -1);

  // Bytes fields take any bytes; unknown fields (varint, LEN, group, a known number with the
  // wrong wire type) are skipped.
  auto c = decode<command_request::CommandRequest>(
      bytes({0x12, 0x06, 0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28,  // single_command { argument_list { "\xC3(" } }
             0xF8, 0x01, 0x05,                                // field 31 varint
             0xA3, 0x02, 0x08, 0x01, 0xA4, 0x02,              // field 36 group holding a varint
             0x0A, 0x01, 0x41}));                             // field 1 as LEN instead of varint
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->single_command().argument_list().arguments(0), "\xC3(");
  // Field 1 is callback_index, but it came as LEN, so it counts as unknown and the index keeps its
  // default of 0.
  EXPECT_EQ(c->callback_index(), 0u);

  // read_from 7 and -1 are kept as they came.
  auto m = decode<connection_request::ConnectionRequest>(bytes({0x28, 0x07}));
  ASSERT_TRUE(m);
  // Compared as an int because 7 need not match a named enumerator; the number itself has to
  // survive decoding.
  EXPECT_EQ(static_cast<int>(m->read_from()), 7);
  m = decode<connection_request::ConnectionRequest>(
      bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  ASSERT_TRUE(m);
  EXPECT_EQ(static_cast<int>(m->read_from()), -1);
}

TEST(StrictDecoding, LastOccurrenceWins) {
  // periodic_checks_disabled, then periodic_checks_manual_interval { 5 }; jitter_percent 0.
  auto m = decode<connection_request::ConnectionRequest>(
      bytes({0x62, 0x00, 0x5A, 0x02, 0x08, 0x05, 0x32, 0x02, 0x20, 0x00}));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->has_periodic_checks_manual_interval());
  EXPECT_EQ(m->periodic_checks_manual_interval().duration_in_sec(), 5u);
  // The bytes 20 00 send jitter_percent as an explicit 0. Presence is tracked apart from the
  // value, so a sent 0 differs from a field left out.
  EXPECT_TRUE(m->reconnect_backoff().has_jitter_percent());

  // Two subscription entries for kind 1: the second list stays.
  auto s = decode<connection_request::ConnectionRequest>(
      bytes({0x6A, 0x14, 0x0A, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0A, 0x02, 'a', 'a',  // {1: [aa]}
             0x0A, 0x08, 0x08, 0x01, 0x12, 0x04, 0x0A, 0x02, 'b',  'b'}));          // {1: [bb]}
  ASSERT_TRUE(s) << s.error().message;
  const auto& map = s->pubsub_subscriptions().channels_or_patterns_by_type();
  ASSERT_EQ(map.size(), 1u);
  // One entry with one channel shows that the second entry replaced the first as a whole; merging
  // the two would give [aa, bb] and a size of 2.
  ASSERT_EQ(map.at(1).channels_or_patterns_size(), 1);
  EXPECT_EQ(map.at(1).channels_or_patterns(0), "bb");
}

TEST(StrictDecoding, NestingDeeperThan100IsRefused) {
  // Opens depth groups and then closes them all: depth 2 gives F3 01 F3 01 F4 01 F4 01. The groups
  // are balanced, so the two calls below differ in depth alone.
  auto nested_groups = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += bytes({0xF3, 0x01});  // start of group 30
    for (int i = 0; i < depth; ++i) s += bytes({0xF4, 0x01});  // its end
    return s;
  };
  EXPECT_TRUE(decode<command_request::CommandRequest>(nested_groups(50)));
  EXPECT_FALSE(decode<command_request::CommandRequest>(nested_groups(101)));
}

// The fast reader of plain command requests must agree with the general decoding wherever it
// takes a message, and hand everything else on.
TEST(StrictDecoding, PlainRequestsReadAsTheGeneralDecodingReadsThem) {
  using command_request::CommandRequest;
  // Builds the wire with protobuf's own serializer. The cases written as raw bytes control details
  // such as a repeated field or a padded varint, which the setters can't express.
  auto serialized = [](auto build) {
    CommandRequest m;
    build(m);
    return m.SerializeAsString();
  };
  struct Case {
    const char* what;
    std::string wire;
    bool plain;  // the fast reader takes it
  };
  // A false here doesn't mean the message is invalid: a route or a batch is fine but left to the
  // general decoder, while an argument past the end is malformed and must not be accepted by the
  // shortcut either.
  const Case cases[] = {
      {"inline arguments", serialized([](CommandRequest& m) {
         m.set_callback_index(7);
         m.mutable_single_command()->set_request_type(2);
         m.mutable_single_command()->mutable_argument_list()->add_arguments("key");
         // The explicit length of 3 keeps the trailing NUL; building from the bare literal would
         // stop there and leave two bytes.
         m.mutable_single_command()->mutable_argument_list()->add_arguments(std::string("\xC3(\0", 3));
       }),
       true},
      {"arguments by address, span", serialized([](CommandRequest& m) {
         // The largest index takes five varint bytes, FF FF FF FF 0F, and must still count as
         // plain, unlike the six-byte form further down.
         m.set_callback_index(UINT32_MAX);
         m.mutable_single_command()->set_request_type(-5);
         m.mutable_single_command()->set_argument_list_address(0x7f0012345678);
         m.set_span_address(99);
       }),
       true},
      {"empty argument list",
       serialized([](CommandRequest& m) { m.mutable_single_command()->mutable_argument_list(); }), true},
      {"a route", serialized([](CommandRequest& m) {
         m.mutable_single_command()->mutable_argument_list()->add_arguments("x");
         m.mutable_route()->mutable_key_slot()->set_key("k");
       }),
       false},
      {"a batch", serialized([](CommandRequest& m) { m.mutable_batch()->set_atomic(true); }), false},
      {"no command", serialized([](CommandRequest& m) { m.set_callback_index(3); }), false},
      {"single command without arguments", bytes({0x12, 0x02, 0x08, 0x01}), false},
      {"two single commands", bytes({0x12, 0x03, 0x12, 0x01, 0x0A, 0x12, 0x02, 0x12, 0x00}), false},
      {"list and address", bytes({0x12, 0x04, 0x12, 0x00, 0x18, 0x01}), false},
      {"an unknown field", bytes({0x12, 0x02, 0x12, 0x00, 0xF8, 0x01, 0x05}), false},
      {"6-byte callback index", bytes({0x08, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00, 0x12, 0x02, 0x12, 0x00}), false},
      {"request type of 2^31", bytes({0x12, 0x08, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08, 0x12, 0x00}), false},
      {"argument past the end", bytes({0x12, 0x04, 0x12, 0x02, 0x0A, 0x05}), false},
      {"an argument of the wrong wire type", bytes({0x12, 0x04, 0x12, 0x02, 0x08, 0x01}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plain = read_plain_command_request(c.wire);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    auto general = decode<CommandRequest>(c.wire);
    ASSERT_TRUE(general) << general.error().message;
    EXPECT_EQ(plain->callback_index, general->callback_index());
    // Compared as optionals, so a missing span address isn't taken for one that is 0.
    EXPECT_EQ(plain->span_address, general->has_span_address() ? std::optional(general->span_address()) : std::nullopt);
    const auto& single = general->single_command();
    EXPECT_EQ(plain->request_type, single.request_type());
    // With an address there is no inline list to walk, so the argument checks below are skipped.
    if (single.has_argument_list_address()) {
      EXPECT_EQ(plain->argument_list_address, single.argument_list_address());
      continue;
    }
    std::vector<std::string> args;
    size_t total = 0;
    // The views passed to the callback are copied into strings, so the comparison doesn't depend
    // on how long they stay valid.
    for_each_plain_argument(plain->arguments, [&](std::string_view a) {
      args.emplace_back(a);
      total += a.size();
    });
    EXPECT_EQ(args, std::vector<std::string>(single.argument_list().arguments().begin(),
                                             single.argument_list().arguments().end()));
    // Count and byte total must match what the walk finds: \"key\" plus the three-byte argument
    // gives 2 and 6, and the empty list gives 0 and 0.
    EXPECT_EQ(plain->argument_count, args.size());
    EXPECT_EQ(plain->argument_bytes, total);
  }
}

// ---- response encoding ----

std::string framed(Response r) {
  std::string out;
  size_t n = response_size(r);
  encode_length_prefix(static_cast<uint32_t>(n), out);
  write_response_message(r, out);
  EXPECT_EQ(out.size(), n + decode_length_prefix(out)->size);
  return out;
}

// A zero callback index and a false is_push are left out, but a value that was set is written even
// when it is 0: OK is 18 00 and address 0 is 10 00. With no value set, only the index remains. In
// the push case 300 is AC 02, that is 44 + 2 * 128.
TEST(ResponseEncoding, BytesAsOnTheWire) {
  Response ok;
  ok.value = ConstantResponse::OK;
  EXPECT_EQ(framed(ok), bytes({0x02, 0x18, 0x00}));

  Response nil;
  nil.callback_index = 5;
  EXPECT_EQ(framed(nil), bytes({0x02, 0x08, 0x05}));

  Response value;
  value.callback_index = 3;
  value.value = ValueAddress{0};
  EXPECT_EQ(framed(value), bytes({0x04, 0x08, 0x03, 0x10, 0x00}));

  Response push;
  push.is_push = true;
  push.value = ValueAddress{300};
  EXPECT_EQ(framed(push), bytes({0x05, 0x30, 0x01, 0x10, 0xAC, 0x02}));

  Response empty_failure;
  empty_failure.value = RequestFailure{};
  EXPECT_EQ(framed(empty_failure), bytes({0x02, 0x22, 0x00}));

  Response failure;
  failure.callback_index = 1;
  // An optional that holds 0 is still written, as 38 00.
  failure.span_address = 0;
  failure.value = RequestFailure{2, "slow"};
  EXPECT_EQ(framed(failure),
            bytes({0x0E, 0x08, 0x01, 0x38, 0x00, 0x22, 0x08, 0x08, 0x02, 0x12, 0x04, 's', 'l', 'o', 'w'}));

  Response closing;
  closing.callback_index = 4294967295u;
  closing.value = ClosingError{"bye"};
  EXPECT_EQ(framed(closing), bytes({0x0B, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x2A, 0x03, 'b', 'y', 'e'}));

  Response empty_closing;
  empty_closing.value = ClosingError{};
  EXPECT_EQ(framed(empty_closing), bytes({0x02, 0x2A, 0x00}));
}

TEST(ResponseEncoding, ProtobufReadsWhatWeWrite) {
  Response r;
  r.callback_index = 77;
  r.is_push = true;
  r.span_address = 0x123456789ABCull;
  r.value = RequestFailure{3, std::string(200, 'm')};
  std::string out;
  // No length prefix here, since ParseFromString expects the bare message. The 200-character text
  // forces two-byte lengths: the error body is 2 + 3 + 200 = 205 bytes, written CD 01.
  write_response_message(r, out);
  response::Response back;
  ASSERT_TRUE(back.ParseFromString(out));
  EXPECT_EQ(back.callback_index(), 77u);
  EXPECT_TRUE(back.is_push());
  EXPECT_EQ(back.span_address(), 0x123456789ABCull);
  EXPECT_EQ(back.request_error().kind(), response::Disconnect);
  EXPECT_EQ(back.request_error().message(), std::string(200, 'm'));
}

TEST(ResponseEncoding, RequestErrorType) {
  using redis::RespError;
  using K = redis::RespErrorKind;
  // 3 is the kind for a lost connection and 2 the one for timeouts, would-block included. Being an
  // I/O error isn't enough for either: permission_denied falls back to 0, as server and extension
  // errors do.
  const std::pair<RespError, int32_t> cases[] = {
      {RespError::described(K::ExecAbortError, "aborted"), 1},
      {RespError::io(std::make_error_code(std::errc::timed_out)), 2},
      {RespError::io(std::make_error_code(std::errc::operation_would_block)), 2},
      {RespError::described(K::FatalSendError, "gone"), 3},
      {RespError::described(K::ParseError, "bad"), 3},
      {RespError::io(std::make_error_code(std::errc::broken_pipe)), 3},
      {RespError::io(std::make_error_code(std::errc::connection_refused)), 3},
      {RespError::described(K::ResponseError, "ERR"), 0},
      {RespError::extension("WEIRD", "thing"), 0},
      {RespError::io(std::make_error_code(std::errc::permission_denied)), 0},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(request_error_type(e), want) << redis::fmt_error(e);
}

TEST(ResponseEncoding, ClosingReasonText) {
  EXPECT_EQ(fmt_closing_reason(ReadSocketClosed{}), "ReadSocketClosed");
  UnhandledError e{redis::RespError::io(std::make_error_code(std::errc::broken_pipe), "Broken pipe")};
  EXPECT_EQ(fmt_closing_reason(e), "UnhandledError(Broken pipe)");
  // The second argument selects the multi-line form, with the error indented and followed by a
  // comma.
  EXPECT_EQ(fmt_closing_reason(e, true), "UnhandledError(\n    Broken pipe,\n)");
}

// ---- the writer on a real socket pair ----

struct WriterFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ResponseWriter::Socket> ours = std::make_shared<ResponseWriter::Socket>(io);
  ResponseWriter::Socket peer{io};
  std::pair<ClosingChannel::Sender, ClosingChannel::Receiver> closing =
      ClosingChannel::create(CLOSING_CHANNEL_CAPACITY);
  std::shared_ptr<ResponseWriter> writer;

  void SetUp() override {
    // The sockets have to be connected before the writer gets its end, as the tests write straight
    // away.
    asio::local::connect_pair(*ours, peer);
    writer = std::make_shared<ResponseWriter>(ours, closing.first);
  }

  // Response and writer are passed as coroutine parameters, not captured: parameters live in the
  // coroutine frame, while the lambda object is gone before the body runs. done is a reference and
  // must outlive the run of io.
  void spawn_write(Response r, int& done) {
    asio::co_spawn(
        io,
        [](Response r, std::shared_ptr<ResponseWriter> w, int& done) -> asio::awaitable<void> {
          auto res = co_await write_response(std::move(r), std::move(w));
          EXPECT_TRUE(res);
          ++done;
        }(std::move(r), writer, done),
        asio::detached);
  }
};

Response answer(uint32_t index, std::string text) {
  Response r;
  r.callback_index = index;
  r.value = ClosingError{std::move(text)};
  return r;
}

TEST_F(WriterFixture, ResponsesQueuedDuringAWaitGoOutWholeInAppendOrder) {
  // Fill the socket so the first writer has to wait for writability.
  int small = 4096;
  ::setsockopt(ours->native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Without this, write_some would block for good once the buffer is full, as nobody is reading
  // yet. Non-blocking, it returns an error instead, which ends the loop.
  ours->non_blocking(true);
  std::string filler(1 << 16, 'f');
  // Counts the filler bytes accepted, partial writes included, so that they can be cut off what
  // the peer reads.
  size_t filled = 0;
  for (;;) {
    boost::system::error_code ec;
    size_t n = ours->write_some(asio::buffer(filler), ec);
    if (ec) break;
    filled += n;
  }
  Response first = answer(1, std::string(5000, 'a'));
  Response second = answer(2, "b");
  std::string want = framed(first) + framed(second);

  int done = 0;
  spawn_write(first, done);
  spawn_write(second, done);
  // poll runs what is ready and returns without waiting for the socket, leaving the first task
  // suspended in mid-write.
  io.poll();
  EXPECT_EQ(done, 1);  // the second only appended: the first task is writing for both
  EXPECT_TRUE(writer->write_lock);

  std::string got(filled + want.size(), '\0');
  // The peer is drained on a second thread because io.run occupies this one; each needs the other
  // to make progress. The read ends once got is full, so its size has to be exact: the filler plus
  // two frames of 5007 and 6 bytes.
  std::thread reader([&] { asio::read(peer, asio::buffer(got)); });
  // No restart is needed after poll, since the suspended write still counts as outstanding work
  // and the context never stopped.
  io.run();
  reader.join();
  EXPECT_EQ(done, 2);
  EXPECT_FALSE(writer->write_lock);
  EXPECT_EQ(got.substr(filled), want);
  EXPECT_TRUE(writer->pending_output.empty());
}

TEST_F(WriterFixture, BrokenPipeGoesToTheClosingChannel) {
  peer.close();
  int done = 0;
  spawn_write(answer(1, "lost"), done);
  io.run();
  EXPECT_EQ(done, 1);  // the caller sees success
  // The write error is reported here and not to the caller, whose write_response returned success.
  auto reason = closing.second.try_receive();
  ASSERT_TRUE(reason);
  auto* e = std::get_if<UnhandledError>(&*reason);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error.io_error(), std::errc::broken_pipe);
  EXPECT_EQ(request_error_type(e->error), 3);

  // The writer stays usable: the next Response is tried again.
  io.restart();
  spawn_write(answer(2, "again"), done);
  io.run();
  EXPECT_EQ(done, 2);
}

TEST_F(WriterFixture, FailedFlushFreesTheValuesItDropped) {
  peer.close();
  int done = 0;
  uint64_t values[2];
  for (uint32_t i = 0; i < 2; ++i) {
    // From here the value is reachable only through its numeric address, and the Response carries
    // the duty to release it.
    values[i] = leak_reply_value(redis::RespValue(int64_t{i}));
    Response r;
    r.callback_index = i + 1;
    r.value = ValueAddress{values[i]};
    spawn_write(std::move(r), done);  // the second only appends: the first flushes both
  }
  io.run();
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(closing.second.try_receive());
  // A null result means the address is no longer registered, so the failed flush released both
  // values, including the one queued by the second task.
  for (uint64_t v : values) EXPECT_EQ(take_reply_value(v), nullptr);  // already released
  // The list must be emptied along with the release, or these addresses would still be waiting at
  // the next flush.
  EXPECT_TRUE(writer->pending_values.empty());
}

TEST_F(WriterFixture, QueuedResponsesAreFramedOneAfterAnother) {
  std::vector<Response> responses;
  auto add = [&](uint32_t index, auto value, std::optional<uint64_t> span = std::nullopt, bool push = false) {
    Response r;
    r.callback_index = index;
    r.value = std::move(value);
    r.span_address = span;
    r.is_push = push;
    responses.push_back(std::move(r));
  };
  add(0, std::monostate{});
  add(1, ConstantResponse::OK);
  add(4294967295u, ValueAddress{0xFFFFFFFFFFFFFFFFull}, 0x123456789ABCull);
  add(2, ValueAddress{300}, std::nullopt, true);
  add(3, RequestFailure{});
  add(4, RequestFailure{-1, "slow"}, 7);
  add(5, RequestFailure{2, std::string(200, 'm')});  // two-byte lengths, outer and inner
  add(6, ClosingError{});
  add(7, ClosingError{std::string(20000, 'c')});  // a three-byte length prefix
  std::string want;
  std::vector<std::pair<size_t, uint64_t>> want_values;
  for (auto r : responses) {
    want += framed(r);
    // Each address is paired with the offset where its frame ends in the buffer. The first two
    // frames take 1 and 5 bytes, the next 26, so the first pair is at 32; the 8-byte push frame
    // puts address 300 at 40.
    if (auto* v = std::get_if<ValueAddress>(&r.value)) want_values.emplace_back(want.size(), v->address);
  }
  // Queueing only appends to the writer's buffer; io isn't run, so the whole output can be
  // compared. The loop above worked on copies, which leaves the responses intact to be moved here.
  for (auto& r : responses) ASSERT_TRUE(queue_response(std::move(r), *writer));
  EXPECT_EQ(writer->pending_output, want);
  EXPECT_EQ(writer->pending_values, want_values);
  writer->pending_values.clear();  // nothing lives at these addresses
}

// ---- explicit routes ----

TEST(RouteFromRequest, Targets) {
  namespace cq = command_request;
  auto cmd = redis::new_command("DBSIZE");
  // The result has two layers: the outer one tells success from refusal, the inner one whether
  // there is a route. No route is a success with an empty inner value, for a null pointer and for
  // an empty message alike.
  EXPECT_EQ(*route_from_request(nullptr, &cmd), std::nullopt);
  cq::RequestRoute none;
  EXPECT_EQ(*route_from_request(&none, &cmd), std::nullopt);

  cq::RequestRoute r;
  r.set_simple_route(cq::AllPrimaries);
  auto all = route_from_request(&r, &cmd);
  ASSERT_TRUE(all && *all);
  // The first star unwraps the result and the second the optional; get_if then needs the address
  // of the variant inside.
  auto* a = std::get_if<RouteAllNodes>(&**all);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->primaries_only);
  EXPECT_TRUE(a->with_command_policy);
  r.set_simple_route(cq::AllNodes);
  all = route_from_request(&r, nullptr);  // a script: no response policy
  a = std::get_if<RouteAllNodes>(&**all);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->primaries_only);
  EXPECT_FALSE(a->with_command_policy);
  r.set_simple_route(cq::Random);
  EXPECT_TRUE(std::holds_alternative<RouteRandom>(**route_from_request(&r, &cmd)));

  // The same message is reused throughout, so choosing a new kind of target has to displace the
  // previous one.
  r.mutable_key_slot()->set_key("user:{42}");
  r.mutable_key_slot()->set_slot_type(cq::Replica);
  auto key = route_from_request(&r, &cmd);
  auto* k = std::get_if<RouteKeySlot>(&**key);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->key, "user:{42}");
  EXPECT_TRUE(k->replica);

  // Both ends of the valid slot range, which is inclusive.
  for (int32_t slot : {0, 16383}) {
    r.mutable_slot_id()->set_slot_id(slot);
    r.mutable_slot_id()->set_slot_type(cq::Primary);
    auto s = route_from_request(&r, &cmd);
    auto* sl = std::get_if<RouteSlot>(&**s);
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->slot, slot);
    EXPECT_FALSE(sl->replica);
  }

  r.mutable_address()->set_host("10.0.0.1");
  r.mutable_address()->set_port(65535);
  auto addr = route_from_request(&r, &cmd);
  auto* ad = std::get_if<RouteAddress>(&**addr);
  ASSERT_NE(ad, nullptr);
  EXPECT_EQ(ad->host, "10.0.0.1");
  EXPECT_EQ(ad->port, 65535);
}

TEST(RouteFromRequest, Refusals) {
  namespace cq = command_request;
  // internal tells which error is expected: Internal for enum numbers the code doesn't know, User
  // for slots and ports out of range.
  struct Case {
    cq::RequestRoute route;
    bool internal;
    std::string text;
  };
  std::vector<Case> cases;
  auto add = [&](auto set, bool internal, std::string text) {
    cq::RequestRoute r;
    set(r);
    cases.push_back({std::move(r), internal, std::move(text)});
  };
  add([](auto& r) { r.set_simple_route(static_cast<cq::SimpleRoute>(3)); }, true,
      "Received unexpected simple route type 3");
  add([](auto& r) { r.mutable_key_slot()->set_slot_type(static_cast<cq::SlotType>(2)); }, true,
      "Received unexpected slot id type 2");
  add([](auto& r) { r.mutable_slot_id()->set_slot_type(static_cast<cq::SlotType>(2)); }, true,
      "Received unexpected slot id type 2");
  // The range has to be checked on the full int32: cut to 16 bits, 70000 would become 4464, a
  // valid slot, and port 65536 would become 0.
  add([](auto& r) { r.mutable_slot_id()->set_slot_id(70000); }, false,
      "Received slot id 70000 outside the range 0 to 16383");
  add([](auto& r) { r.mutable_slot_id()->set_slot_id(-1); }, false, "Received slot id -1 outside the range 0 to 16383");
  add([](auto& r) { r.mutable_slot_id()->set_slot_id(16384); }, false,
      "Received slot id 16384 outside the range 0 to 16383");
  add([](auto& r) { r.mutable_address()->set_port(65536); }, false, "Received port 65536 outside the range 0 to 65535");
  add([](auto& r) { r.mutable_address()->set_port(-1); }, false, "Received port -1 outside the range 0 to 65535");
  for (const auto& c : cases) {
    auto got = route_from_request(&c.route, nullptr);
    ASSERT_FALSE(got) << c.text;
    // Stays null when the error is of the other kind, so the check below catches a wrong category
    // before the text is compared.
    const std::string* text = nullptr;
    if (c.internal) {
      if (auto* e = std::get_if<HandlerError::Internal>(&got.error().v)) text = &e->text;
    } else if (auto* e = std::get_if<HandlerError::User>(&got.error().v)) {
      text = &e->text;
    }
    ASSERT_NE(text, nullptr) << c.text;
    EXPECT_EQ(*text, c.text);
  }
}

}  // namespace
}  // namespace pelgo
