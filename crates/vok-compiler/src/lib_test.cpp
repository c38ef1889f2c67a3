/*
 * Three checks that compile the default encoder, run its reference pass and inspect the resulting
 * memory plan, plus a table through which a caller can find and run them. Each check is a plain
 * void function that reports through FAIL(), which also returns from it, so a Result is
 * dereferenced only after its error branch has been passed. The checks share no state and can run
 * in any order.
 */
#include "lib_test.hpp"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "vok_compiler/lib.hpp"

namespace vok_compiler::tests {

namespace {

constexpr const char* kSourceFile = "crates/vok-compiler/src/lib_test.cpp";

// Must stay declared before equality_failure: argument-dependent lookup searches only std for a
// vector of floats, so the template finds this overload by ordinary lookup at its definition.
std::ostream& operator<<(std::ostream& out, const std::vector<float>& values) {
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) out << (i == 0 ? "" : ", ") << values[i];
  return out << ']';
}

// The message of a failed equality assertion: both sides in their debug rendering.
template <class Left, class Right>
std::string equality_failure(const Left& left, const Right& right) {
  std::ostringstream text;
  text << "assertion `left == right` failed\n  left: " << left << "\n right: " << right;
  return text.str();
}

// Without a precision argument, to_chars writes the fewest digits that read back to the same
// float, so a printed checksum identifies the exact value.
std::string shortest_decimal(float value) {
  std::array<char, 64> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  return error == std::errc{} ? std::string(buffer.data(), end) : std::string("?");
}

}  // namespace

// Holds the line of the function's definition, so the two must stay adjacent; a line put between
// them would make the table report the wrong place.
constexpr int kCompilesLine = __LINE__ + 1;
void encoder_graph_compiles_deterministically() {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  if (!graph) FAIL() << graph.error();
  const Result<Schedule> first = compile(*graph, CompilerOptions{});
  if (!first) FAIL() << first.error();
  const Result<Schedule> second = compile(*graph, CompilerOptions{});
  if (!second) FAIL() << second.error();

  if (!(*first == *second)) FAIL() << equality_failure(*first, *second);
  if (graph->ops.size() != 15) FAIL() << equality_failure(graph->ops.size(), 15);
  if (first->phases.size() < graph->ops.size()) {
    FAIL() << "assertion failed: first.phases.len() >= graph.ops.len()";
  }
  for (const auto& [tile, peak] : first->peak_sram) {
    if (!(peak < 0x8e000)) {
      FAIL() << "assertion failed: first.peak_sram.values().all(|peak| *peak < 0x8e000)";
    }
  }
}

constexpr int kReferenceLine = __LINE__ + 1;
void encoder_reference_is_finite_and_repeatable() {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  std::vector<float> input(config.sequence * config.hidden);
  // The 32 values run from -9/16 to 22/16 in steps of 1/16, so both signs and zero occur and each
  // is exact in a float.
  for (std::size_t i = 0; i < input.size(); ++i) {
    input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const EncoderWeights weights = EncoderWeights::deterministic(config);

  const Result<std::vector<float>> first = encoder_reference(config, input, weights);
  if (!first) FAIL() << first.error();
  const Result<std::vector<float>> second = encoder_reference(config, input, weights);
  if (!second) FAIL() << second.error();

  if (!(*first == *second)) FAIL() << equality_failure(*first, *second);
  for (const float value : *first) {
    if (!std::isfinite(value)) FAIL() << "assertion failed: first.iter().all(|value| value.is_finite())";
  }
  // Negative zero is the exact identity of float addition: adding the first value leaves it
  // unchanged, even if that is -0.
  float checksum = -0.0F;
  for (const float value : *first) checksum += value;
  // Floats near 107 are 2^-17 apart, so the tolerance spans about 13 steps. The negated comparison
  // also fails on a NaN sum.
  if (!(std::fabs(checksum + -107.46423F) < 0.0001F)) {
    FAIL() << "checksum=" << shortest_decimal(checksum);
  }
}

constexpr int kOverlapLine = __LINE__ + 1;
void live_allocations_do_not_overlap() {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  if (!graph) FAIL() << graph.error();
  const Result<Schedule> schedule = compile(*graph, CompilerOptions{});
  if (!schedule) FAIL() << schedule.error();

  const std::vector<Allocation>& allocations = schedule->allocations;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& left = allocations[i];
    for (std::size_t j = i + 1; j < allocations.size(); ++j) {
      const Allocation& right = allocations[j];
      // Blocks on different tiles, or never live together, may reuse the same addresses.
      if (left.tile != right.tile ||
          !lifetimes_overlap(left.live_from, left.live_until, right.live_from, right.live_until)) {
        continue;
      }
      // Ends are exclusive, so touching blocks pass: 0 to 16 and 16 to 32 share no byte.
      const std::uint32_t left_end = left.address + left.size;
      const std::uint32_t right_end = right.address + right.size;
      if (!(left_end <= right.address || right_end <= left.address)) {
        FAIL() << "assertion failed: left.address + left.size <= right.address ||\n"
                  "    right.address + right.size <= left.address";
      }
    }
  }
}

// The array is static, so the returned span stays valid after the call.
std::span<const SelfTestCase> self_test_cases() {
  static constexpr std::array<SelfTestCase, 3> kCases = {{
      {"encoder_graph_compiles_deterministically", &encoder_graph_compiles_deterministically,
       kSourceFile, kCompilesLine},
      {"encoder_reference_is_finite_and_repeatable", &encoder_reference_is_finite_and_repeatable,
       kSourceFile, kReferenceLine},
      {"live_allocations_do_not_overlap", &live_allocations_do_not_overlap, kSourceFile,
       kOverlapLine},
  }};
  return kCases;
}

}  // namespace vok_compiler::tests
