// Random mutations and truncations of valid and lenient documents, read,
// copied and written by the model. Run under the sanitizers this finds
// crashes, overflows and leaks; ExerciseJson also checks that strict output
// is always valid JSON. (The same routine runs under libFuzzer from
// fuzz/VLNative/json.)
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "VLNative/json/JsonFuzzTarget.h"
#include "support/TestSupport.h"

#include <algorithm>

namespace {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(VLNATIVE_JSON_SEEDS))
    seeds.push_back(vltest::ReadFile(entry.path()));
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

std::string Mutate(std::string text, std::mt19937& rng) {
  static const std::string kSpecial = "{}[]\",:/*\\ \n'-.0eEx$tfnu";
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int s = 0; s < steps; ++s) {
    const std::size_t at = pick(text.size() + 1);
    switch (rng() % 7) {
      case 0: text.insert(at, 1, kSpecial[pick(kSpecial.size())]); break;
      case 1: if (at < text.size()) text.erase(at, 1 + pick(8)); break;
      case 2: if (at < text.size()) text[at] = static_cast<char>(rng()); break;
      case 3: text.resize(at); break;  // truncation
      case 4: {
        const std::size_t from = pick(text.size()), len = pick(text.size() - from + 1);
        text.insert(at, text.substr(from, len));  // duplicate a slice
        break;
      }
      case 5: text.insert(at, std::string(1 + pick(600), "[{\""[pick(3)])); break;  // deep nesting
      default: text.insert(at, "\\u" + std::string(pick(5), 'f')); break;
    }
  }
  return text;
}

TEST(JsonFuzz, MutatedDocumentsNeverCrash) {
  const std::vector<std::string> seeds = Seeds();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 rng(20261213);
  for (int round = 0; round < 6000; ++round) {
    std::string input = seeds[rng() % seeds.size()];
    if (round > 0) input = Mutate(std::move(input), rng);
    const std::string problem =
        jsontest::ExerciseJson(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ASSERT_EQ(problem, "") << "input: " << input;
  }
}

}  // namespace
