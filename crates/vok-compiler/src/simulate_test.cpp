#include "vok_compiler/simulate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/cost.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/partition.hpp"
#include "vok_testing/check_schedule.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

// Values for every input and weight: a fixed pattern of mixed signs and magnitudes; ids
// (I32) cycle through the rows of the first gather table.
TensorValues values_for(const Graph& graph, std::uint64_t rows = 1) {
  TensorValues values;
  std::uint32_t state = 12345;
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    std::vector<float> value(tensor.elements());
    for (std::size_t i = 0; i < value.size(); ++i) {
      state = state * 1103515245U + 12345U;
      value[i] = tensor.dtype == DType::I32 ? static_cast<float>((state >> 8) % rows)
                                            : static_cast<float>(static_cast<int>((state >> 9) % 2001) - 1000) / 256.0F;
    }
    values.emplace(tensor.id, std::move(value));
  }
  return values;
}

struct Model {
  const char* name;
  std::function<Graph()> build;
  std::uint64_t rows = 1;  // rows of the gather table, for the ids
};

// One graph per operation kind or family, each with tensors over several KiB so that
// layouts span several tiles and partitions cut rows, columns and planes.
std::vector<Model> models() {
  return {
      {"matmul, gelu, layer_norm, softmax",
       [] {
         Graph g;
         const TensorId x = g.input("x", {12, 40});
         const TensorId w = g.weight("w", {40, 56});
         const TensorId y = *g.matmul("y", x, w);
         const TensorId n = *g.layer_norm("n", *g.gelu("a", y), 1e-5F);
         g.mark_output(*g.softmax("s", n, 1));
         return g;
       }},
      {"element-wise and broadcasting",
       [] {
         Graph g;
         const TensorId x = g.input("x", {6, 10, 20});
         const TensorId b = g.weight("b", {20});
         const TensorId c = g.weight("c", {10, 1});
         const TensorId s = *g.sub("s", *g.add("a", x, *g.relu("r", x)), b);
         const TensorId d = *g.div("d", *g.mul_broadcast("m", s, c), *g.add_broadcast("p", x, b));
         g.mark_output(*g.binary("q", BinaryFunction::Max, *g.tanh("t", d), c));
         return g;
       }},
      {"softmax on a middle axis, rms_norm, map, reshape",
       [] {
         Graph g;
         const TensorId x = g.input("x", {4, 9, 30});
         const TensorId s = *g.softmax("s", x, 1);
         const TensorId r = *g.reshape("r", *g.rms_norm("n", s, 1e-6F), {36, 30});
         g.mark_output(*g.map("m", r, MapFunction::Abs));
         return g;
       }},
      {"attention-like batch_matmul and transpose",
       [] {
         Graph g;
         const TensorId q = g.input("q", {2, 3, 16, 8});
         const TensorId k = g.input("k", {2, 3, 16, 8});
         const TensorId kt = *g.transpose("kt", k, {0, 1, 3, 2});
         const TensorId a = *g.softmax("a", *g.batch_matmul("qk", q, kt), 3);
         const TensorId o = *g.batch_matmul("o", a, q);
         const TensorId w = g.weight("w", {8, 24});
         g.mark_output(*g.transpose("t", *g.batch_matmul("p", o, w), {0, 2, 1, 3}));
         return g;
       }},
      {"slice, concat of a tensor with itself, where",
       [] {
         Graph g;
         const TensorId x = g.input("x", {10, 48});
         const TensorId a = *g.slice("a", x, 1, 5, 37);
         const std::vector<TensorId> parts{a, x, a};
         const TensorId c = *g.concat("c", parts, 1);
         const TensorId m = *g.binary("m", BinaryFunction::Greater, c, *g.sigmoid("s", c));
         g.mark_output(*g.where("w", m, c, *g.silu("u", c)));
         return g;
       }},
      {"concat of two halves, each output tile reading one of them only",
       [] {
         Graph g;
         const TensorId a = g.input("a", {4, 256});
         const TensorId b = *g.relu("b", g.input("c", {4, 256}));
         const std::vector<TensorId> parts{a, b};
         g.mark_output(*g.concat("j", parts, 0));
         return g;
       }},
      {"gather_rows",
       [] {
         Graph g;
         const TensorId table = g.weight("table", {50, 24});
         const TensorId ids = g.input("ids", {3, 17}, DType::I32);
         g.mark_output(*g.gather_rows("e", table, ids));
         return g;
       },
       50},
      {"conv2d with padding, groups, dilation; max_pool2d; global_avg_pool",
       [] {
         Graph g;
         const TensorId x = g.input("x", {2, 4, 13, 11});
         const TensorId w = g.weight("w", {6, 2, 3, 3});
         Conv2d conv;
         conv.stride = {2, 1};
         conv.padding = {1, 2, 1, 0};
         conv.dilation = {1, 2};
         conv.groups = 2;
         const TensorId y = *g.conv2d("y", x, w, conv);
         MaxPool2d pool;
         pool.kernel = {3, 2};
         pool.padding = {1, 0, 1, 1};
         const TensorId p = *g.max_pool2d("p", y, pool);
         g.mark_output(p);
         g.mark_output(*g.global_avg_pool("a", p));
         return g;
       }},
      {"reductions over leading, middle and trailing axes",
       [] {
         Graph g;
         const TensorId x = g.input("x", {6, 7, 20});
         g.mark_output(*g.reduce("a", ReduceFunction::Sum, x, {2}, true));
         g.mark_output(*g.reduce("b", ReduceFunction::Max, x, {1}, false));
         g.mark_output(*g.reduce("c", ReduceFunction::LogSumExp, x, {0, 2}, true));
         g.mark_output(*g.reduce("d", ReduceFunction::Mean, x, {}, false));
         return g;
       }},
  };
}

