// Timing for the benchmarks: the best of several rounds of a measured loop, so a
// busy neighbour on the machine inflates a figure less.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace quorvane::bench {

// Seconds per call of `fn`, best over `rounds` rounds of `calls` calls each.
template <class Fn>
double seconds_per_call(Fn&& fn, int calls, int rounds = 5) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count() / calls);
  }
  return best;
}

// Keeps the compiler from dropping a computed value.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

}  // namespace quorvane::bench
