/*
 * Checks how length-prefixed protobuf messages are cut out of a byte stream. The first tests cover
 * the varint prefix alone, and the rest push framed messages through a RotatingBuffer in pieces of
 * various sizes. Bytes go in by asking the buffer for room, copying into it and committing the
 * count, after which cut_messages returns every message that is complete. An unfinished frame
 * stays in the buffer until later bytes complete it, while a message that cannot be decoded costs
 * the whole read.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "command_request.pb.h"
#include "connection_request.pb.h"
#include "rotating_buffer.hpp"

namespace pelgo {
namespace {

using command_request::CommandRequest;

// Taking ints lets the tests write byte values above 127 without a narrowing error, and push_back
// keeps zero bytes.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

TEST(LengthPrefix, DecodeTable) {
  struct Case {
    std::string in;
    std::optional<uint32_t> length;
    size_t size;
  };
  // Each byte adds seven bits, lowest first, so 0x80 0x01 is 0 + (1 << 7) = 128. Four 0xFF bytes
  // and 0x0F give 4294967295, and 0x10 in the last place goes past 32 bits. Zero padding is
  // accepted up to ten bytes but not at eleven. An unfinished prefix and one that is too large
  // both give no value.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {bytes({0x00}), 0, 1},
      {bytes({0x7F}), 127, 1},
      {bytes({0x80, 0x01}), 128, 2},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), 4294967295u, 5},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), std::nullopt, 0},
      {bytes({0x80}), std::nullopt, 0},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), std::nullopt, 0},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0, 10},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), std::nullopt, 0},  // 2^63
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), std::nullopt, 0},
      {bytes({0x85, 0x00}), 5, 2},        // over-long but fits
      {bytes({0x05, 0xFF, 0xFF}), 5, 1},  // reads nothing past the prefix
  };
  for (const auto& c : cases) {
    auto got = decode_length_prefix(c.in);
    SCOPED_TRACE(::testing::PrintToString(c.in));
    // Presence is compared first, so both sides can be dereferenced below. In the rows without a
    // length the size column is not looked at.
    ASSERT_EQ(got.has_value(), c.length.has_value());
    if (got) {
      EXPECT_EQ(got->length, *c.length);
      EXPECT_EQ(got->size, c.size);
    }
  }
}

TEST(LengthPrefix, EncodeIsShortestAndRoundTrips) {
  // The values sit on both sides of the points where the prefix grows by a byte, at multiples of
  // seven bits: 127 and 128, 16383 and 16384, 268435455 and 268435456.
  const std::pair<uint32_t, size_t> cases[] = {{0, 1},         {127, 1},       {128, 2},
                                               {16383, 2},     {16384, 3},     {2097152, 4},
                                               {268435455, 4}, {268435456, 5}, {4294967295u, 5}};
  for (auto [v, n] : cases) {
    // The string starts with one byte already in it, because the encoder has to append. That is
    // why n + 1 is expected and why decoding starts at offset 1.
    std::string out = "x";
    encode_length_prefix(v, out);
    ASSERT_EQ(out.size(), n + 1) << v;
    auto back = decode_length_prefix(std::string_view(out).substr(1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->length, v);
    EXPECT_EQ(back->size, n);
  }
}

std::string frame(const google::protobuf::Message& m) {
  std::string body = m.SerializeAsString();
  std::string out;
  encode_length_prefix(static_cast<uint32_t>(body.size()), out);
  return out + body;
}

// Plays the part of the socket reads. The room offered may be smaller than the data, so it copies
// what fits, commits it and asks again, since the room changes with each commit.
void feed(RotatingBuffer& buf, std::string_view data) {
  while (!data.empty()) {
    auto room = buf.current_buffer();
    // Without room n would be 0 and the loop would never end.
    ASSERT_FALSE(room.empty());
    size_t n = std::min(room.size(), data.size());
    std::copy_n(data.data(), n, room.data());
    buf.commit(n);
    data.remove_prefix(n);
  }
}

CommandRequest request(uint32_t index, std::vector<std::string> args) {
  CommandRequest r;
  r.set_callback_index(index);
  auto* cmd = r.mutable_single_command();
  cmd->set_request_type(1);
  // The argument list is created only when there is an argument to add, so a request without
  // arguments leaves the field unset.
  for (auto& a : args) cmd->mutable_argument_list()->add_arguments(a);
  return r;
}

TEST(RotatingBuffer, KeepsIncompleteTailForNextRead) {
  // The value of 300 bytes pushes the body past 127 bytes, so this frame has a two-byte prefix,
  // unlike the short ones before it.
  std::string third = frame(request(3, {"SET", "k", std::string(300, 'v')}));
  std::string stream = frame(request(1, {"GET", "a"})) + frame(request(2, {"GET", "b"}));
  RotatingBuffer buf;
  feed(buf, stream + third.substr(0, third.size() / 2));
  auto batch = buf.cut_messages<CommandRequest>();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].callback_index(), 1u);
  EXPECT_EQ((*batch)[1].single_command().argument_list().arguments(1), "b");
  // What stays behind is the unfinished frame from its first prefix byte on. The prefix is not
  // consumed before its body is there.
  EXPECT_EQ(buf.filled(), third.substr(0, third.size() / 2));

  feed(buf, third.substr(third.size() / 2));
  batch = buf.cut_messages<CommandRequest>();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].single_command().argument_list().arguments(2), std::string(300, 'v'));
  EXPECT_TRUE(buf.filled().empty());
}

TEST(RotatingBuffer, PrefixWithoutWholeBodyKeepsEveryByte) {
  std::string m = frame(request(9, {"PING"}));
  RotatingBuffer buf;
  // Three bytes are the whole one-byte prefix and the start of the body. The length is already
  // known, but nothing may be taken off, or the next read would start in the middle of a message.
  feed(buf, m.substr(0, 3));
  auto batch = buf.cut_messages<CommandRequest>();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  EXPECT_EQ(buf.filled(), m.substr(0, 3));
}

TEST(RotatingBuffer, EmptyMessageHasDefaults) {
  RotatingBuffer buf;
  // A length of 0 is a complete message with no field set. It must come out at once and not be
  // mistaken for a frame still waiting for its body.
  feed(buf, bytes({0x00}));
  auto batch = buf.cut_messages<connection_request::ConnectionRequest>();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].addresses_size(), 0);
  EXPECT_FALSE((*batch)[0].cluster_mode_enabled());
}

TEST(RotatingBuffer, DecodeErrorDropsTheWholeRead) {
  // A good message, then one whose request_type is the 5-byte varint of 2^31.
  std::string bad_body = bytes({0x08, 0x07, 0x12, 0x06, 0x08, 0x80, 0x80, 0x80, 0x80, 0x08});
  // The body is 10 bytes, so a single byte serves as its prefix. Only the value of request_type is
  // at fault, as the last five bytes give 8 << 28 = 2147483648, one more than an int32 can hold.
  std::string bad = bytes({static_cast<int>(bad_body.size())}) + bad_body;
  RotatingBuffer buf;
  feed(buf, frame(request(1, {"GET", "a"})) + bad + frame(request(2, {"GET", "b"})));
  auto batch = buf.cut_messages<CommandRequest>();
  // The good message in front is not handed out either, and the one behind is dropped with the
  // rest, so the caller gets an error and an empty buffer.
  ASSERT_FALSE(batch);
  EXPECT_FALSE(batch.error().message.empty());
  EXPECT_TRUE(buf.filled().empty());
}

std::vector<CommandRequest> random_requests(size_t n, uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so a failure can be repeated.
  // Requests get 0 to 4 arguments of 0 to 199 arbitrary bytes, which may look like prefixes
  // themselves.
  std::mt19937 rng(seed);
  std::vector<CommandRequest> out;
  for (size_t i = 0; i < n; ++i) {
    std::vector<std::string> args;
    size_t argc = rng() % 5;
    for (size_t a = 0; a < argc; ++a) {
      std::string s(rng() % 200, '\0');
      for (auto& ch : s) ch = static_cast<char>(rng());
      args.push_back(std::move(s));
    }
    out.push_back(request(static_cast<uint32_t>(i + 1), std::move(args)));
  }
  return out;
}

void expect_same(const std::vector<CommandRequest>& want, const std::vector<CommandRequest>& got) {
  // The sizes have to match before the loop, which indexes both vectors by the length of the
  // first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i].SerializeAsString(), want[i].SerializeAsString()) << i;
}

TEST(RotatingBuffer, ByteAtATimeStreamComesOutWholeAndInOrder) {
  auto want = random_requests(500, 7);
  std::string stream;
  for (const auto& r : want) stream += frame(r);
  RotatingBuffer buf(16);  // small start, so the buffer has to grow too
  std::vector<CommandRequest> got;
  for (char c : stream) {
    // The view refers to the loop variable, which is enough because feed copies the byte before
    // the round ends.
    feed(buf, std::string_view(&c, 1));
    auto batch = buf.cut_messages<CommandRequest>();
    ASSERT_TRUE(batch);
    for (auto& m : *batch) got.push_back(std::move(m));
  }
  expect_same(want, got);
  EXPECT_TRUE(buf.filled().empty());
}

TEST(RotatingBuffer, SplitAtEveryBoundary) {
  auto want = random_requests(6, 11);
  std::string stream;
  for (const auto& r : want) stream += frame(r);
  // The first and last cuts leave one part empty. Nothing is fed for it, and cut_messages must
  // then return an empty batch and not an error.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    RotatingBuffer buf;
    std::vector<CommandRequest> got;
    for (auto part : {std::string_view(stream).substr(0, cut), std::string_view(stream).substr(cut)}) {
      feed(buf, part);
      auto batch = buf.cut_messages<CommandRequest>();
      ASSERT_TRUE(batch);
      for (auto& m : *batch) got.push_back(std::move(m));
    }
    expect_same(want, got);
  }
}

TEST(RotatingBuffer, LargeMessageIsCutWhenItsLastByteArrives) {
  auto big = request(42, {"SET", "key", std::string(200 * 1024, 'z')});
  std::string m = frame(big);
  RotatingBuffer buf;
  size_t fed = 0;
  // The strict comparison leaves between 1 and 4096 bytes for the final feed. No round in the loop
  // can therefore complete the message, and every batch there has to be empty.
  while (fed + 4096 < m.size()) {
    feed(buf, std::string_view(m).substr(fed, 4096));
    fed += 4096;
    auto batch = buf.cut_messages<CommandRequest>();
    ASSERT_TRUE(batch);
    ASSERT_TRUE(batch->empty()) << fed;
  }
  feed(buf, std::string_view(m).substr(fed));
  auto batch = buf.cut_messages<CommandRequest>();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].SerializeAsString(), big.SerializeAsString());
  EXPECT_GE(buf.capacity(), m.size());
}

}  // namespace
}  // namespace pelgo