struct Target {
  std::uint16_t tiles;
  Placement placement;
};

// Exact schedules of every model on few and many tiles, under both placements, run on
// the tiles: the outputs equal evaluate's bit for bit, whether each phase runs its
// commands together or each command alone on what its own tile holds (which fails when
// a partition leaves out an element its kernel uses).
TEST(Simulate, EqualsEvaluateBitForBit) {
  const std::vector<Target> targets{{1, Placement::Packed}, {3, Placement::Packed}, {5, Placement::Balanced},
                                    {64, Placement::Packed}, {64, Placement::Balanced}};
  for (const Model& model : models()) {
    const Graph graph = model.build();
    const TensorValues values = values_for(graph, model.rows);
    const auto expected = evaluate(graph, values);
    ASSERT_TRUE(expected) << model.name << ": " << expected.error().message;
    for (const Target& target : targets) {
      SCOPED_TRACE(std::string(model.name) + " on " + std::to_string(target.tiles) + " tiles, " +
                   std::string(placement_name(target.placement)));
      CompilerOptions options;
      options.tile_count = target.tiles;
      options.placement = target.placement;
      options.exchange = ExchangeRule::Exact;
      const Result<Schedule> schedule = compile(graph, options);
      ASSERT_TRUE(schedule) << schedule.error().message;
      EXPECT_EQ(vok_testing::joined(vok_testing::check_schedule(graph, options, *schedule)), "");
      for (const bool alone : {false, true}) {
        const auto simulated = simulate(graph, *schedule, values, SimulateOptions{alone});
        ASSERT_TRUE(simulated) << simulated.error().message;
        ASSERT_EQ(simulated->size(), expected->size());
        for (std::size_t i = 0; i < expected->size(); ++i) {
          EXPECT_EQ(bits((*simulated)[i]), bits((*expected)[i])) << "output " << i << (alone ? " alone" : "");
        }
      }
    }
  }
}

