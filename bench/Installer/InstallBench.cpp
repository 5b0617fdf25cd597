// Installing a product package of N files (10 to 10,000 files of 4 KiB, and
// four files of 32 MiB) by the real Tendrix program over the installed
// previous copy, against `unzip -o` of the same package followed by `cp -a`
// of the unpacked tree into the install folder; and 10,000 small files
// installed directly and for the restart (staged, then scheduled).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchScratch.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RestartReplace.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Root() {
  static const fs::path root = [] {
    const fs::path made = benchsupport::ProgramScratch("vl-installer-bench");
    // The installer's machine-wide folders and service store stay inside.
    for (const char* dir : {"drive", "run", "config"}) fs::create_directories(made / dir);
    fs::permissions(made / "run", fs::perms::owner_all);
    ::setenv("VORELTA_DRIVE", (made / "drive").c_str(), 1);
    ::setenv("VORELTA_RUNTIME_DIR", (made / "run").c_str(), 1);
    ::setenv("VORELTA_CONFIG_DIR", (made / "config").c_str(), 1);
    ::setenv("VORELTA_SERVICE_ADMIN", "1", 1);  // restart operations need elevation
    return made;
  }();
  return root;
}

bool Run(const fs::path& program, const std::vector<std::string>& args, const fs::path& dir) {
  const platform::RunResult r = platform::RunAndWait({program, args, dir, {}}, std::chrono::minutes(10));
  return !r.error && r.exitCode == 0;
}

void WriteBytes(const fs::path& path, size_t size, std::mt19937& random) {
  fs::create_directories(path.parent_path());
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random() & 0x3f);  // compressible, not trivially
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Name(int files, size_t size) { return std::to_string(files) + "x" + std::to_string(size); }

// The package of `files` files of `size` bytes as a zip made by `zip`
// (made once); its manifest installs into <drive>/Apps/<name>, for the
// restart when `restart` (the previous copy's main file present).
fs::path Package(int files, size_t size, bool restart = false) {
  const std::string name = Name(files, size) + (restart ? "-restart" : "");
  const fs::path package = Root() / "packages" / (name + ".dat");
  if (fs::exists(package)) return package;
  const fs::path staging = Root() / "staging" / name;
  std::mt19937 random(42);
  for (int i = 0; i < files; ++i) {
    WriteBytes(staging / ("d" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".bin"), size, random);
  }
  std::ofstream(staging / "InstallManifest.json")
      << R"({"apps":[{"name":"Bench","pid":"P-)" << name << R"(","version":"V1.0.1","path":"%WinDrive%\\Apps\\)"
      << name << R"(","main":"d0\\f0.bin","usercfg":[])" << (restart ? R"(,"updatemode":"reboot")" : "") << "}]}";
  fs::create_directories(package.parent_path());
  Run("/usr/bin/zip", {"-qr1", package.string(), "."}, staging);
  fs::remove_all(staging);
  return package;
}

// Tendrix in an installer folder of its own beside the one package.
void BM_TendrixInstall(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const fs::path package = Package(files, size);
  const fs::path inst = Root() / ("inst-" + Name(files, size));
  fs::create_directories(inst);
  fs::copy_file(platform::ProgramDir() / ".." / "bin" / "Tendrix", inst / "Tendrix", fs::copy_options::overwrite_existing);
  const fs::path app = Root() / "drive" / "Apps" / Name(files, size);
  fs::remove_all(app);
  fs::copy_file(package, inst / "p.dat", fs::copy_options::overwrite_existing);
  if (!Run(inst / "Tendrix", {}, inst)) state.SkipWithError("Tendrix failed");  // the previous copy
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(package, inst / "p.dat", fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!Run(inst / "Tendrix", {}, inst)) state.SkipWithError("Tendrix failed");
  }
  if (!fs::exists(app / "d0" / "f0.bin")) state.SkipWithError("nothing installed");
  state.counters["files"] = files;
}

// `unzip -o` into a fresh folder, then `cp -a` of it over the previous copy.
void BM_UnzipCopy(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const fs::path package = Package(files, size);
  const fs::path unpacked = Root() / ("unzip-" + Name(files, size));
  const fs::path app = Root() / ("cp-" + Name(files, size));
  fs::remove_all(app);
  fs::create_directories(app);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(unpacked);
    state.ResumeTiming();
    if (!Run("/usr/bin/unzip", {"-qo", package.string(), "-d", unpacked.string()}, Root()) ||
        !Run("/usr/bin/cp", {"-a", (unpacked / ".").string(), app.string()}, Root())) {
      state.SkipWithError("unzip or cp failed");
    }
  }
  state.counters["files"] = files;
}

// 10,000 small files by the real Tendrix program over the previous copy:
// copied now (mode 0), or staged and scheduled for the restart in one write
// (mode 1; the restart is applied between iterations, untimed).
void BM_TendrixInstallMode(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const bool restart = state.range(1) == 1;
  const fs::path package = Package(files, 512, restart);
  const std::string name = package.stem().string();
  const fs::path inst = Root() / ("inst-" + name);
  fs::create_directories(inst);
  fs::copy_file(platform::ProgramDir() / ".." / "bin" / "Tendrix", inst / "Tendrix", fs::copy_options::overwrite_existing);
  const fs::path app = Root() / "drive" / "Apps" / name;
  fs::remove_all(app);
  // The previous copy, installed directly: its main file makes the next
  // installs restart-mode ones.
  fs::copy_file(Package(files, 512), inst / "p.dat", fs::copy_options::overwrite_existing);
  if (!Run(inst / "Tendrix", {}, inst)) state.SkipWithError("Tendrix failed");  // the previous copy
  fs::rename(Root() / "drive" / "Apps" / Name(files, 512), app);
  for (auto _ : state) {
    state.PauseTiming();
    platform::ApplyRestartOperations();
    fs::remove_all(app / "Update");
    fs::copy_file(package, inst / "p.dat", fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (!Run(inst / "Tendrix", {}, inst)) state.SkipWithError("Tendrix failed");
  }
  const size_t pending = platform::PendingRestartOperations().size();
  if (restart && pending < static_cast<size_t>(files)) state.SkipWithError("nothing scheduled");
  if (!restart && pending != 0) state.SkipWithError("scheduled in direct mode");
  platform::ApplyRestartOperations();
  state.counters["files"] = files;
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int files : {10, 100, 1000, 10000}) b->Args({files, 4096});
  b->Args({4, 32 << 20});
}

BENCHMARK(BM_TendrixInstall)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnzipCopy)->Apply(Sizes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TendrixInstallMode)
    ->ArgNames({"files", "restart"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
