// Parse speed (bytes per second) of guide-like documents from 10 KB to 50 MB
// for this library, pugixml and libxml2 in the same run, of the same
// document stored as GBK, and of a guide file of 600 steps; the bytes each
// parse allocates per input byte; and the speed of writing a document as
// text and of its binary form.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <malloc.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "platform/TextConv.h"

#include "guide/xml/KqmsXML.h"

namespace {

// The heap bytes in use (the C library's count).
size_t HeapInUse() { return mallinfo2().uordblks; }

using namespace guidexml;

// A guide-like document of about `bytes` bytes: forms with steps, attributes
// and Chinese message texts, stored as UTF-8.
std::string GuideDocument(size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide Version=\"2\" Name=\"桌面引导\">\n";
  for (int form = 0; out.size() < bytes; ++form) {
    out += "  <Form Name=\"Form" + std::to_string(form) + "\" Caption=\"申报表单\" Visible=\"1\">\n";
    for (int step = 0; step < 8; ++step) {
      out += "    <Step Index=\"" + std::to_string(step) + "\" Target=\"Desktop\\Icon" + std::to_string(step) +
             "\" Left=\"120\" Top=\"48\" Width=\"320\" Height=\"96\">\n"
             "      <Message>点击这里打开申报系统 &amp; 查看提示 (step " + std::to_string(step) + ")</Message>\n"
             "      <!-- pointer follows the icon -->\n"
             "      <Button Kind=\"next\" Text=\"下一步\"/>\n"
             "    </Step>\n";
    }
    out += "  </Form>\n";
  }
  return out + "</Guide>\n";
}

const std::string& Document(size_t bytes) {
  static std::map<size_t, std::string> cache;
  auto& doc = cache[bytes];
  if (doc.empty()) doc = GuideDocument(bytes);
  return doc;
}

// The same document stored as GBK, declared so.
const std::string& GbkDocument(size_t bytes) {
  static std::map<size_t, std::string> cache;
  auto& doc = cache[bytes];
  if (doc.empty()) {
    std::string utf8 = GuideDocument(bytes);
    utf8.replace(utf8.find("UTF-8"), 5, "GBK");
    doc = platform::ConvertCodePage(utf8, "UTF-8", "GBK");
  }
  return doc;
}

// A guide file as the overlay reads it: forms and 600 steps with their
// faces, buttons and texts.
const std::string& GuideFile600() {
  static const std::string doc = [] {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Guide ID=\"Bench\" STIME=\"20200101\" ETIME=\"20991231\">\n"
        " <Forms>\n  <Form ID=\"Main\">\n"
        "   <MaskLayer Image=\"Guide\\Image\\maskBackground.png\" AlphaBlend=\"150\"/>\n"
        "   <MessageBox Image=\"Guide\\Image\\MessageBox.png\" Width=\"380\" Height=\"200\" Margins=\"0,0,0,-30\">\n"
        "    <Title FontName=\"宋体\" FontSize=\"14\" FontColor=\"$8B0000\"/>\n"
        "   </MessageBox>\n"
        "   <Buttons FontName=\"宋体\" FontSize=\"10\" FontColor=\"$FFFFFF\">\n"
        "    <Next Action=\"ACNext\" Caption=\"下一步\" Image=\"Guide\\Image\\button.png\" Container=\"RCMsgBox\" "
        "VerAlign=\"VABottom\" HorAlign=\"HARight\" x=\"-14\" y=\"-10\" Width=\"90\" Height=\"28\"/>\n"
        "   </Buttons>\n  </Form>\n </Forms>\n <GuideSteps>\n";
    for (int i = 0; i < 600; ++i) {
      const std::string id = std::to_string(i);
      out += "  <Step ID=\"s" + id + "\" FormID=\"Main\" FindPath=\"Form1,Panel" + id +
             ",Button1\" LightArea=\"5,5,80,24\" VerAlign=\"VABottom\" HorAlign=\"HAMid\" ShowFlag=\"1\">\n"
             "   <Content Title=\"第" + id + "步\" URL=\"https://example.invalid/help?step=" + id +
             "&amp;from=guide\">请在这里填写申报信息，然后点击&quot;下一步&quot;继续。</Content>\n"
             "   <HighLight ExtendRect=\"-6,-6,6,6\"/>\n  </Step>\n";
    }
    return out + " </GuideSteps>\n</Guide>\n";
  }();
  return doc;
}

// The document a benchmark argument names: 0 the 600-step guide file, a
// negative size the GBK document of that size, else the UTF-8 one.
const std::string& Input(int64_t arg) {
  if (arg == 0) return GuideFile600();
  if (arg < 0) return GbkDocument(static_cast<size_t>(-arg));
  return Document(static_cast<size_t>(arg));
}

// The memory figure beside the speed: the heap a parsed document holds per
// input byte, while it is alive.
// Objects this library takes from its cache of freed ones were in use for
// the C library already: they count as held too.
template <typename Parse>
void HeldPerByte(benchmark::State& state, const std::string& text, Parse parse) {
  const size_t before = HeapInUse() - XmlObjectCacheBytes();
  auto doc = parse();
  const size_t after = HeapInUse() - XmlObjectCacheBytes();
  benchmark::DoNotOptimize(&doc);
  state.counters["held_per_byte"] =
      static_cast<double>(after > before ? after - before : 0) / static_cast<double>(text.size());
}

void InputArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {10 << 10, 1 << 20}) b->Arg(size);
  b->Arg(-(1 << 20));  // GBK
  b->Arg(0);           // the 600-step guide file
  b->Unit(benchmark::kMillisecond);
}