// Products whose operands would not fit a tile whole run in steps of their inner
// dimension: on a 32 KiB window, x [8, 96] x w [96, 64] (24 KiB) and the gelu of that
// times v [64, 40] split into several steps each. Every step is an exchange and compute
// phase recording its inner indices; the checker accepts the schedule, and the outputs
// equal evaluate's bit for bit (each command alone too, so that each step's reads hold
// what its kernel uses).
TEST(Simulate, ProductsInStepsEqualEvaluateBitForBit) {
  Graph graph;
  const TensorId x = graph.input("x", {8, 96});
  const TensorId w = graph.weight("w", {96, 64});
  const TensorId v = graph.weight("v", {64, 40});
  const TensorId h = *graph.gelu("h", *graph.matmul("y", x, w));
  graph.mark_output(*graph.matmul("z", h, v));
  const TensorValues values = values_for(graph);
  const auto expected = evaluate(graph, values);
  ASSERT_TRUE(expected);
  for (const std::uint16_t tiles : {3, 4, 7, 64}) {
    SCOPED_TRACE(std::to_string(tiles) + " tiles");
    CompilerOptions options;
    options.tile_count = tiles;
    options.data_limit = options.data_base + 32 * 1024;
    options.placement = Placement::Balanced;
    options.exchange = ExchangeRule::Exact;
    const Result<Schedule> schedule = compile(graph, options);
    ASSERT_TRUE(schedule) << schedule.error().message;
    EXPECT_EQ(vok_testing::joined(vok_testing::check_schedule(graph, options, *schedule)), "");
    // Per product, its steps in order: consecutive inner ranges from 0 to k.
    for (const Op& op : graph.ops) {
      if (!std::holds_alternative<MatMul>(op.kind)) continue;
      std::vector<ElementRange> steps;
      for (const Phase& phase : schedule->phases) {
        const auto* compute = std::get_if<Compute>(&phase);
        if (compute != nullptr && compute->op == op.id && compute->inner) steps.push_back(*compute->inner);
      }
      EXPECT_EQ(steps, product_steps(graph, op, schedule->layouts, options));
      ASSERT_GE(steps.size(), 2U) << op.name;
      EXPECT_EQ(steps.front().begin, 0U);
      EXPECT_EQ(steps.back().end, graph.tensors[op.inputs[0].value].shape.back());
      for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_EQ(steps[i].begin, steps[i - 1].end);
      // The steps' operations add up to the whole product's 2mkn.
      const CostEstimate cost = estimate_cost(graph, *schedule);
      std::uint64_t flops = 0;
      for (std::size_t p = 0; p < schedule->phases.size(); ++p) {
        const auto* compute = std::get_if<Compute>(&schedule->phases[p]);
        if (compute != nullptr && compute->op == op.id) flops += cost.phases[p].flops;
      }
      const Shape& left = graph.tensors[op.inputs[0].value].shape;
      EXPECT_EQ(flops, 2 * left[0] * left[1] * graph.tensors[op.output.value].shape[1]) << op.name;
    }
    for (const bool alone : {false, true}) {
      const auto simulated = simulate(graph, *schedule, values, SimulateOptions{alone});
      ASSERT_TRUE(simulated) << simulated.error().message;
      ASSERT_EQ(simulated->size(), 1U);
      EXPECT_EQ(bits(simulated->front()), bits(expected->front())) << (alone ? "alone" : "together");
    }
    // A wide window leaves the products whole, and so does a 16-bit precision (its output
    // blocks would hold rounded sums).
    const auto stepped = [](const Schedule& s) {
      return std::ranges::any_of(s.phases, [](const Phase& phase) {
        const auto* compute = std::get_if<Compute>(&phase);
        return compute != nullptr && compute->inner;
      });
    };
    CompilerOptions half = options;
    half.precision = Precision::F16;
    half.data_limit = options.data_base + 64 * 1024;
    const Result<Schedule> half_schedule = compile(graph, half);
    ASSERT_TRUE(half_schedule) << half_schedule.error().message;
    EXPECT_FALSE(stepped(*half_schedule));
    options.data_limit = CompilerOptions{}.data_limit;
    const Result<Schedule> whole = compile(graph, options);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(stepped(*whole));
  }
}

