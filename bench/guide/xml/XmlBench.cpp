// Parse speed (bytes per second) of guide-like documents from 10 KB to 50 MB
// for this library, pugixml and libxml2 in the same run; and the speed of
// writing a document as text and of its binary form.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <map>
#include <pugixml.hpp>
#include <string>

#include "guide/xml/KqmsXML.h"

namespace {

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

void SizeArgs(benchmark::internal::Benchmark* b) {
  for (int64_t size : {10 << 10, 1 << 20, 10 << 20, 50 << 20}) b->Arg(size);
  b->Unit(benchmark::kMillisecond);
}

void BM_Parse_GuideXml(benchmark::State& state) {
  const std::string& text = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    IXmlDocument doc = LoadXmlDocumentFromText(text);
    benchmark::DoNotOptimize(doc.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse_GuideXml)->Apply(SizeArgs);

void BM_Parse_Pugixml(benchmark::State& state) {
  const std::string& text = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    benchmark::DoNotOptimize(doc.load_buffer(text.data(), text.size(),
                                             pugi::parse_cdata | pugi::parse_escapes | pugi::parse_comments |
                                                 pugi::parse_pi | pugi::parse_declaration | pugi::parse_trim_pcdata,
                                             pugi::encoding_utf8));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse_Pugixml)->Apply(SizeArgs);

void BM_Parse_Libxml2(benchmark::State& state) {
  const std::string& text = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "bench.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOBLANKS);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Parse_Libxml2)->Apply(SizeArgs);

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
