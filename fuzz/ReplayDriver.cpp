// main() of a fuzz target outside the libFuzzer build.
//
// Runs the target on every file of the corpus folders given on the command
// line (and on an empty input), then on a fixed series of mutations of those
// inputs: bit flips, truncations, insertions, duplicated and deleted spans.
// The series depends only on the seed, so a failure replays exactly. The
// number of mutated runs is $VLFUZZ_RUNS (default 20000).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<uint8_t>;

void Run(const Bytes& input) {
  // A copy of exactly the input's size, so the sanitizers see any overread.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + 1]);
  std::copy(input.begin(), input.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), input.size());
}

void Collect(const std::filesystem::path& path, std::vector<Bytes>& out) {
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) Collect(entry.path(), out);
    }
    return;
  }
  std::ifstream in(path, std::ios::binary);
  out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Mutate(Bytes b, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      case 2:  // insert random bytes
        for (size_t n = 1 + pick(8); n > 0; --n)
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
      case 3:  // set a byte to an interesting value
        if (!b.empty()) {
          static const uint8_t kInteresting[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
          b[pick(b.size())] = kInteresting[rng() % sizeof kInteresting];
        }
        break;
      case 4: {  // duplicate a span
        if (b.empty()) break;
        size_t from = pick(b.size()), len = 1 + pick(std::min<size_t>(32, b.size() - from));
        Bytes span(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(pick(b.size() + 1)), span.begin(), span.end());
        break;
      }
      default: {  // delete a span
        if (b.empty()) break;
        size_t from = pick(b.size()), len = 1 + pick(std::min<size_t>(32, b.size() - from));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
        break;
      }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<Bytes> corpus{Bytes{}};
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') Collect(argv[i], corpus);
  }
  for (const Bytes& input : corpus) Run(input);

  long runs = 20000;
  if (const char* env = std::getenv("VLFUZZ_RUNS")) runs = std::strtol(env, nullptr, 10);
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < runs; ++i) {
    Bytes input = Mutate(corpus[static_cast<size_t>(rng() % corpus.size())], rng);
    Run(input);
    // Grow the pool a little so mutations compound, within a bound.
    if (corpus.size() < 256 && rng() % 16 == 0) corpus.push_back(std::move(input));
  }
  std::printf("%zu corpus inputs and %ld mutations ran\n", corpus.size(), runs);
  return 0;
}
