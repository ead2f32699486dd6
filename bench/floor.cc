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

#include "../src/wee/operations.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor OPERATION[+OPERATION...] FILE CALLS ROUNDS\n");
    return 2;
  }
  // "resign+unsign": the calls made in turn, each iteration.
  std::vector<const wee::Operation*> sequence;
  const std::string names = argv[1];
  for (std::size_t from = 0; from <= names.size();) {
    const std::size_t to = std::min(names.find('+', from), names.size());
    const std::string name = names.substr(from, to - from);
    const wee::Operation* op = wee::operationNamed(name.c_str());
    if (!op) return 2;
    sequence.push_back(op);
    from = to + 1;
  }
  const long calls = std::atol(argv[3]);
  const long rounds = std::atol(argv[4]);
  std::vector<double> samples;
  for (long round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < calls; ++i) {
      for (const wee::Operation* op : sequence) {
        // As the boundary does: a job made from the caller's path each call.
        wee::Job job;
        job.op = op;
        job.path = argv[2];
        job.ids = {1, 2};
        op->run(job);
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
