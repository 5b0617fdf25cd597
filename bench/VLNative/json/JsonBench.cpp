// The plug-in's JSON model beside nlohmann-json on documents of 1 KB to 10 MB:
// lazy reading (only the outer level cut) beside nlohmann's parse keeping
// only the outer level (both read every byte, build one level), a full read
// of every member (both sides read every value as its own type),
// writing an unread document (raw pass-through), strict writing of a fully
// read one, and one look-up deep inside a fresh document (the model's lazy
// cut beside nlohmann's full parse: named so, as they differ); a full read of
// 10 MB into fresh memory for both; and the heap a page array of small
// objects costs once read element by element.
// The model reads UTF-16 (as page arguments arrive); nlohmann reads UTF-8.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "VLNative/json/GJsonIntf.h"

namespace {

using namespace vljson;

// A typical answer: a list of records with texts, numbers, flags and a nested part.
std::string Document(std::size_t bytes) {
  std::string text = "{\"code\":0,\"message\":\"ok\",\"items\":[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ',';
    text += "{\"id\":" + std::to_string(i) + ",\"name\":\"record \\u4e2d " + std::to_string(i) +
            "\",\"price\":" + std::to_string(i % 1000) + ".25,\"active\":" + (i % 2 ? "true" : "false") +
            ",\"tags\":[\"a\",\"b\",\"c\"],\"detail\":{\"path\":\"C:\\\\Vorelta\\\\x\",\"size\":" +
            std::to_string(i * 37) + "}}";
  }
  return text + "]}";
}

void ReadAll(const IJsonValuePtr& value) {
  switch (value->ValueType()) {
    case jvObject: {
      const IJsonObjectPtr object = value->AsObject();
      for (int i = 0; i < object->GetCount(); ++i) ReadAll(object->GetValueAt(i));
      break;
    }
    case jvArray: {
      const IJsonArrayPtr array = value->AsArray();
      for (int i = 0; i < array->GetCount(); ++i) ReadAll(array->GetItem(i));
      break;
    }
    case jvInteger: benchmark::DoNotOptimize(value->AsInteger()); break;
    case jvFloat: benchmark::DoNotOptimize(value->AsFloat()); break;
    case jvBoolean: benchmark::DoNotOptimize(value->AsBoolean()); break;
    case jvNull: break;
    default: benchmark::DoNotOptimize(value->AsString());
  }
}

// The same walk over nlohmann's tree: every value read as its own type.
void ReadAll(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      for (const auto& member : value.items()) ReadAll(member.value());
      break;
    case nlohmann::json::value_t::array:
      for (const auto& item : value) ReadAll(item);
      break;
    case nlohmann::json::value_t::string: benchmark::DoNotOptimize(value.get<std::string>()); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: benchmark::DoNotOptimize(value.get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_float: benchmark::DoNotOptimize(value.get<double>()); break;
    case nlohmann::json::value_t::boolean: benchmark::DoNotOptimize(value.get<bool>()); break;
    default: break;
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(100 << 10)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
}

void BM_ModelParseLazy(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ParseJsonObject(text)->GetCount());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size() * 2));
}
BENCHMARK(BM_ModelParseLazy)->Apply(Sizes);

// The heap held (small blocks and mapped large ones) by the allocator.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The full read also reports the heap the read document holds per byte of
// input (UTF-16 for the model, UTF-8 for nlohmann).
void BM_ModelParseFull(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0))));
  double perInputByte = 0;
  bool measured = false;  // on the first pass only: reading the heap's figures takes time
  for (auto _ : state) {
    const std::size_t before = measured ? 0 : HeapInUse();
    const IJsonValuePtr value = ParseJson(text);
    ReadAll(value);
    if (!measured) perInputByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(text.size() * 2);
    measured = true;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size() * 2));
  state.counters["heap_per_input_byte"] = perInputByte;
}
// At 10 MB a pass takes so long that Google Benchmark would give the two
// sides of the pair different numbers of passes, some on fresh memory and
// some on memory the pass before freed. A fixed count gives both the same
// mix; the fresh-memory pair below measures first passes alone.
void FullReadSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);
}
constexpr int kLargeFullReadPasses = 3;
BENCHMARK(BM_ModelParseFull)->Apply(FullReadSizes);
BENCHMARK(BM_ModelParseFull)->Arg(10 << 20)->Iterations(kLargeFullReadPasses)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = Document(static_cast<std::size_t>(state.range(0)));
  double perInputByte = 0;
  bool measured = false;
  for (auto _ : state) {
    const std::size_t before = measured ? 0 : HeapInUse();
    const nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value.size());
    if (!measured) perInputByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(text.size());
    measured = true;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["heap_per_input_byte"] = perInputByte;
}
BENCHMARK(BM_NlohmannParse)->Apply(Sizes);

