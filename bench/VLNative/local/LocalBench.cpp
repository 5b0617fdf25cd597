// The local-machine verbs on large inputs beside the system's tools:
// ExtractZipFile of an archive of 5,000 files against `bsdtar -xf`, and
// GetDirInfos and CopyDir over 100,000 files against `du -s` and `cp -r`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BenchScratch.h"
#include "VLNative/local/NativeArchives.h"
#include "VLNative/local/NativeFiles.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

// Times zip extraction, directory listing and recursive copying through the vlnative calls, each
// paired with a command-line tool that does comparable work on the same input. All inputs and
// outputs sit below one scratch folder. Tree and Archive make their input at the first request and
// hand back the same path afterwards, so the paired benchmarks see identical files. The benchmarks
// that write output delete what the previous iteration left while the timer is paused, so each
// pass starts from an absent or empty target.
const fs::path& Root() {
  return benchsupport::ProgramScratch("vl-local-bench");
}

// Counts as success only a run that reports no error and exits with 0. The program works inside
// `dir`, which the zip and bsdtar calls depend on because they name no folder of their own.
bool Run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r = platform::RunAndWait({program, args, dir, {}}, std::chrono::minutes(10));
  return !r.error && r.exitCode == 0;
}

// A tree of `files` small files in folders of 100.
fs::path Tree(const std::string& name, int files) {
  const fs::path dir = Root() / name;
  // An existing folder is returned without a look at its contents, so a name must go with one file
  // count only.
  if (fs::exists(dir)) return dir;
  for (int i = 0; i < files; ++i) {
    const fs::path sub = dir / ("d" + std::to_string(i / 100));
    // A stream does not create missing folders, so each one is made just before its first file:
    // file 250 goes to d2, which was created at i = 200.
    if (i % 100 == 0) fs::create_directories(sub);
    // Sizes vary with the index: file 250 holds 9 bytes of text plus 250 filler characters, while
    // file 700 has no filler because 700 % 700 is 0.
    std::ofstream(sub / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << "file " << i << '\n'
                                                                              << std::string(i % 700, 'x');
  }
  return dir;
}

const fs::path& Archive() {
  static const fs::path zip = [] {
    const fs::path tree = Tree("zipsrc", 5000);
    const fs::path out = Root() / "many.zip";
    Run("zip", {"-qr", out.string(), "."}, tree);
    return out;
  }();
  return zip;
}

void BM_ExtractZipFile(benchmark::State& state) {
  const fs::path out = Root() / "unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (!vlnative::ExtractZipFile(Archive().string(), out.string())) state.SkipWithError("extraction failed");
  }
}
BENCHMARK(BM_ExtractZipFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BsdtarExtract(benchmark::State& state) {
  const fs::path out = Root() / "bsdtar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // bsdtar unpacks into its working folder, which therefore has to exist before the program
    // starts.
    fs::create_directories(out);
    state.ResumeTiming();
    if (!Run("bsdtar", {"-xf", Archive().string()}, out)) state.SkipWithError("bsdtar not available or failed");
  }
}
BENCHMARK(BM_BsdtarExtract)->Unit(benchmark::kMillisecond)->Iterations(3);

// Gives 1,000 folders, d0 to d999. The four benchmarks that use the name "big" must all pass this
// count.
constexpr int kBigTree = 100000;

void BM_GetDirInfos(benchmark::State& state) {
  const fs::path tree = Tree("big", kBigTree);
  for (auto _ : state) {
    if (vlnative::GetDirInfos(tree.string()).empty()) state.SkipWithError("no record");
  }
}
BENCHMARK(BM_GetDirInfos)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DuSummary(benchmark::State& state) {
  const fs::path tree = Tree("big", kBigTree);
  for (auto _ : state) {
    if (!Run("du", {"-s", tree.string()}, Root())) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DuSummary)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyDir(benchmark::State& state) {
  const fs::path tree = Tree("big", kBigTree);
  const fs::path out = Root() / "copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    if (!vlnative::CopyDir(tree.string(), out.string(), false)) state.SkipWithError("copy failed");
  }
}
BENCHMARK(BM_CopyDir)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CpRecursive(benchmark::State& state) {
  const fs::path tree = Tree("big", kBigTree);
  const fs::path out = Root() / "cp";
  for (auto _ : state) {
    state.PauseTiming();
    // With an existing target, `cp -r` would put the tree inside it as cp/big instead of making cp
    // the copy itself.
    fs::remove_all(out);
    state.ResumeTiming();
    if (!Run("cp", {"-r", tree.string(), out.string()}, Root())) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
