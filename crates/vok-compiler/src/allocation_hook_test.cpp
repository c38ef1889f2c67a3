// The replacement of the global allocation functions behind allocation_hook.hpp, and
// tests of the hook itself. Replacing operator new is allowed once per program; this
// file is linked into the unit-test executable only.
#include "allocation_hook.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace vok_compiler::tests::allocation {
namespace {

// Constant-initialised, so reading it from operator new allocates nothing.
struct State {
  std::int64_t fail_countdown = -1;  // -1: never fail
  bool fired = false;
  bool measuring = false;
  std::int64_t held = 0;
  std::int64_t peak = 0;
};

thread_local State state;

}  // namespace

FailAfter::FailAfter(std::uint64_t count) {
  state.fired = false;
  state.fail_countdown = static_cast<std::int64_t>(count);
}
FailAfter::~FailAfter() { state.fail_countdown = -1; }
bool FailAfter::fired() const { return state.fired; }

PeakBytes::PeakBytes() {
  state.held = 0;
  state.peak = 0;
  state.measuring = true;
}
PeakBytes::~PeakBytes() { state.measuring = false; }
std::int64_t PeakBytes::peak() const { return state.peak; }

}  // namespace vok_compiler::tests::allocation

using vok_compiler::tests::allocation::state;

// The replacements pair malloc with free themselves; GCC, seeing them inlined into code
// that also calls operator new and delete, would report each pair as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (state.fail_countdown == 0) {
    state.fail_countdown = -1;
    state.fired = true;
    throw std::bad_alloc();
  }
  if (state.fail_countdown > 0) --state.fail_countdown;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (state.measuring) {
    state.held += static_cast<std::int64_t>(malloc_usable_size(block));
    if (state.held > state.peak) state.peak = state.held;
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block != nullptr && state.measuring) state.held -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }

namespace vok_compiler::tests::allocation {
namespace {

TEST(AllocationHook, FailsTheChosenAllocationOnce) {
  std::vector<std::string> made;
  {
    const FailAfter guard(2);
    made.reserve(1);                                   // 1st
    made.emplace_back(100, 'a');                       // 2nd: the string's buffer
    EXPECT_THROW(made.reserve(10), std::bad_alloc);    // 3rd fails
    EXPECT_TRUE(guard.fired());
    EXPECT_NO_THROW(made.reserve(10));                 // only once
  }
  EXPECT_EQ(made.size(), 1U);
}

TEST(AllocationHook, MeasuresThePeakHeld) {
  const PeakBytes measure;
  {
    const std::vector<char> first(1 << 20);
    const std::vector<char> second(1 << 19);
  }
  const std::vector<char> third(1 << 10);
  EXPECT_GE(measure.peak(), (1 << 20) + (1 << 19));
  // Blocks this large come from whole pages.
  EXPECT_LT(measure.peak(), (1 << 20) + (1 << 19) + 16384);
}

}  // namespace
}  // namespace vok_compiler::tests::allocation