// nlohmann's side of the lazy read: the whole text is read and checked, and
// only the outer level is kept (members deeper down are dropped as they end),
// so both sides read every byte and build one level.
void BM_NlohmannParseOuterLevel(benchmark::State& state) {
  const std::string text = Document(static_cast<std::size_t>(state.range(0)));
  const nlohmann::json::parser_callback_t outerOnly = [](int depth, nlohmann::json::parse_event_t,
                                                         nlohmann::json&) { return depth <= 1; };
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text, outerOnly).size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseOuterLevel)->Apply(Sizes);

// nlohmann's side of the full read: its parse, then the same walk reading
// every value as its own type.
void BM_NlohmannParseRead(benchmark::State& state) {
  const std::string text = Document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const nlohmann::json value = nlohmann::json::parse(text);
    ReadAll(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseRead)->Apply(FullReadSizes);
BENCHMARK(BM_NlohmannParseRead)->Arg(10 << 20)->Iterations(kLargeFullReadPasses)->Unit(benchmark::kMicrosecond);

// The same reads with the allocator's free memory handed back to the system
// before each pass (untimed), so that every pass of either parser pays for
// the fresh memory it touches, as a process's first large read does.
// Otherwise a benchmark's first pass pays it and later ones reuse what the
// pass before freed, and the figures depend on how many passes it gets.
void BM_ModelParseFullFresh(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    const IJsonValuePtr value = ParseJson(text);
    ReadAll(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size() * 2));
}
BENCHMARK(BM_ModelParseFullFresh)->Arg(10 << 20)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseFresh(benchmark::State& state) {
  const std::string text = Document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    state.ResumeTiming();
    const nlohmann::json value = nlohmann::json::parse(text);
    ReadAll(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParseFresh)->Arg(10 << 20)->Iterations(4)->Unit(benchmark::kMillisecond);

void BM_ModelWriteUnread(benchmark::State& state) {
  const IJsonObjectPtr object = ParseJsonObject(Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0)))));
  object->GetCount();  // the outer level read, every record still raw
  for (auto _ : state) benchmark::DoNotOptimize(object->ToJson());
}
BENCHMARK(BM_ModelWriteUnread)->Apply(Sizes);

void BM_ModelWriteStrict(benchmark::State& state) {
  const IJsonValuePtr value = ParseJson(Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0)))));
  ReadAll(value);
  for (auto _ : state) benchmark::DoNotOptimize(value->ToStrictJson());
}
BENCHMARK(BM_ModelWriteStrict)->Apply(Sizes);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json value = nlohmann::json::parse(Document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_NlohmannDump)->Apply(Sizes);

void BM_ModelLazyLookup(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(Document(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    const IJsonArrayPtr items = ParseJsonObject(text)->GetArray(u"items");
    benchmark::DoNotOptimize(items->GetObject(items->GetCount() - 1)->GetPath(u"detail.size")->AsInteger());
  }
}
BENCHMARK(BM_ModelLazyLookup)->Apply(Sizes);

// A look-up through nlohmann needs its full parse first: this pair shows what
// the lazy cut saves against it, not two ways of doing the same reading.
void BM_NlohmannFullParseLookup(benchmark::State& state) {
  const std::string text = Document(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const nlohmann::json value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value["items"].back()["detail"]["size"].get<std::int64_t>());
  }
}
BENCHMARK(BM_NlohmannFullParseLookup)->Apply(Sizes);

// A page array of 50,000 small objects, read element by element with one
// look-up by name in each: the bytes the heap holds for the read document,
// per byte of input (UTF-16 for the model, UTF-8 for nlohmann).
std::string SmallObjects() {
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) text += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"ok\":true}";
  return text + "]";
}

void BM_ModelSmallObjectsByElement(benchmark::State& state) {
  const std::u16string text = Utf8ToUtf16(SmallObjects());
  double perInputByte = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    const IJsonArrayPtr array = ParseJsonArray(text);
    std::int64_t sum = 0;
    for (int i = 0; i < array->GetCount(); ++i) sum += array->GetObject(i)->GetInteger(u"id");
    benchmark::DoNotOptimize(sum);
    perInputByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(text.size() * 2);
  }
  state.counters["heap_per_input_byte"] = perInputByte;
}
BENCHMARK(BM_ModelSmallObjectsByElement)->Unit(benchmark::kMillisecond);

void BM_NlohmannSmallObjectsByElement(benchmark::State& state) {
  const std::string text = SmallObjects();
  double perInputByte = 0;
  for (auto _ : state) {
    const std::size_t before = HeapInUse();
    const nlohmann::json array = nlohmann::json::parse(text);
    std::int64_t sum = 0;
    for (const auto& item : array) sum += item["id"].get<std::int64_t>();
    benchmark::DoNotOptimize(sum);
    perInputByte = static_cast<double>(HeapInUse() - before) / static_cast<double>(text.size());
  }
  state.counters["heap_per_input_byte"] = perInputByte;
}
BENCHMARK(BM_NlohmannSmallObjectsByElement)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
