#pragma once
// A process counter that adds into a plain number. Telemetry set-up is once per process and
// final, so tests that fill the counters run in a child process.
#include <cstdint>

#include "telemetry_counters.hpp"

class CountingCounter : public telemetry::MonotonicCounter {
 public:
  explicit CountingCounter(uint64_t* n) : n_(n) {}
  void add(uint64_t v) noexcept override { *n_ += v; }

 private:
  uint64_t* n_;
};
