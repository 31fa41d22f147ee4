// Reply parsing throughput on a realistic mix of replies, next to hiredis's reader on the
// same RESP2 bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "parser.hpp"

#if PELGO_HAVE_HIREDIS
#include <hiredis.h>
#endif

namespace {

// The length counts bytes of content only: bulk("v7") gives "$2\r\nv7\r\n".
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

struct Mix {
  std::string bytes;
  // Top-level replies only, so an MGET of ten values counts once; the benchmarks check their own
  // count against it.
  int64_t replies = 0;
};

// GET hits and misses, INCR results, MGET of 10, LRANGE of 1000, HGETALL of 10 fields (a map
// in RESP3, a flat array in RESP2), status replies, in proportions of a busy cache.
Mix make_mix(bool resp3) {
  Mix m;
  auto add = [&](const std::string& r, int times) {
    for (int i = 0; i < times; ++i) m.bytes += r;
    m.replies += times;
  };
  add(bulk("user:1234:profile-value"), 40);
  add(bulk(std::string(100, 'v')), 20);
  add("$-1\r\n", 5);
  add(":1234567\r\n", 20);
  add("+OK\r\n", 10);
  std::string mget = "*10\r\n";
  for (int i = 0; i < 10; ++i) mget += bulk("value-" + std::to_string(i));
  add(mget, 10);
  std::string lrange = "*1000\r\n";
  // Odd positions are bulk strings and even ones integers, so the list starts
  // ":0\r\n$6\r\nitem-1\r\n".
  for (int i = 0; i < 1000; ++i) lrange += i % 2 ? bulk("item-" + std::to_string(i)) : ":" + std::to_string(i) + "\r\n";
  add(lrange, 1);
  // A map header counts pairs and an array header counts elements, so the same ten pairs need 10
  // in one and 20 in the other.
  std::string hgetall = resp3 ? "%10\r\n" : "*20\r\n";
  for (int i = 0; i < 10; ++i) hgetall += bulk("field" + std::to_string(i)) + bulk("v" + std::to_string(i * 7));
  add(hgetall, 10);
  return m;
}

const Mix& mix(bool resp3) {
  // Both mixes are built on the first call, which the benchmarks make before their timed loop.
  static const Mix resp2 = make_mix(false), three = make_mix(true);
  return resp3 ? three : resp2;
}

void parse_ours(benchmark::State& state, bool resp3, size_t chunk) {
  const Mix& m = mix(resp3);
  for (auto _ : state) {
    redis::ReplyParserState st;
    std::string buf;
    int64_t n = 0;
    for (size_t at = 0; at < m.bytes.size(); at += chunk) {
      // append stops at the end of the source, so a last piece shorter than chunk needs no
      // clamping.
      buf.append(m.bytes, at, chunk);
      std::string_view in = buf;
      for (;;) {
        auto r = redis::decode_reply(in, st, false);
        if (!r) std::abort();
        // No value and no error means the reply is still incomplete; the next chunk has to arrive
        // first.
        if (!r->has_value()) break;
        benchmark::DoNotOptimize(**r);
        ++n;
      }
      // decode_reply moves the front of `in` past what it took, so the difference in size is the
      // consumed prefix. With 100 bytes buffered and 30 left, 70 go and the rest waits for the
      // next append.
      buf.erase(0, buf.size() - in.size());
    }
    if (n != m.replies) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * m.replies);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes.size()));
}

void BM_Ours_Resp2(benchmark::State& s) { parse_ours(s, false, s.range(0)); }
void BM_Ours_Resp3(benchmark::State& s) { parse_ours(s, true, s.range(0)); }
// The first argument exceeds the whole mix, so everything arrives at once. The second splits its
// roughly 17,000 bytes in two, with the cut inside an HGETALL reply, which exercises resuming a
// partial one.
BENCHMARK(BM_Ours_Resp2)->Arg(1 << 30)->Arg(16384);
BENCHMARK(BM_Ours_Resp3)->Arg(1 << 30)->Arg(16384);

#if PELGO_HAVE_HIREDIS
void BM_Hiredis_Resp2(benchmark::State& state) {
  const Mix& m = mix(false);
  const size_t chunk = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    redisReader* reader = redisReaderCreate();
    reader->maxbuf = 0;  // keep its buffer instead of shrinking it between feeds
    int64_t n = 0;
    for (size_t at = 0; at < m.bytes.size(); at += chunk) {
      // The feed takes a raw pointer and length, so the last piece must be cut to the bytes that
      // remain.
      redisReaderFeed(reader, m.bytes.data() + at, std::min(chunk, m.bytes.size() - at));
      for (;;) {
        void* reply = nullptr;
        if (redisReaderGetReply(reader, &reply) != REDIS_OK) std::abort();
        if (reply == nullptr) break;
        benchmark::DoNotOptimize(reply);
        // The caller owns the reply. Freeing it here puts its release in the timed loop, as
        // happens with our reply when `r` goes out of scope.
        freeReplyObject(reply);
        ++n;
      }
    }
    redisReaderFree(reader);
    if (n != m.replies) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * m.replies);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(m.bytes.size()));
}
BENCHMARK(BM_Hiredis_Resp2)->Arg(1 << 30)->Arg(16384);
#endif

}  // namespace

BENCHMARK_MAIN();