// A step's schedule damaged: a step that starts its sum afresh loses the earlier steps'
// products, and a step's slice of w left out leaves its bytes unwritten; the checker and
// the simulator catch both.
TEST(Simulate, CatchesDamagedSteps) {
  Graph graph;
  const TensorId x = graph.input("x", {8, 96});
  const TensorId w = graph.weight("w", {96, 64});
  graph.mark_output(*graph.matmul("y", x, w));
  const TensorValues values = values_for(graph);
  CompilerOptions options;
  options.tile_count = 4;
  options.data_limit = options.data_base + 32 * 1024;
  options.exchange = ExchangeRule::Exact;
  const Schedule schedule = compile(graph, options).value();
  std::vector<std::size_t> steps;  // the phases of steps after the first
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* compute = std::get_if<Compute>(&schedule.phases[p]);
    if (compute != nullptr && compute->inner && compute->inner->begin > 0) steps.push_back(p);
  }
  ASSERT_GE(steps.size(), 1U);
  {
    Schedule damaged = schedule;
    std::get<Compute>(damaged.phases[steps.back()]).inner->begin = 0;
    const std::string complaints = vok_testing::joined(vok_testing::check_schedule(graph, options, damaged));
    EXPECT_NE(complaints.find("sums inner indices [0, "), std::string::npos) << complaints;
    const auto simulated = simulate(graph, damaged, values);
    ASSERT_TRUE(simulated) << simulated.error().message;
    EXPECT_NE(bits(simulated->front()), bits(evaluate(graph, values)->front()));
  }
  {
    Schedule damaged = schedule;
    auto& transfers = std::get<Exchange>(damaged.phases[steps.back() - 1]).transfers;
    const auto of_w = std::ranges::find(transfers, TensorId{1}, &Transfer::tensor);
    ASSERT_NE(of_w, transfers.end());
    const Transfer removed = *of_w;
    transfers.erase(of_w);
    const std::string complaints = vok_testing::joined(vok_testing::check_schedule(graph, options, damaged));
    EXPECT_NE(complaints.find("missing transfer"), std::string::npos) << complaints;
    const auto simulated = simulate(graph, damaged, values);
    ASSERT_FALSE(simulated);
    EXPECT_NE(simulated.error().message.find("tile " + std::to_string(removed.destination_tile) + " phase " +
                                             std::to_string(steps.back()) + ": "),
              std::string::npos)
        << simulated.error().message;
  }
}

TEST(Simulate, RefusesPositionalSchedules) {
  const Graph graph = one_tensor_graph({4, 512}, true);
  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule);
  const auto simulated = simulate(graph, *schedule, values_for(graph));
  ASSERT_FALSE(simulated);
  EXPECT_EQ(simulated.error().message,
            "simulate needs an exact schedule: a positional schedule estimates memory and is not a program");
}

// x [4, 512] (8 KiB, 8 tiles) times w [512, 4] (8 KiB, 8 tiles) = y [4, 4] on one tile:
// tile 0 reads all of x and w and holds only their first KiB.
Graph product_graph() {
  Graph graph;
  const TensorId x = graph.input("x", {4, 512});
  const TensorId w = graph.weight("w", {512, 4});
  graph.mark_output(*graph.matmul("y", x, w));
  return graph;
}

Schedule exact_schedule(const Graph& graph) {
  CompilerOptions options;
  options.exchange = ExchangeRule::Exact;
  return compile(graph, options).value();
}

// The blocks on tile 0 of `tensor` that hold a range an exchange delivers: every block
// there but its own share, which starts at byte 0.
std::vector<Allocation*> received_blocks(Schedule& schedule, TensorId tensor) {
  std::vector<Allocation*> blocks;
  for (Allocation& allocation : schedule.allocations) {
    if (allocation.tensor == tensor && allocation.tile == 0 && allocation.offset != 0) blocks.push_back(&allocation);
  }
  return blocks;
}

struct Damage {
  const char* name;
  std::function<void(Schedule&)> apply;
  std::string message;    // the simulator's; empty when it runs but gives other numbers
  std::string complaint;  // one line the schedule checker gives
};

