// Inputs at the edges of the library's widths: the largest tile count, windows at the
// top of the 32-bit address space, tile shares around 4 GiB, byte counts around 2^64,
// a single tile and graphs with thousands of operations.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <vok_testing/check_schedule.hpp>

#include "vok_compiler/lib.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Every rule of a schedule, checked by the shared schedule checker.
void expect_sound(const Graph& graph, const CompilerOptions& options, const Schedule& schedule) {
  const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, schedule);
  EXPECT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
}

TEST(Limits, AllSixtyFiveThousandFiveHundredThirtyFiveTiles) {
  // 65,535 KiB in one tensor: one tile per KiB, exactly every tile; one more row would
  // want a 65,536th tile and is spread over the 65,535 instead.
  struct Case {
    std::uint64_t rows;
    std::uint32_t block;  // each tile's share raised to a multiple of 16
  };
  const std::vector<Case> cases = {{65535, 1024}, {65536, 1040}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const Graph graph = one_tensor_graph({c.rows, 256}, true);
    const CompilerOptions options{.tile_count = 65535};
    const Result<Schedule> schedule = compile(graph, options);
    ASSERT_TRUE(schedule) << schedule.error();

    for (const Layout& layout : schedule->layouts) {
      ASSERT_EQ(layout.tiles.size(), 65535U);
      EXPECT_EQ(layout.tiles.back(), 65534);
    }
    const Compute& compute = std::get<Compute>(schedule->phases.back());
    ASSERT_EQ(compute.commands.size(), 65535U);
    EXPECT_EQ(compute.commands.back().tile, 65534);
    EXPECT_EQ(compute.commands.back().specialization.role, "tail");
    EXPECT_EQ(compute.commands[65533].specialization.role, "body");

    ASSERT_EQ(schedule->allocations.size(), 2U * 65535U);
    for (const Allocation& block : schedule->allocations) ASSERT_EQ(block.size, c.block);
    // x and y are live together at the gelu phase: two blocks on every tile.
    EXPECT_EQ(schedule->peak_sram.size(), 65535U);
    expect_sound(graph, options, *schedule);
    EXPECT_EQ(schedule->peak_sram.at(65534), 2 * c.block);
  }
}

