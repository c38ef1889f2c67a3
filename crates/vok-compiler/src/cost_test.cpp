#include "vok_compiler/cost.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vok_compiler/compile.hpp"

namespace vok_compiler::tests {
namespace {

// x [4, 512] times w [512, 4]: both over 8 tiles, y [4, 4] on tile 0, which receives the
// 7 KiB of each operand it lacks from tiles 1 to 7 (1 KiB of each from each).
TEST(Cost, ProductScheduleAtGivenRates) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 512});
  const TensorId w = graph.weight("w", {512, 4});
  graph.mark_output(*graph.matmul("y", x, w));
  CompilerOptions options;
  options.exchange = ExchangeRule::Exact;
  const Schedule schedule = compile(graph, options).value();
  const CostRates rates{.flops_per_cycle = 16.0, .link_bytes_per_cycle = 4.0, .sync_cycles = 50.0, .clock_hz = 1e9};
  const CostEstimate cost = estimate_cost(graph, schedule, rates);
  ASSERT_EQ(cost.phases.size(), 2U);
  // Tile 0 takes in 2 x 7 KiB; each other tile sends 2 KiB.
  EXPECT_TRUE(cost.phases[0].exchange);
  EXPECT_EQ(cost.phases[0].bytes, 2U * 7 * 1024);
  EXPECT_EQ(cost.phases[0].critical_tile, 0);
  EXPECT_DOUBLE_EQ(cost.phases[0].cycles, 50.0 + 2.0 * 7 * 1024 / 4.0);
  // The [4, 512] x [512, 4] block costs 2 m k n.
  EXPECT_FALSE(cost.phases[1].exchange);
  EXPECT_EQ(cost.phases[1].flops, 2U * 4 * 512 * 4);
  EXPECT_DOUBLE_EQ(cost.phases[1].cycles, 2.0 * 4 * 512 * 4 / 16.0);
  EXPECT_DOUBLE_EQ(cost.cycles, cost.phases[0].cycles + cost.phases[1].cycles);
  EXPECT_DOUBLE_EQ(cost.seconds, cost.cycles / 1e9);
  EXPECT_DOUBLE_EQ(cost.exchange_share, cost.phases[0].cycles / cost.cycles);
  EXPECT_EQ(cost.bytes_exchanged, cost.phases[0].bytes);
}

// A phase takes its slowest tile's time: the output rows split over tiles, the tile with
// the most elements (the first ones; the last holds fewer) is critical.
TEST(Cost, ComputePhaseTakesTheSlowestTile) {
  Graph graph;
  const TensorId x = graph.input("x", {1499});  // 5996 bytes: 6 KiB
  graph.mark_output(*graph.gelu("y", x));
  CompilerOptions options;
  options.tile_count = 4;  // 4 tiles: 375, 375, 375 and 374 elements
  options.exchange = ExchangeRule::Exact;
  const Schedule schedule = compile(graph, options).value();
  const CostEstimate cost = estimate_cost(graph, schedule, CostRates{.flops_per_cycle = 5.0});
  const PhaseCost& gelu = cost.phases.back();
  EXPECT_EQ(gelu.flops, 1499U);
  EXPECT_DOUBLE_EQ(gelu.cycles, 375.0 / 5.0);
  EXPECT_EQ(gelu.critical_tile, 0);
}

struct Count {
  const char* name;
  std::function<Graph()> build;
  std::uint64_t per_element;
};

TEST(Cost, OperationCountsPerElement) {
  const std::vector<Count> counts{
      {"batch_matmul: 2k", [] {
         Graph g;
         (void)g.batch_matmul("y", g.input("a", {2, 3, 7}), g.input("b", {2, 7, 5}));
         return g;
       }, 14},
      {"conv2d: 2 (C / groups) kh kw", [] {
         Graph g;
         Conv2d conv;
         conv.groups = 2;
         (void)g.conv2d("y", g.input("x", {1, 4, 6, 6}), g.weight("w", {2, 2, 3, 2}), conv);
         return g;
       }, 24},
      {"reduce: the elements folded", [] {
         Graph g;
         (void)g.reduce("y", ReduceFunction::Sum, g.input("x", {3, 4, 5}), {0, 2}, false);
         return g;
       }, 15},
      {"transpose: a copy", [] {
         Graph g;
         (void)g.transpose("y", g.input("x", {3, 4}), {1, 0});
         return g;
       }, 0},
  };
  for (const Count& count : counts) {
    SCOPED_TRACE(count.name);
    const Graph graph = count.build();
    EXPECT_EQ(operation_count(graph, graph.ops.back(), 10), 10 * count.per_element);
  }
}

}  // namespace
}  // namespace vok_compiler::tests
