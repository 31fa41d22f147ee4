// Text handling on the paths replies take: the checks of the parser's lines and of bulk strings,
// lossy decoding of blobs and the quoting of the value text form.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "connection_info.hpp"
#include "resp_grammar.hpp"
#include "types.hpp"

namespace {

// Keys and values as a cache holds them, plus a few texts in other scripts.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 40; ++i) v.push_back("user:" + std::to_string(i * 7919) + ":profile-value");
    v.push_back(std::string(100, 'v'));
    v.push_back("OK");
    v.push_back(
        "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e");
    v.push_back("\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88");
    v.push_back("emoji \xF0\x9F\x98\x80\xF0\x9F\x8E\x89 and a \"quote\"\tand a tab");
    return v;
  }();
  return t;
}

int64_t total_bytes() {
  int64_t n = 0;
  for (const auto& s : texts()) n += static_cast<int64_t>(s.size());
  return n;
}

// `f` on every text, per iteration.
template <class F>
void each_text(benchmark::State& state, F f) {
  for (auto _ : state)
    for (const auto& s : texts()) f(s);
  state.SetBytesProcessed(state.iterations() * total_bytes());
}

void BM_IsValidUtf8(benchmark::State& state) {
  each_text(state, [](const std::string& s) { benchmark::DoNotOptimize(redis::is_valid_utf8(s)); });
}
BENCHMARK(BM_IsValidUtf8);

void BM_LineText(benchmark::State& state) {
  each_text(state, [](const std::string& s) { benchmark::DoNotOptimize(redis::grammar::line_text(s)); });
}
BENCHMARK(BM_LineText);

void BM_BlobText(benchmark::State& state) {
  each_text(state, [](const std::string& s) { benchmark::DoNotOptimize(redis::grammar::blob_text(s)); });
}
BENCHMARK(BM_BlobText);

void BM_Utf8Lossy(benchmark::State& state) {
  each_text(state, [](const std::string& s) { benchmark::DoNotOptimize(redis::utf8_lossy(s)); });
}
BENCHMARK(BM_Utf8Lossy);

void BM_QuoteText(benchmark::State& state) {
  std::string out;
  each_text(state, [&out](const std::string& s) {
    out.clear();
    redis::quote_text(out, s);
    benchmark::DoNotOptimize(out.data());
  });
}
BENCHMARK(BM_QuoteText);

// The text form of an MGET-like reply: every element is checked, then quoted.
void BM_FmtValue(benchmark::State& state) {
  redis::ValueList items;
  for (const auto& s : texts()) items.push_back(redis::RespValue::bulk(s));
  const redis::RespValue reply = redis::RespValue::array(std::move(items));
  std::string out;
  for (auto _ : state) {
    out.clear();
    redis::fmt_value(out, reply);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_FmtValue);

}  // namespace

BENCHMARK_MAIN();
