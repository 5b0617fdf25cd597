// msg.GetMessage's read path against the client library alone: the shell's
// FetchEx wrapper (UTF-16 texts, the process-wide read lock, the message
// filter on every stored message, the array copied through the callback)
// over a data.db of 10,000 messages, against a direct FetchEx export call
// without filter. The library is the real libVLPNSApi.so in
// <drive>/Vorelta/VLPNS/ of a scratch drive; the ratio is printed at the
// end of the run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "BenchScratch.h"
#include "../RatioReporter.h"
#include "base/BigTableLib/MsgTable.h"
#include "platform/Module.h"
#include "platform/TextConv.h"
#include "push/Common/jsonModel.h"
#include "shell/actions/ConsumerHelper.h"

namespace fs = std::filesystem;
using namespace shell;

namespace {

const std::string kId = "00112233445566778899aabbccddeeff";
constexpr int kMessages = 10000;

// Half notices, half tax-calendar items that expire in the future: the
// filter reads every one and keeps all, so both sides answer alike.
void MakeStore(const fs::path& dir) {
  const fs::path consumer = dir / "data" / kId;
  fs::create_directories(consumer);
  {
    FILE* f = std::fopen((consumer / "Consumer.json").c_str(), "wb");
    const std::string text = R"({"UniRegID":")" + kId + R"(","RegisterType":2})";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  bigtable::TMsgTable table(consumer / "data.db");
  for (int i = 1; i <= kMessages; ++i) {
    const bool xctp = i % 2 == 0;
    push::Json message{{"msgId", i},
                       {"bizType", xctp ? "xctp" : "notice"},
                       {"content", "消息内容 " + std::to_string(i)},
                       {"isDiscard", "false"}};
    if (xctp) message["expireTime"] = "2999-12-31 00:00:00";
    table.Insert();
    table.SetMsgID(i);
    table.SetBizType(message["bizType"].get<std::string>());
    table.SetMessageText(push::WriteJson(message));
    table.Commit();
  }
  table.SaveFile(true);
}

void CountCallback(const char16_t* text, void* data) {
  *static_cast<size_t*>(data) = std::char_traits<char16_t>::length(text);
}

void Shell(benchmark::State& state) {
  TConsumerHelper& helper = TConsumerHelper::GetInstance();
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    std::string array, error;
    int64_t begin = 0, end = 0;
    helper.FetchEx(kId, "", count, array, begin, end, error, &MessageQueryFilter);
    benchmark::DoNotOptimize(array.size());
  }
}

void Direct(benchmark::State& state) {
  static platform::Module module = platform::Module::Load(TConsumerHelper::DefaultLibrary());
  auto* fetch = module.Find<decltype(::FetchEx)>("FetchEx");
  const std::u16string id = platform::Utf8ToUtf16(kId);
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    char16_t buffer[kTextBufferChars] = {};
    char16_t* error = buffer;
    size_t length = 0;
    int64_t begin = 0, end = 0;
    fetch(id.c_str(), u"", count, &CountCallback, &length, &begin, &end, &error, nullptr);
    benchmark::DoNotOptimize(length);
  }
}

BENCHMARK(Shell)->Name("FetchEx/Shell")->Arg(20)->Arg(kMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(Direct)->Name("FetchEx/Direct")->Arg(20)->Arg(kMessages)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = benchsupport::ProgramScratch("shell-actions-bench");
  setenv("VORELTA_DRIVE", (root / "drive").c_str(), 1);
  setenv("VORELTA_RUNTIME_DIR", (root / "run").c_str(), 1);
  const fs::path dir = TConsumerHelper::DefaultLibrary().parent_path();
  fs::create_directories(dir);
  fs::copy_file(VLPNSAPI_LIBRARY, TConsumerHelper::DefaultLibrary());
  MakeStore(dir);
  benchmark::Initialize(&argc, argv);
  shellbench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nratios (real time per call, shell / direct):\n");
  for (const char* arg : {"/20", "/10000"}) {
    const auto x = reporter.times.find(std::string("FetchEx/Shell") + arg);
    const auto y = reporter.times.find(std::string("FetchEx/Direct") + arg);
    if (x != reporter.times.end() && y != reporter.times.end() && y->second > 0) {
      std::printf("FetchEx%-12s %.2f\n", arg, x->second / y->second);
    }
  }
  benchmark::Shutdown();
  TConsumerHelper::ReplaceInstance(nullptr);
  return 0;
}
