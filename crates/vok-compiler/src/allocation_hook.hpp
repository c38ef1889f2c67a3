// Test-only control over the global allocation functions, which allocation_hook_test.cpp
// replaces in the unit-test executable (never in the library): make an allocation fail,
// or measure the bytes held. Both act on the calling thread only and only while a guard
// object is alive, so the other tests, threads included, see the ordinary allocator.
#pragma once

#include <cstdint>

namespace vok_compiler::tests::allocation {

// While alive, the allocation after `count` successful ones on this thread throws
// std::bad_alloc, once.
class FailAfter {
 public:
  explicit FailAfter(std::uint64_t count);
  ~FailAfter();
  FailAfter(const FailAfter&) = delete;
  FailAfter& operator=(const FailAfter&) = delete;
  // Whether the failure has been thrown.
  [[nodiscard]] bool fired() const;
};

// While alive, tracks the bytes this thread holds through operator new, counted from 0
// when the object is made (memory allocated before and freed during counts negative).
class PeakBytes {
 public:
  PeakBytes();
  ~PeakBytes();
  PeakBytes(const PeakBytes&) = delete;
  PeakBytes& operator=(const PeakBytes&) = delete;
  // The most bytes held at once so far.
  [[nodiscard]] std::int64_t peak() const;
};

// Runs `run` and gives the most bytes this thread held at once while it ran.
template <class Run>
std::int64_t peak_bytes(Run&& run) {
  const PeakBytes counter;
  run();
  return counter.peak();
}

}  // namespace vok_compiler::tests::allocation
