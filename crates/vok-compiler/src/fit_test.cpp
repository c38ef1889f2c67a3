#include "vok_compiler/fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_graphs.hpp"

#include "compile_internal.hpp"
#include "vok_compiler/compile.hpp"

namespace vok_compiler::tests {
namespace {

// x [4, 64] on tile 0, w [64, 128] on tiles 0 to 31, y = x w and z = gelu(y) on tiles 0
// and 1, every share 1,024 bytes. Phases: 0 sends x to tile 1, 1 computes y, 2 computes z.
Graph small_graph() { return matmul_gelu_graph(); }

TEST(Fit, BalanceBoundAndTileNeedOfAKnownSchedule) {
  const CompilerOptions options;
  const Schedule schedule = compile(small_graph(), options).value();
  // Live blocks: phase 0 x and w (33), phase 1 x, w and y (35), phase 2 y and z (4),
  // phase 3 z (2); 35 blocks of 1,024 bytes over 64 tiles.
  EXPECT_EQ(balance_bound(schedule), 35U * 1024U / 64U);
  // Tile 0: x at the base, w above it, y above both (its end the highest, first live at
  // phase 1, with x and w), z back at the base.
  EXPECT_EQ(tile_need(schedule, 0, options),
            (TileNeed{0, 1, 3072, {{TensorId{0}, 1024}, {TensorId{1}, 1024}, {TensorId{2}, 1024}}}));
  EXPECT_EQ(tile_need(schedule, 20, options), (TileNeed{20, 0, 1024, {{TensorId{1}, 1024}}}));
}

TEST(Fit, MemoryFiguresAndTheExplainedError) {
  const Graph graph = small_graph();
  CompilerOptions options;
  const MemoryFigures roomy = memory_figures(graph, options).value();
  EXPECT_TRUE(roomy.fits);
  EXPECT_EQ(roomy.highest_peak, 3072U);
  // 32 tiles of 64 hold blocks: the lower median is one of the 32 empty tiles.
  EXPECT_EQ(roomy.median_peak, 0U);
  EXPECT_EQ(roomy.busiest.tile, 0U);

  options.data_limit = options.data_base + 2048;
  const MemoryFigures tight = memory_figures(graph, options).value();
  EXPECT_FALSE(tight.fits);
  EXPECT_EQ(tight.highest_peak, 3072U);  // as planned with the window widened
  const CompileError error = compile(graph, options).error();
  ASSERT_EQ(error, CompileError::memory("tile 0 exceeds data limit allocating y"));
  EXPECT_EQ(explain_memory_error(graph, options, error),
            "tile 0 needs 3072 bytes at phase 1 against a window of 2048 bytes (largest live there: x 1024 "
            "bytes, w 1024 bytes, y 1024 bytes)");
  EXPECT_EQ(explain_memory_error(graph, options, CompileError::memory("address overflow")), std::nullopt);
  EXPECT_EQ(memory_figures(Graph{}, options).error(), CompileError::graph("graph has no outputs"));
}

// Only a block ending past data_limit is the window's failure: compile_detailed names its
// tile, and memory_figures widens the window for it alone; every other failure passes
// through unchanged, also one whose tensor name reads like the window's message.
TEST(Fit, OnlyTheWindowsOwnFailureIsWidened) {
  struct Case {
    const char* label;
    Graph graph;
    CompilerOptions options;
    std::optional<std::uint16_t> window_tile;
    CompileError error;
  };
  CompilerOptions tight;
  tight.data_limit = tight.data_base + 2048;
  CompilerOptions one_tile;
  one_tile.tile_count = 1;
  one_tile.data_limit = std::numeric_limits<std::uint32_t>::max();
  const std::string lookalike = "x exceeds data limit allocating y";
  Graph huge_share;
  huge_share.mark_output(huge_share.relu("z", huge_share.input(lookalike, {std::uint64_t{1} << 30})).value());
  Graph past_the_top;  // two 3 GiB blocks live together
  past_the_top.mark_output(past_the_top.relu("y", past_the_top.input("x", {805306368})).value());
  CompilerOptions no_tiles;
  no_tiles.tile_count = 0;
  const std::vector<Case> cases = {
      {"window", small_graph(), tight, 0, CompileError::memory("tile 0 exceeds data limit allocating y")},
      {"share", huge_share, one_tile, std::nullopt, CompileError::memory("tile share too large for tensor " + lookalike)},
      {"address", past_the_top, one_tile, std::nullopt, CompileError::memory("address overflow")},
      {"options", small_graph(), no_tiles, std::nullopt, CompileError::graph("invalid compiler options")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::expected<Schedule, internal::PlanFailure> detailed = internal::compile_detailed(c.graph, c.options);
    ASSERT_FALSE(detailed);
    EXPECT_EQ(detailed.error().error, c.error);
    EXPECT_EQ(detailed.error().window_tile, c.window_tile);
    EXPECT_EQ(compile(c.graph, c.options).error(), c.error);
    const Result<MemoryFigures> figures = memory_figures(c.graph, c.options);
    EXPECT_EQ(figures.has_value(), c.window_tile.has_value());
    if (!figures) {
      EXPECT_EQ(figures.error(), c.error);
    }
    EXPECT_EQ(explain_memory_error(c.graph, c.options, c.error).has_value(), c.window_tile.has_value());
  }
}

// explain_memory_error explains the error that compiling `graph` with `options` gives, and
// nothing for another one, even one naming a tile.
TEST(Fit, AnErrorCompileDoesNotGiveIsNotExplained) {
  const Graph graph = small_graph();
  const CompilerOptions roomy;
  const CompileError window = CompileError::memory("tile 0 exceeds data limit allocating y");
  EXPECT_EQ(explain_memory_error(graph, roomy, window), std::nullopt);
  CompilerOptions tight;
  tight.data_limit = tight.data_base + 2048;
  EXPECT_NE(explain_memory_error(graph, tight, window), std::nullopt);
  EXPECT_EQ(explain_memory_error(graph, tight, CompileError::memory("tile 1 exceeds data limit allocating y")),
            std::nullopt);
}

// On this graph fitting is monotone, so the search must find what a scan from the lower
// bound finds; on any graph the answer fits and one tile fewer does not.
TEST(Fit, FindsWhatAScanFinds) {
  const Graph graph = small_graph();
  for (const Placement placement : {Placement::Packed, Placement::Balanced}) {
    SCOPED_TRACE(placement_name(placement));
    CompilerOptions options{.data_limit = 0x52000 + 4096, .placement = placement};
    std::vector<std::uint16_t> heard;
    const FitResult found =
        fit(graph, options, [&heard](std::uint16_t tiles, bool) { heard.push_back(tiles); }).value();
    // x and w: 33,792 bytes over windows of 4,096.
    EXPECT_EQ(found.lower_bound, 9U);
    ASSERT_TRUE(found.tile_count.has_value());
    std::uint16_t scanned = found.lower_bound;
    for (;; ++scanned) {
      options.tile_count = scanned;
      if (compile(graph, options)) break;
    }
    EXPECT_EQ(*found.tile_count, scanned);
    EXPECT_EQ(found.figures.tile_count, scanned);
    EXPECT_TRUE(found.figures.fits);
    ASSERT_EQ(heard.size(), found.tried.size());
    for (std::size_t i = 0; i < heard.size(); ++i) EXPECT_EQ(heard[i], found.tried[i].first);
    EXPECT_LE(found.figures.balance_bound, found.figures.highest_peak);
  }
}

TEST(Fit, SaysWhenNothingFitsAndPassesGraphErrors) {
  const CompilerOptions options{.data_base = 0x52000, .data_limit = 0x52010};
  const FitResult found = fit(small_graph(), options).value();
  EXPECT_FALSE(found.tile_count.has_value());
  // 33,792 bytes held from the start over windows of 16 bytes; then doubling to the cap.
  EXPECT_EQ(found.lower_bound, 2112U);
  EXPECT_EQ(found.tried, (std::vector<std::pair<std::uint16_t, bool>>{
                             {2112, false}, {4224, false}, {8448, false}, {16896, false}, {33792, false}, {65535, false}}));
  EXPECT_EQ(found.figures.tile_count, 65535U);
  EXPECT_EQ(found.figures.busiest.bytes, 3072U);
  EXPECT_EQ(fit(Graph{}, options).error(), CompileError::graph("graph has no outputs"));
  EXPECT_EQ(fit(small_graph(), CompilerOptions{.data_base = 5, .data_limit = 5}).error(),
            CompileError::graph("invalid compiler options"));
}

}  // namespace
}  // namespace vok_compiler::tests
