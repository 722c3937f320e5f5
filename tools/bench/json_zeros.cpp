// Times the strict JSON reading of a long list of zeros against one of ones, the same length.
// The fast reader must look for "-0" before it trusts a zero; a search of the whole text for
// each zero would make the zeros many times slower. A benchmark, not a test: it prints the
// medians of its rounds and their ratio, and judges nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

std::string list_of(char digit, int count) {
  std::string text = {'[', digit};
  for (int index = 1; index < count; ++index) text += {',', digit};
  return text + "]";
}

double milliseconds_to_read(const std::string& text) {
  const auto started = std::chrono::steady_clock::now();
  if (!quenlark::parse_json_strict(text)) {
    std::fprintf(stderr, "the list was not read\n");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Usage: quenlark-bench-json [rounds]; prints "zeros_ms ones_ms" as medians over the rounds.
int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  constexpr int count = 500'000;
  const std::string zeros = list_of('0', count);
  const std::string ones = list_of('1', count);
  std::vector<double> zero_times, one_times;
  for (int round = 0; round < rounds; ++round) {
    // Each list takes each place in turn, so that a busy moment falls on both alike.
    if (round % 2 == 0) {
      zero_times.push_back(milliseconds_to_read(zeros));
      one_times.push_back(milliseconds_to_read(ones));
    } else {
      one_times.push_back(milliseconds_to_read(ones));
      zero_times.push_back(milliseconds_to_read(zeros));
    }
  }
  std::printf("%.3f %.3f\n", median(zero_times), median(one_times));
}
