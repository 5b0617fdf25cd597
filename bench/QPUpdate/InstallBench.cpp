// Package installation of the update service: extracting a 200 MiB package
// of 2,000 files (our extraction against `bsdtar -xf` and `7zz x`), and
// installing manifests of 10 to 10,000 entries (against `cp -r`, and against
// the same durable work done by hand), with the time of their rollback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "QPUpdate/Voreltabgup/f_InstallProduct.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace voreltabgup;

const fs::path& Root() {
  return benchsupport::ProgramScratch("vl-install-bench");
}

bool Run(const std::string& program, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r =
      platform::RunAndWait({program, args, dir, {}}, std::chrono::minutes(10));
  return !r.error && r.exitCode == 0;
}

void WriteBytes(const fs::path& path, size_t size, std::mt19937& random) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random() & 0x3f);  // compressible, not trivially
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Manifest(int entries) {
  std::string xml = "<UPDATE><UPDATE_FILE_BTXX><OLDVERSION>1</OLDVERSION><NEWVERSION>2</NEWVERSION></UPDATE_FILE_BTXX>";
  for (int i = 0; i < entries; ++i) {
    const std::string name = "d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".bin";
    xml += "<UPDATE_FILE_MXXX><XH>" + std::to_string(i + 1) + "</XH><SOURCEFILE>" + name + "</SOURCEFILE><NEWFILE>" +
           name + "</NEWFILE><ACTION>replace</ACTION><UPDATEBZ>0</UPDATEBZ></UPDATE_FILE_MXXX>";
  }
  return xml + "</UPDATE>";
}

// A 7z package of `files` files of `size` bytes each (made once).
fs::path Package(const std::string& name, int files, size_t size) {
  const fs::path package = Root() / (name + ".7z");
  if (fs::exists(package)) return package;
  const fs::path staging = Root() / (name + ".staging");
  std::mt19937 random(42);
  for (int i = 0; i < files; ++i) {
    WriteBytes(staging / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin"), size, random);
  }
  std::ofstream(staging / "update.xml") << Manifest(files);
  Run("7zz", {"a", "-bd", "-bso0", "-bsp0", "-mx=1", package.string(), "."}, staging);
  fs::remove_all(staging);
  return package;
}

const fs::path& BigPackage() {
  static const fs::path p = Package("big", 2000, 100 * 1024 + 4 * 1024);  // about 200 MiB
  return p;
}

void BM_ExtractPackage(benchmark::State& state) {
  const fs::path out = Root() / "out-ours";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const int fd = ::open(BigPackage().c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    if (!ExtractPackage(fd, out.string(), error)) state.SkipWithError(error.c_str());
    ::close(fd);
  }
}
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExtractTool(benchmark::State& state, const std::string& tool) {
  const fs::path out = Root() / ("out-" + tool);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    state.ResumeTiming();
    const bool ok = tool == "bsdtar" ? Run("bsdtar", {"-xf", BigPackage().string()}, out)
                                     : Run("7zz", {"x", "-bd", "-bso0", "-bsp0", "-y", BigPackage().string()}, out);
    if (!ok) state.SkipWithError((tool + " not available or failed").c_str());
  }
}
BENCHMARK_CAPTURE(BM_ExtractTool, bsdtar, std::string("bsdtar"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_ExtractTool, 7zz, std::string("7zz"))->Unit(benchmark::kMillisecond)->Iterations(3);

// Installs a package of N replace entries into a fresh folder, then rolls it
// back; the rollback time is reported as a counter.
void BM_InstallManifest(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const fs::path package = Package("m" + std::to_string(entries), entries, 4096);
  const fs::path app = Root() / ("app" + std::to_string(entries));
  double rollbackSeconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(app);
    std::mt19937 random(7);
    for (int i = 0; i < entries; ++i) {
      WriteBytes(app / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin"), 1024, random);
    }
    TInstallProduct product("B", app.string() + "/", package.string(), nullptr, false);
    state.ResumeTiming();
    if (product.ExecuteUpdate() != 0) state.SkipWithError(product.ErrorMsg().c_str());
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    product.RestoreUpdate();
    rollbackSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.ResumeTiming();
  }
  state.counters["rollback_ms"] = benchmark::Counter(rollbackSeconds * 1000 / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_InstallManifest)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The package of `entries` files of 4 KiB extracted once into a folder of
// its own, the source of the references.
fs::path ExtractedTree(int entries) {
  const fs::path package = Package("m" + std::to_string(entries), entries, 4096);
  const fs::path source = Root() / ("src" + std::to_string(entries));
  if (!fs::exists(source)) {
    fs::create_directories(source);
    Run("7zz", {"x", "-bd", "-bso0", "-bsp0", "-y", package.string()}, source);
  }
  return source;
}

// The same files copied by `cp -r` from an extracted tree.
void BM_CopyTree(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const fs::path source = ExtractedTree(entries);
  const fs::path target = Root() / ("cp" + std::to_string(entries));
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
    if (!Run("cp", {"-r", source.string(), target.string()}, Root())) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_CopyTree)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The durable work of an install done by hand, from an extracted tree: the
// old files copied to a backup folder, the new ones copied over them, and
// one fsync of each folder written.
void BM_BackupAndCopyByHand(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  const fs::path source = ExtractedTree(entries);
  const fs::path app = Root() / ("hand" + std::to_string(entries));
  const fs::path backup = Root() / ("hand-backup" + std::to_string(entries));
  const auto syncFolder = [](const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(app);
    fs::remove_all(backup);
    std::mt19937 random(7);
    for (int i = 0; i < entries; ++i) {
      WriteBytes(app / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin"), 1024, random);
    }
    state.ResumeTiming();
    std::vector<fs::path> folders;
    for (int i = 0; i < entries; ++i) {
      const fs::path name = fs::path("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin");
      if (i < 50) {
        fs::create_directories(backup / name.parent_path());
        folders.push_back(backup / name.parent_path());
        folders.push_back(app / name.parent_path());
      }
      fs::copy_file(app / name, backup / name, fs::copy_options::overwrite_existing);
    }
    for (int i = 0; i < entries; ++i) {
      const fs::path name = fs::path("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin");
      fs::copy_file(source / name, app / name, fs::copy_options::overwrite_existing);
    }
    for (const fs::path& folder : folders) syncFolder(folder);
    syncFolder(backup);
  }
}
BENCHMARK(BM_BackupAndCopyByHand)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