// A damaged schedule fails to simulate with a message naming the tile, phase, tensor and
// range, instead of producing numbers.
TEST(Simulate, CatchesDamagedSchedules) {
  const Graph graph = product_graph();
  const TensorValues values = values_for(graph);
  const std::vector<Damage> damages{
      {"a transfer removed",
       [](Schedule& s) { std::get<Exchange>(s.phases[0]).transfers.erase(std::get<Exchange>(s.phases[0]).transfers.begin() + 2); },
       "tile 0 phase 1: tensor x bytes [3072, 4096) were never written to the blocks that hold them",
       "phase 0: missing transfer Transfer {source_tile: 3, destination_tile: 0, tensor: TensorId(0), bytes: 1024, "
       "offset: 3072} for op 0 \"y\""},
      {"a received block that no longer lives at the exchange",
       [](Schedule& s) { received_blocks(s, TensorId{1}).front()->live_from = 1; },
       "tile 0 phase 0: tensor w bytes [1024, 2048) lie outside every live block there",
       "phase 1: tile 0 reads bytes [1024, 2048) of tensor 1 \"w\", which no block live there holds"},
      {"a range read cut short",
       [](Schedule& s) {
         std::get<Compute>(s.phases[1]).commands[0].reads[0].back().end -= 1;
       },
       "",
       "phase 1: command 0 of op 0 \"y\" records other reads than the partition of its share gives"},
      {"a transfer's range cut short",
       [](Schedule& s) { std::get<Exchange>(s.phases[0]).transfers[0].bytes -= 4; },
       "tile 0 phase 1: tensor x bytes [2044, 2048) were never written to the blocks that hold them",
       "phase 1: tile 0 reads bytes [2044, 2048) of tensor 0 \"x\", which no block live there holds"},
      {"the output's block too small for what its command writes",
       [](Schedule& s) {
         for (Allocation& a : s.allocations) {
           if (a.tensor == TensorId{2}) a.size = 32;
         }
       },
       "tile 0 phase 1: tensor y bytes [0, 64) lie outside every live block there",
       "block of tensor 2 \"y\" on tile 0 has size 32, expected 64 (a share of 64 bytes raised to 16)"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    Schedule schedule = exact_schedule(graph);
    ASSERT_TRUE(simulate(graph, schedule, values));
    damage.apply(schedule);
    CompilerOptions options;
    options.exchange = ExchangeRule::Exact;
    const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, schedule);
    EXPECT_NE(std::ranges::find(complaints, damage.complaint), complaints.end()) << vok_testing::joined(complaints);
    for (const bool alone : {false, true}) {
      const auto simulated = simulate(graph, schedule, values, SimulateOptions{alone});
      if (damage.message.empty()) {
        // A read cut short leaves the kernel poison for the last element of x.
        ASSERT_TRUE(simulated);
        EXPECT_NE(bits(simulated->front()), bits(evaluate(graph, values)->front()));
      } else {
        ASSERT_FALSE(simulated);
        EXPECT_EQ(simulated.error().message, damage.message);
      }
    }
  }
}

// A block moved onto another live block of the same tile: the later write corrupts the
// earlier data, the outputs stop matching evaluate, and the checker names the overlap.
TEST(Simulate, CatchesABlockMovedOntoAnother) {
  const Graph graph = product_graph();
  const TensorValues values = values_for(graph);
  Schedule schedule = exact_schedule(graph);
  const std::vector<Allocation*> blocks = received_blocks(schedule, TensorId{0});
  ASSERT_GE(blocks.size(), 2U);
  blocks[1]->address = blocks[0]->address;
  CompilerOptions options;
  options.exchange = ExchangeRule::Exact;
  const std::string complaints = vok_testing::joined(vok_testing::check_schedule(graph, options, schedule));
  EXPECT_NE(complaints.find("tile 0: blocks of tensor 0 \"x\""), std::string::npos) << complaints;
  EXPECT_NE(complaints.find("share bytes while both are live at phase 0"), std::string::npos) << complaints;
  const auto simulated = simulate(graph, schedule, values);
  ASSERT_TRUE(simulated);
  EXPECT_NE(bits(simulated->front()), bits(evaluate(graph, values)->front()));
}

}  // namespace
}  // namespace vok_compiler::tests