TEST(Limits, WindowAtTheTopOfTheAddressSpace) {
  struct Case {
    const char* name;
    Shape first;                        // the input x, live with the second at phase 0
    std::optional<Shape> second;        // a weight w, or none
    std::uint32_t data_base;
    std::uint32_t data_limit;
    std::optional<CompileError> error;  // none: the graph compiles
  };
  const std::vector<Case> cases = {
      // 1,024 bytes from 2^32 - 1025 end exactly at the limit 2^32 - 1.
      {"block ends at the limit", {256}, std::nullopt, kTop - 1024, kTop, std::nullopt},
      // One byte later the block would end at 2^32, which 32 bits cannot hold.
      {"block ends at 2^32", {256}, std::nullopt, kTop - 1023, kTop, CompileError::memory("address overflow")},
      // x ends at 2^32 - 15; the next aligned start, 2^32, is beyond 32 bits.
      {"aligned start at 2^32", {256}, Shape{4}, kTop - 1038, kTop, CompileError::memory("address overflow")},
      // x ends at 2^32 - 31; w (16 bytes) starts at 2^32 - 16 and ends at 2^32.
      {"second block ends at 2^32", {256}, Shape{4}, kTop - 1054, kTop, CompileError::memory("address overflow")},
      // x ends at 2^32 - 47 and w would end at 2^32 - 16: inside 32 bits, past the limit.
      {"second block past the limit", {256}, Shape{4}, kTop - 1070, kTop - 16,
       CompileError::memory("tile 0 exceeds data limit allocating w")},
      // With the limit at the top, w starts at the aligned end of x, 2^32 - 32.
      {"both fit", {256}, Shape{4}, kTop - 1070, kTop, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    const TensorId x = graph.input("x", c.first);
    if (c.second) graph.weight("w", *c.second);
    graph.mark_output(x);
    const CompilerOptions options{.tile_count = 1, .data_base = c.data_base, .data_limit = c.data_limit};
    const Result<Schedule> schedule = compile(graph, options);
    if (c.error) {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(schedule) << schedule.error();
    expect_sound(graph, options, *schedule);
    const Allocation& first = schedule->allocations.front();
    EXPECT_EQ(first.address, c.data_base);
    for (const Allocation& block : schedule->allocations) {
      EXPECT_LE(std::uint64_t{block.address} + block.size, std::uint64_t{c.data_limit});
    }
    if (schedule->allocations.size() == 2) {
      const Allocation& second = schedule->allocations[1];
      EXPECT_EQ(second.address % 16, 0U);
      EXPECT_GE(second.address, first.address + first.size);
    }
  }
}

TEST(Limits, TileSharesAroundFourGibibytes) {
  // One tile holds the whole tensor. A block size must fit 32 bits after it is raised to
  // a multiple of 16, so 2^32 - 16 bytes is the largest share that can be planned.
  struct Case {
    std::uint64_t elements;
    bool fits;
  };
  const std::vector<Case> cases = {
      {(std::uint64_t{1} << 30) - 4, true},   // 2^32 - 16 bytes
      {(std::uint64_t{1} << 30) - 1, false},  // 2^32 - 4 bytes, 2^32 once aligned
      {std::uint64_t{1} << 30, false},        // exactly 4 GiB
      {(std::uint64_t{1} << 30) + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    const Graph graph = one_tensor_graph({c.elements}, false);
    const CompilerOptions options{.tile_count = 1, .data_base = 0, .data_limit = kTop};
    const Result<Schedule> schedule = compile(graph, options);
    if (!c.fits) {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), CompileError::memory("tile share too large for tensor x"));
      continue;
    }
    ASSERT_TRUE(schedule) << schedule.error();
    ASSERT_EQ(schedule->allocations.size(), 1U);
    EXPECT_EQ(schedule->allocations[0].size, kTop - 15);
    EXPECT_EQ(schedule->peak_sram.at(0), kTop - 15);
  }
}

TEST(Limits, ByteCountsAroundTwoToTheSixtyFour) {
  struct Case {
    const char* name;
    Shape shape;
    std::optional<CompileError> error;
  };
  const std::vector<Case> cases = {
      // 2^64 - 4 bytes fit 64 bits: valid, but no tile share of them fits 32 bits.
      {"just below", {(std::uint64_t{1} << 62) - 1},
       CompileError::memory("tile share too large for tensor x")},
      {"just below, two dimensions", {(std::uint64_t{1} << 31) - 1, std::uint64_t{1} << 31},
       CompileError::memory("tile share too large for tensor x")},
      // 2^64 bytes: the element count fits, the byte count does not.
      {"exactly 2^64", {std::uint64_t{1} << 62}, CompileError::graph("invalid tensor x")},
      {"exactly 2^64, two dimensions", {std::uint64_t{1} << 32, std::uint64_t{1} << 30},
       CompileError::graph("invalid tensor x")},
      // The element count itself overflows.
      {"elements overflow", {kMax64, 2}, CompileError::graph("invalid tensor x")},
      {"zero after a huge dimension", {kMax64, kMax64, 0}, CompileError::graph("invalid tensor x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph graph = one_tensor_graph(c.shape, false);
    // On one tile the first share is 2^64 - 4 bytes, which must not wrap to a block of
    // 0 bytes when it is raised to a multiple of 16.
    for (const std::uint16_t tiles : {1, 64, 65535}) {
      SCOPED_TRACE(tiles);
      const Result<Schedule> schedule = compile(graph, CompilerOptions{.tile_count = tiles});
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), *c.error);
    }
  }
}

TEST(Limits, BuilderAcceptsAResultTooLargeAndValidationNamesIt) {
  // Shape rules hold, so the builder accepts a product whose result has 2^126 elements;
  // validation then refuses it by the operation's name.
  Graph graph;
  const TensorId left = graph.input("left", {std::uint64_t{1} << 63, 2});
  const TensorId right = graph.weight("right", {2, std::uint64_t{1} << 63});
  const Result<TensorId> product = graph.matmul("Huge \"product\"", left, right);
  ASSERT_TRUE(product) << product.error();
  graph.mark_output(*product);
  EXPECT_EQ(graph.tensors[product->value].elements(), kMax64);
  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_FALSE(schedule);
  EXPECT_EQ(schedule.error(), CompileError::graph("invalid tensor left"));

  graph.tensors[0].shape = {2, 2};
  graph.tensors[1].shape = {2, 2};
  const Result<Schedule> named = compile(graph, CompilerOptions{});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), CompileError::graph("invalid tensor Huge \"product\""));
}