// The 10 MB and 50 MB documents: a pass takes so long for the slower
// parsers that Google Benchmark would give them a single pass on fresh
// memory and the fastest one many on memory its earlier passes freed, and a
// few passes of which the first pays for fresh pages vary several times from
// run to run. Every parser alike gets untimed passes first (the document and
// the memory its parse takes are touched, and the allocator keeps what they
// freed), then the same fixed count of timed passes.
constexpr int64_t kLargeDocument = 10 << 20;
constexpr int kWarmUpPasses = 2;
void TenMegabyteArgs(benchmark::internal::Benchmark* b) {
  b->Arg(10 << 20)->Iterations(10)->Unit(benchmark::kMillisecond);
}
void FiftyMegabyteArgs(benchmark::internal::Benchmark* b) {
  b->Arg(50 << 20)->Iterations(6)->Unit(benchmark::kMillisecond);
}

// Runs the untimed passes of a large case.
template <typename Pass>
void WarmUp(const benchmark::State& state, Pass pass) {
  if (state.range(0) < kLargeDocument) return;
  for (int i = 0; i < kWarmUpPasses; ++i) pass();
}


void BM_Parse_GuideXml(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  const auto pass = [&] {
    IXmlDocument doc = LoadXmlDocumentFromText(text);
    benchmark::DoNotOptimize(doc.get());
  };
  WarmUp(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  HeldPerByte(state, text, [&] { return LoadXmlDocumentFromText(text); });
}
BENCHMARK(BM_Parse_GuideXml)->Apply(InputArgs);
BENCHMARK(BM_Parse_GuideXml)->Apply(TenMegabyteArgs);
BENCHMARK(BM_Parse_GuideXml)->Apply(FiftyMegabyteArgs);

// pugixml reads no GBK: it parses the GBK document after converting it to
// UTF-8, and the conversion is timed with it.
void BM_Parse_Pugixml(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  const auto pass = [&] {
    pugi::xml_document doc;
    if (state.range(0) < 0) {
      const std::string utf8 = platform::ConvertCodePage(text, "GBK", "UTF-8");
      benchmark::DoNotOptimize(doc.load_buffer(utf8.data(), utf8.size(),
                                               pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                                   pugi::parse_pi | pugi::parse_declaration | pugi::parse_trim_pcdata,
                                               pugi::encoding_utf8));
    } else {
      benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size(),
                                               pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                                   pugi::parse_pi | pugi::parse_declaration | pugi::parse_trim_pcdata,
                                               pugi::encoding_utf8));
    }
  };
  WarmUp(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  HeldPerByte(state, text, [&] {
    auto doc = std::make_unique<pugi::xml_document>();
    const std::string utf8 = state.range(0) < 0 ? platform::ConvertCodePage(text, "GBK", "UTF-8") : text;
    doc->load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    return doc;
  });
}
BENCHMARK(BM_Parse_Pugixml)->Apply(InputArgs);
BENCHMARK(BM_Parse_Pugixml)->Apply(TenMegabyteArgs);
BENCHMARK(BM_Parse_Pugixml)->Apply(FiftyMegabyteArgs);

void BM_Parse_Libxml2(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  const auto pass = [&] {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOBLANKS);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  };
  WarmUp(state, pass);
  for (auto _ : state) pass();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  HeldPerByte(state, text, [&] {
    return std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)>(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                      XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOBLANKS),
        xmlFreeDoc);
  });
}
BENCHMARK(BM_Parse_Libxml2)->Apply(InputArgs);
BENCHMARK(BM_Parse_Libxml2)->Apply(TenMegabyteArgs);
BENCHMARK(BM_Parse_Libxml2)->Apply(FiftyMegabyteArgs);

void BM_Save_GuideXml(benchmark::State& state) {
  IXmlDocument doc = LoadXmlDocumentFromText(Document(static_cast<size_t>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = doc->SaveXml();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Save_GuideXml)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_BinaryRoundTrip_GuideXml(benchmark::State& state) {
  IXmlDocument doc = LoadXmlDocumentFromText(Document(static_cast<size_t>(state.range(0))));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string bin = doc->BinaryXml();
    IXmlDocument back = LoadXmlDocumentFromText(bin);
    bytes = bin.size();
    benchmark::DoNotOptimize(back.get());
  }
  state.counters["binary_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BinaryRoundTrip_GuideXml)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
