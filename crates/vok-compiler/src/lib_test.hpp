// The three self-test cases of the self-test executable and their registration list.
#pragma once

#include <span>

namespace vok_compiler::tests {

// The default encoder compiles twice to equal schedules, with 15 operations, at least
// one phase per operation and every tile's peak strictly inside the default window.
void encoder_graph_compiles_deterministically();

// The reference forward pass of a small encoder is finite, bit-repeatable and sums to
// 107.46423.
void encoder_reference_is_finite_and_repeatable();

// In the default encoder's schedule no two lifetime-overlapping blocks on one tile
// share a byte.
void live_allocations_do_not_overlap();

// One registration record: the test's name, the function to run and where its name
// stands in the source.
struct SelfTestCase {
  const char* name;
  void (*function)();
  const char* file;
  int line;
};

// The cases in ascending name order.
std::span<const SelfTestCase> self_test_cases();

}  // namespace vok_compiler::tests
