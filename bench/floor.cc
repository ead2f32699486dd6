// The floor for bench/boundary.js: the core's own calls in a native loop,
// with no JavaScript boundary: what a call costs in system calls and the
// core's work alone. Prints the median nanoseconds per call over ROUNDS.
//   floor OPERATION FILE CALLS ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../src/wee/job.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor OPERATION[+OPERATION...] FILE CALLS ROUNDS\n");
    return 2;
  }
  const struct { const char* name; wee::Kind kind; } kinds[] = {
      {"isWee", wee::Kind::IsWee}, {"getIds", wee::Kind::GetIds}, {"sign", wee::Kind::Sign},
      {"resign", wee::Kind::Resign}, {"unsign", wee::Kind::Unsign},
  };
  // "resign+unsign": the calls made in turn, each iteration.
  std::vector<wee::Kind> sequence;
  const std::string names = argv[1];
  for (std::size_t from = 0; from <= names.size();) {
    const std::size_t to = std::min(names.find('+', from), names.size());
    const std::string name = names.substr(from, to - from);
    const auto found = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& entry) { return name == entry.name; });
    if (found == std::end(kinds)) return 2;
    sequence.push_back(found->kind);
    from = to + 1;
  }
  const long calls = std::atol(argv[3]);
  const long rounds = std::atol(argv[4]);
  std::vector<double> samples;
  for (long round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
      for (const wee::Kind kind : sequence) {
        // As the boundary does: a job made from the caller's path each call.
        wee::Job job;
        job.kind = kind;
        job.path = argv[2];
        job.ids = {1, 2};
        wee::run(job);
        if (job.outcome.failed()) return 1;
      }
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    samples.push_back(spent.count() / static_cast<double>(calls));
  }
  std::sort(samples.begin(), samples.end());
  std::printf("%.1f\n", samples[samples.size() / 2]);
  return 0;
}
