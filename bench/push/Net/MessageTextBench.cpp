// Reading and writing stored message texts: what every fetch (write) and
// every page of the reading exports (read) pays per message.
#include <benchmark/benchmark.h>

#include "push/Core/VLMessage.h"

namespace {

// contentSize counts only the x characters. The line break, Chinese text and quotes add 16 bytes,
// so 200 gives a content of 216 bytes, and they make escaping and multi-byte text part of the
// work. The msgId does not fit in 32 bits.
std::string SampleMessage(size_t contentSize) {
  push::Json message = {
      {"msgId", 4294967297LL},
      {"bizType", "xms.notice"},
      {"contentType", "1"},
      {"content", std::string(contentSize, 'x') + "\n中文 \"quoted\""},
      {"top", "true"},
      {"sendTime", "2026-12-01 10:00:00"},
      {"fileList", push::Json::array({{{"filePath", "docs/2020/a.pdf"}, {"MD5", std::string(32, 'a')}}})},
      {"digest", {{"type", "1"}, {"image", "http://files/p.png"}, {"imageFormat", ".png"}}}};
  return push::WriteJson(message);
}

void BM_ReadStoredText(benchmark::State& state) {
  const std::string text = SampleMessage(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(push::TVLMessage::FromText(text));
  // Counts the whole JSON text, not just the content, so the fixed fields weigh more at 200 than
  // at 20000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadStoredText)->Arg(200)->Arg(20000);

void BM_WriteStoredText(benchmark::State& state) {
  // Parsed once outside the loop, so only AsJson is timed.
  const auto message = push::TVLMessage::FromText(SampleMessage(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(message->AsJson());
}
BENCHMARK(BM_WriteStoredText)->Arg(200)->Arg(20000);

}  // namespace

BENCHMARK_MAIN();
