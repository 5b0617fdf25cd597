// Throughput of the file digests (both the small-file road and the pieced,
// progress-reporting road of large files), Base64 and DES.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "BenchScratch.h"
#include "base/codecs/Base64.h"
#include "base/codecs/Des.h"
#include "base/codecs/MD5.h"
#include "base/codecs/SHA1.h"
#include "base/codecs/uTBase64.h"

namespace {
namespace fs = std::filesystem;

// Measures the throughput of file digests, two Base64 codecs and DES encryption. The fixed seed
// makes the input bytes the same in every run, so results can be compared. The digests read their
// bytes from a file that exists for the length of one benchmark call, while the other benchmarks
// work in memory. Input is prepared ahead of each timed loop, and the byte total set after the
// loop becomes the reported rate.
std::string RandomBytes(std::size_t size) {
  std::mt19937 engine(42);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(engine() & 0xFF);
  return bytes;
}

// A data file that lives as long as the program, in the program's scratch
// folder (removed at exit also when the run is stopped).
class DataFile {
 public:
  // The size is part of the file name, so two objects of equal size alive together would share one
  // file, and the first to be destroyed would remove it for both.
  explicit DataFile(std::uint64_t size)
      : path_(benchsupport::ProgramScratch("codecs-bench") / ("data_" + std::to_string(size))) {
    std::ofstream out(path_, std::ios::binary);
    const std::string block = RandomBytes(1 << 20);
    // Repeats the same 1 MiB block and cuts the last write to what is left: a size of 2.5 MiB is
    // written as 1, 1 and 0.5 MiB.
    for (std::uint64_t written = 0; written < size; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
  }
  ~DataFile() {
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would hold the same path, and its destructor would delete the file under the other
  // object.
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The digest function is a template argument, so one body serves both algorithms under the same
// conditions.
template <codecs::FileDigestResult (*Digest)(const fs::path&, std::string&, const codecs::DigestProgress&)>
void BM_FileDigest(benchmark::State& state) {
  // The argument is in MiB: 64 becomes 67,108,864 bytes.
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  const DataFile file(size);
  std::uint64_t pieces = 0;
  // Only counts its calls and leaves the bool it is given unchanged.
  const codecs::DigestProgress progress = [&](bool&, std::uint64_t, std::uint64_t) { ++pieces; };
  for (auto _ : state) {
    std::string digest;
    if (Digest(file.path(), digest, progress) != codecs::FileDigestResult::Ok) state.SkipWithError("digest failed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  // The total is divided by the iterations, so 30 calls over 10 iterations are shown as 3.
  state.counters["pieces"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kAvgIterations);
}
// 64 MiB: the small-file road; 516 MiB: above the limit, pieces with progress.
BENCHMARK(BM_FileDigest<codecs::Sha1OfFile>)->Name("Sha1OfFile")->Arg(64)->Arg(516)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileDigest<codecs::Md5OfFile>)->Name("Md5OfFile")->Arg(64)->Arg(516)->Unit(benchmark::kMillisecond);

void BM_TBase64Encode(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  const codecs::TBase64 codec;
  // Declared outside the loop, so one output string serves all iterations, whereas the stream
  // variants below return a new string from each call.
  std::string text;
  for (auto _ : state) {
    codec.EncodeData(bytes, text);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_TBase64Encode)->Arg(1 << 20);

void BM_TBase64Decode(benchmark::State& state) {
  const codecs::TBase64 codec;
  std::string text;
  codec.EncodeData(RandomBytes(static_cast<std::size_t>(state.range(0))), text);
  std::string bytes;
  for (auto _ : state) {
    codec.DecodeData(text, bytes);
    benchmark::DoNotOptimize(bytes);
  }
  // The rate counts the encoded characters read, not the decoded bytes, so it is not directly
  // comparable with the encoding rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TBase64Decode)->Arg(1 << 20);

void BM_Base64StreamEncode(benchmark::State& state) {
  const std::string bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(codecs::Base64EncodeText(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64StreamEncode)->Arg(1 << 20);

void BM_Base64StreamDecode(benchmark::State& state) {
  const std::string text = codecs::Base64EncodeText(RandomBytes(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(codecs::Base64DecodeText(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64StreamDecode)->Arg(1 << 20);

void BM_DesEncryptText(benchmark::State& state) {
  const std::string plain = RandomBytes(static_cast<std::size_t>(state.range(0)));
  // The key is passed on each call, so any work the function does on it is part of the measured
  // time.
  for (auto _ : state) benchmark::DoNotOptimize(codecs::DesEncryptText(plain, "urlkey"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}
// With 256 bytes the fixed cost of a call weighs more; with 64 KiB the cost per byte dominates.
BENCHMARK(BM_DesEncryptText)->Arg(256)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
