// Reply parsing per decoder: one board reply turned into one number, as the read pipeline does
// for every sample, and the trimmed mean over a read's samples.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "board/consensus.h"
#include "core/json.h"
#include "hardware/reply_parse.h"

namespace {

using vm::json::Value;

// Going through unsigned char keeps bytes above 127 positive where char is signed; the character
// '5' becomes the number 53.
Value Bytes(std::string_view text) {
  Value list = Value::array();
  for (unsigned char c : text) list.push_back(static_cast<double>(c));
  return list;
}

struct Input {
  Value reply;
  std::string path;
  Value processing;
};

// The reply is parsed from JSON before the loop, so only the decoding is timed. A reply the
// decoder refuses ends the case with its error instead of timing the failure path.
void Run(benchmark::State& state, const Input& in) {
  // A null `processing` is handed on as a null pointer, meaning no decoder settings; otherwise the
  // pointer stays good because `in` outlives the loop.
  const Value* proc = in.processing.is_null() ? nullptr : &in.processing;
  for (auto _ : state) {
    auto v = vm::hardware::ParseDriverResponse(in.reply, in.path, proc);
    if (!v.ok()) {
      state.SkipWithError(v.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*v);
  }
}

void BM_Direct(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"value":512,"pin":"A0"})"), "", nullptr});
}
void BM_DirectIndexed(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"data":[21.5,60.2]})"), "data[1]", nullptr});
}
void BM_Bytes(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"data":[1,3,4,1,44,0,0]})"), "",
              vm::json::Parse(R"({"type":"bytes","offset":3,"length":2,"signed":true,"divisor":10})")});
}
void BM_BytesWithChecksum(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"data":[1,3,2,1,44,205]})"), "",
              vm::json::Parse(R"({"type":"bytes_with_checksum","offset":3,"length":2,"divisor":10})")});
}
// Only the middle line has all three fields and a newline on both sides; the pieces around it are
// shorter.
void BM_AsciiCsv(benchmark::State& state) {
  Value reply = Value::object();
  reply["data"] = Bytes("5.91,1\n6.02,23.4,1450\n6.0");
  Run(state, {reply, "", vm::json::Parse(R"({"type":"ascii_csv","index":0})")});
}
// The space and the line ending around the number are part of the measured input.
void BM_AsciiFloat(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"str":" 6.52\r\n"})"), "", vm::json::Parse(R"({"type":"ascii_float"})")});
}
void BM_A02yyuwSliding(benchmark::State& state) {
  Run(state, {vm::json::Parse(R"({"ok":1,"data":[161,167,18,255,7,161,167,255]})"), "",
              vm::json::Parse(R"({"type":"a02yyuw_sliding"})")});
}
void BM_AsciiFromBytes(benchmark::State& state) {
  Value reply = Value::object();
  // Two literals, because a hex escape takes in every hex digit after it: joined, "\x011413" would
  // be read as one escape too large for a char.
  reply["data"] = Bytes(
      "\x01"
      "1413.27");
  // Appended separately since a string_view made from a literal ends at the first zero byte. The
  // list then has nine entries: the status, seven characters and this zero.
  reply["data"].push_back(0.0);
  Run(state, {reply, "", vm::json::Parse(R"({"type":"ascii_from_bytes","statusByte":0,"offset":1})")});
}

// The samples are the same on every run but not in order: the first five are 6.00, 6.04, 6.08,
// 6.01 and 6.05.
void BM_ConsensusAverage(benchmark::State& state) {
  std::vector<double> samples;
  for (int i = 0; i < state.range(0); ++i) samples.push_back(6.0 + (i * 37 % 11) / 100.0);
  for (auto _ : state) benchmark::DoNotOptimize(vm::board::ComputeConsensusAverage(samples));
}

BENCHMARK(BM_Direct);
BENCHMARK(BM_DirectIndexed);
BENCHMARK(BM_Bytes);
BENCHMARK(BM_BytesWithChecksum);
BENCHMARK(BM_AsciiCsv);
BENCHMARK(BM_AsciiFloat);
BENCHMARK(BM_A02yyuwSliding);
BENCHMARK(BM_AsciiFromBytes);
// The argument is the number of samples.
BENCHMARK(BM_ConsensusAverage)->Arg(3)->Arg(5)->Arg(10);

}  // namespace
