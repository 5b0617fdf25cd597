// Costs of the shared push-message units: a log line written and one
// filtered out, the AES hex text of a consumer file, the JSON text form,
// and a consumer's full save (encrypt, write, fsync, rename).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "base/aes/AES.h"
#include "push/Common/DebugLogClass.h"
#include "push/Common/jsonModel.h"
#include "push/Core/Consumer.h"

namespace {
namespace fs = std::filesystem;

const push::Json kLogin = {{"AppId", "app1"},      {"Area", "110100"},   {"LastFetchTime", 45322.5},
                           {"EventPlan", 30},      {"RceiverType", "2"}, {"Receivers", R"(["91110000","91120000"])"},
                           {"Timeout", 60},        {"RegisterType", 1},  {"Token", std::string(64, 't')},
                           {"AccountName", "alice"}};

// A scratch folder that lives as long as the benchmark.
class Scratch {
 public:
  Scratch() : path_(fs::temp_directory_path() / ("push_bench_" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_LogLineWritten(benchmark::State& state) {
  Scratch scratch;
  push::TDebug log({scratch.path(), "bench"});
  log.SetDebugLevel(push::kLogDebug);
  for (auto _ : state) log.Info("DoSetConfig start {}", 42);
}
BENCHMARK(BM_LogLineWritten);

// A line above the threshold costs only the level comparison.
void BM_LogLineFilteredOut(benchmark::State& state) {
  Scratch scratch;
  push::TDebug log({scratch.path(), "bench"});
  log.SetDebugLevel(push::kLogInfo);
  for (auto _ : state) log.Trace("request header {} = {}", "token", 42);
}
BENCHMARK(BM_LogLineFilteredOut);

void BM_EncryptToHexText(benchmark::State& state) {
  const std::string text = push::WriteJson(kLogin);
  for (auto _ : state) benchmark::DoNotOptimize(aes::EncryptToHexText(text, "plavingor", true, aes::kKeySize128));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncryptToHexText);

void BM_DecryptHexText(benchmark::State& state) {
  const std::string hex = aes::EncryptToHexText(push::WriteJson(kLogin), "plavingor", true, aes::kKeySize128);
  for (auto _ : state) benchmark::DoNotOptimize(aes::DecryptHexText(hex, "plavingor", true, aes::kKeySize128));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * hex.size()));
}
BENCHMARK(BM_DecryptHexText);

void BM_ConsumerAsJson(benchmark::State& state) {
  auto consumer = push::CreateRecord<push::TLoginConsumer>(kLogin);
  for (auto _ : state) benchmark::DoNotOptimize(consumer->AsJson());
}
BENCHMARK(BM_ConsumerAsJson);

void BM_ConsumerSave(benchmark::State& state) {
  Scratch scratch;
  auto consumer = push::OpenRecord<push::TLoginConsumer>(scratch.path() / "c" / "Consumer.json", true);
  consumer->FromJson(&kLogin);
  for (auto _ : state) consumer->Save(true);
}
BENCHMARK(BM_ConsumerSave);

}  // namespace

BENCHMARK_MAIN();