TEST(Limits, OptionsAtTheirEdges) {
  const Graph graph = one_tensor_graph({4}, true);  // two 16-byte blocks
  struct Case {
    CompilerOptions options;
    std::optional<CompileError> error;
  };
  const std::vector<Case> cases = {
      {{.tile_count = 0}, CompileError::graph("invalid compiler options")},
      {{.tile_count = 1, .data_base = 100, .data_limit = 100}, CompileError::graph("invalid compiler options")},
      {{.tile_count = 1, .data_base = kTop, .data_limit = 0}, CompileError::graph("invalid compiler options")},
      {{.tile_count = 1, .data_base = 99, .data_limit = 100},
       CompileError::memory("tile 0 exceeds data limit allocating x")},
      // x at the unaligned base 1, y at the aligned end of x, 32; limit 48 is exact.
      {{.tile_count = 65535, .data_base = 1, .data_limit = 48}, std::nullopt},
      {{.tile_count = 65535, .data_base = 1, .data_limit = 47},
       CompileError::memory("tile 0 exceeds data limit allocating y")},
      {{.tile_count = 1, .data_base = 0, .data_limit = kTop}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const Result<Schedule> schedule = compile(graph, c.options);
    if (c.error) {
      ASSERT_FALSE(schedule);
      EXPECT_EQ(schedule.error(), *c.error);
    } else {
      ASSERT_TRUE(schedule) << schedule.error();
      EXPECT_EQ(schedule->allocations.back().address + schedule->allocations.back().size,
                c.options.data_base == 1 ? 48U : 32U);
    }
  }
}

TEST(Limits, SingleTileEncoder) {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph) << graph.error();
  const Result<Schedule> schedule = compile(*graph, CompilerOptions{.tile_count = 1});
  ASSERT_TRUE(schedule) << schedule.error();
  // Every tensor lives on tile 0, so nothing is ever sent and every kernel is a tail.
  EXPECT_EQ(schedule->phases.size(), graph->ops.size());
  for (const Phase& phase : schedule->phases) {
    const Compute& compute = std::get<Compute>(phase);
    ASSERT_EQ(compute.commands.size(), 1U);
    EXPECT_EQ(compute.commands[0].tile, 0);
    EXPECT_EQ(compute.commands[0].specialization.role, "tail");
  }
  EXPECT_EQ(schedule->allocations.size(), graph->tensors.size());
  ASSERT_EQ(schedule->peak_sram.size(), 1U);
  expect_sound(*graph, CompilerOptions{.tile_count = 1}, *schedule);
}

TEST(Limits, ThousandsOfOperations) {
  // A chain of 3,000 element-wise operations over one 8 x 8 tensor (256 bytes, one tile)
  // and a fan of 1,000 additions reading the chain's input. Each chain link is live only
  // from its writing phase to the next, so its blocks are reused.
  constexpr std::uint64_t kChain = 3000;
  constexpr std::uint64_t kFan = 1000;
  Graph graph;
  const TensorId x = graph.input("x", {8, 8});
  TensorId current = x;
  for (std::uint64_t i = 0; i < kChain; ++i) {
    const Result<TensorId> next = i % 2 == 0 ? graph.gelu("g" + std::to_string(i), current)
                                             : graph.layer_norm("n" + std::to_string(i), current, 1e-5F);
    ASSERT_TRUE(next) << next.error();
    current = *next;
  }
  for (std::uint64_t i = 0; i < kFan; ++i) {
    const Result<TensorId> sum = graph.add("fan", x, current);
    ASSERT_TRUE(sum) << sum.error();
    if (i + 1 == kFan) graph.mark_output(*sum);
  }

  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule) << schedule.error();
  ASSERT_EQ(schedule->phases.size(), kChain + kFan);
  ASSERT_EQ(schedule->allocations.size(), graph.tensors.size());
  // x and the chain's end live through the whole fan; a fan result lives during its own
  // phase, next to the one before it, and the output to the end: at most 5 blocks of 256.
  EXPECT_LE(schedule->peak_sram.at(0), 5U * 256U);
  expect_sound(graph, CompilerOptions{}, *schedule);
}

}  // namespace
}  // namespace vok_compiler::tests
