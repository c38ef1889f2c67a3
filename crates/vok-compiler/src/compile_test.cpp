#include "vok_compiler/compile.hpp"

#include <gtest/gtest.h>

#include "vok_testing/test_support.hpp"

#include <vok_testing/check_schedule.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vok_compiler/encoder.hpp"
#include "vok_compiler/layout.hpp"
#include "vok_compiler/memory_planner.hpp"

namespace vok_compiler::tests {
namespace {

constexpr std::uint32_t kBase = 0x52000;

KernelCommand command(std::uint16_t tile, std::uint64_t output, std::vector<TensorId> inputs,
                      const char* operation, const char* role) {
  return KernelCommand{tile, TensorId{output}, std::move(inputs),
                       SpecializationKey{operation, {4, 128}, 6, role, 16}};
}

// x [4, 64] times w [64, 128] gives y [4, 128]; z = gelu(y) is the output.
TEST(Compile, SmallMatmulScheduleFieldByField) {
  Graph graph;
  const TensorId x = graph.input("x", {4, 64});
  const TensorId w = graph.weight("w", {64, 128});
  const TensorId y = graph.matmul("y", x, w).value();
  const TensorId z = graph.gelu("z", y).value();
  graph.mark_output(z);

  Schedule expected;
  expected.tile_count = 64;
  expected.layouts = {
      Layout{x, {0}, Sharding::Rows, 16},
      Layout{w, first_tiles(32), Sharding::Columns, 16},
      Layout{y, {0, 1}, Sharding::Rows, 16},
      Layout{z, {0, 1}, Sharding::Rows, 16},
  };
  expected.phases = {
      Exchange{{Transfer{0, 1, x, 1024}}},
      Compute{OpId{0},
              {command(0, 2, {x, w}, "matmul", "body"), command(1, 2, {x, w}, "matmul", "tail")}},
      Compute{OpId{1}, {command(0, 3, {y}, "gelu", "body"), command(1, 3, {y}, "gelu", "tail")}},
  };
  // Lifetimes: x and w [0, 1], y [1, 2], z [2, 3]. On tile 0, x, w and y stack up and z
  // reuses x's bytes; on tile 1, y sits above w and z reuses w's bytes.
  expected.allocations.push_back({x, 0, kBase, 1024, 0, 1});
  expected.allocations.push_back({w, 0, kBase + 1024, 1024, 0, 1});
  for (std::uint16_t tile = 1; tile < 32; ++tile) {
    expected.allocations.push_back({w, tile, kBase, 1024, 0, 1});
  }
  expected.allocations.push_back({y, 0, kBase + 2048, 1024, 1, 2});
  expected.allocations.push_back({y, 1, kBase + 1024, 1024, 1, 2});
  expected.allocations.push_back({z, 0, kBase, 1024, 2, 3});
  expected.allocations.push_back({z, 1, kBase, 1024, 2, 3});
  expected.peak_sram[0] = 3072;
  expected.peak_sram[1] = 2048;
  for (std::uint16_t tile = 2; tile < 32; ++tile) expected.peak_sram[tile] = 1024;

  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->allocations.size(), 37U);
  EXPECT_EQ(*schedule, expected);
}

// Each element-wise activation is laid out, placed and planned as gelu is: the schedule
// of x -> matmul -> activation equals gelu's but for the kernel name.
TEST(Compile, ActivationsCompileAsGeluDoes) {
  const auto build = [](const std::function<Result<TensorId>(Graph&, TensorId)>& activation) {
    Graph graph;
    const TensorId x = graph.input("x", {4, 64});
    const TensorId w = graph.weight("w", {64, 128});
    const TensorId y = graph.matmul("y", x, w).value();
    graph.mark_output(activation(graph, y).value());
    return compile(graph, CompilerOptions{});
  };
  const Result<Schedule> gelu = build([](Graph& g, TensorId y) { return g.gelu("z", y); });
  ASSERT_TRUE(gelu.has_value()) << gelu.error();
  struct Case {
    const char* name;
    std::function<Result<TensorId>(Graph&, TensorId)> activation;
  };
  const std::vector<Case> cases = {
      {"relu", [](Graph& g, TensorId y) { return g.relu("z", y); }},
      {"sigmoid", [](Graph& g, TensorId y) { return g.sigmoid("z", y); }},
      {"silu", [](Graph& g, TensorId y) { return g.silu("z", y); }},
      {"tanh", [](Graph& g, TensorId y) { return g.tanh("z", y); }},
      {"leaky_relu", [](Graph& g, TensorId y) { return g.leaky_relu("z", y, 0.2F); }},
      {"gelu_erf", [](Graph& g, TensorId y) { return g.gelu_erf("z", y); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule expected = *gelu;
    auto& commands = std::get<Compute>(expected.phases.back()).commands;
    ASSERT_EQ(commands.size(), 2U);
    for (KernelCommand& command : commands) command.specialization.operation = c.name;
    const Result<Schedule> schedule = build(c.activation);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_EQ(*schedule, expected);
  }
}

// Broadcasting binary operations and rms_norm: on equal shapes sub and div compile as add
// does and rms_norm as layer_norm does, but for the kernel name; a broadcast operand
// compiles at its own (smaller) size.
TEST(Compile, BroadcastsAndRmsNormCompileAsTheirEqualShapeForms) {
  const auto build = [](const Shape& right_shape,
                        const std::function<Result<TensorId>(Graph&, TensorId, TensorId)>& operation) {
    Graph graph;
    const TensorId x = graph.input("x", {4, 64});
    const TensorId w = graph.weight("w", {64, 128});
    const TensorId b = graph.weight("b", right_shape);
    const TensorId y = graph.matmul("y", x, w).value();
    graph.mark_output(operation(graph, y, b).value());
    return compile(graph, CompilerOptions{});
  };
  struct Case {
    const char* name;
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> baseline;
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> operation;
  };
  const auto add = [](Graph& g, TensorId y, TensorId b) { return g.add("z", y, b); };
  const std::vector<Case> cases = {
      {"sub", add, [](Graph& g, TensorId y, TensorId b) { return g.sub("z", y, b); }},
      {"div", add, [](Graph& g, TensorId y, TensorId b) { return g.div("z", y, b); }},
      {"add_broadcast", add, [](Graph& g, TensorId y, TensorId b) { return g.add_broadcast("z", y, b); }},
      {"mul_broadcast", add, [](Graph& g, TensorId y, TensorId b) { return g.mul_broadcast("z", y, b); }},
      {"rms_norm", [](Graph& g, TensorId y, TensorId) { return g.layer_norm("z", y, 1e-6F); },
       [](Graph& g, TensorId y, TensorId) { return g.rms_norm("z", y, 1e-6F); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Schedule> baseline = build({4, 128}, c.baseline);
    ASSERT_TRUE(baseline.has_value()) << baseline.error();
    Schedule expected = *baseline;
    auto& commands = std::get<Compute>(expected.phases.back()).commands;
    ASSERT_FALSE(commands.empty());
    for (KernelCommand& command : commands) command.specialization.operation = c.name;
    const Result<Schedule> schedule = build({4, 128}, c.operation);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_EQ(*schedule, expected);
  }
  // A bias vector: compiled, its allocation the vector's 512 bytes, not the matrix's.
  const Result<Schedule> bias =
      build({128}, [](Graph& g, TensorId y, TensorId b) { return g.add_broadcast("z", y, b); });
  ASSERT_TRUE(bias.has_value()) << bias.error();
  const auto& commands = std::get<Compute>(bias->phases.back()).commands;
  ASSERT_FALSE(commands.empty());
  for (const KernelCommand& command : commands) EXPECT_EQ(command.specialization.operation, "add_broadcast");
  std::uint64_t bias_bytes = 0;
  for (const Allocation& allocation : bias->allocations) {
    if (allocation.tensor == TensorId{2}) bias_bytes += allocation.size;
  }
  EXPECT_EQ(bias_bytes, 512U);
}

// A small image network compiles, each vision operation under its kernel name, to a
// schedule the checker finds sound.
TEST(Compile, VisionOperationsCompile) {
  Graph graph;
  const TensorId x = graph.input("x", {1, 3, 16, 16});
  const TensorId w1 = graph.weight("w1", {8, 3, 3, 3});
  const TensorId w2 = graph.weight("w2", {8, 2, 3, 3});
  const TensorId c1 = *graph.conv2d("c1", x, w1, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1});
  const TensorId p = *graph.max_pool2d("p", *graph.relu("r", c1), MaxPool2d{{2, 2}, {2, 2}, {0, 0, 0, 0}, {1, 1}});
  const TensorId c2 = *graph.conv2d("c2", p, w2, Conv2d{{2, 2}, {1, 1, 1, 1}, {1, 1}, 4});
  graph.mark_output(*graph.global_avg_pool("a", c2));
  const CompilerOptions options{};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
  // The tensors each kernel name writes.
  std::map<std::string, std::set<std::uint64_t>> written;
  for (const Phase& phase : schedule->phases) {
    if (const auto* compute = std::get_if<Compute>(&phase)) {
      for (const KernelCommand& command : compute->commands) {
        written[command.specialization.operation].insert(command.output.value);
      }
    }
  }
  const TensorId a = graph.outputs.front();
  EXPECT_EQ(written["conv2d"], (std::set<std::uint64_t>{c1.value, c2.value}));
  EXPECT_EQ(written["max_pool2d"], (std::set<std::uint64_t>{p.value}));
  EXPECT_EQ(written["global_avg_pool"], (std::set<std::uint64_t>{a.value}));
}

// A where with all three operands broadcast compiles under both placements to a schedule
// the checker finds sound: its kernel is named "where", reads the three operands in
// order, and every operand on fewer tiles than the result is brought to its tiles.
TEST(Compile, WhereCompilesUnderBothPlacements) {
  Graph graph;
  const TensorId c = graph.input("c", {64, 1});
  const TensorId a = graph.input("a", {64});
  const TensorId b = graph.weight("b", {8, 1, 64});
  const TensorId s = *graph.where("s", c, a, b);
  graph.mark_output(*graph.relu("r", s));
  ASSERT_EQ(graph.tensors[s.value].shape, (Shape{8, 64, 64}));
  for (const Placement placement : {Placement::Packed, Placement::Balanced}) {
    SCOPED_TRACE(placement == Placement::Packed ? "packed" : "balanced");
    const CompilerOptions options{.placement = placement};
    const Result<Schedule> schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
    ASSERT_EQ(schedule->layouts[s.value].tiles.size(), options.tile_count);  // 128 KiB: every tile
    const auto& exchange = std::get<Exchange>(schedule->phases[0]);
    std::set<std::uint64_t> sent;
    for (const Transfer& transfer : exchange.transfers) sent.insert(transfer.tensor.value);
    EXPECT_EQ(sent, (std::set<std::uint64_t>{c.value, a.value, b.value}));
    const auto& compute = std::get<Compute>(schedule->phases[1]);
    ASSERT_EQ(compute.commands.size(), options.tile_count);
    EXPECT_EQ(compute.commands[0].specialization.operation, "where");
    EXPECT_EQ(compute.commands[0].inputs, (std::vector<TensorId>{c, a, b}));
  }
}

TEST(Compile, RejectsOptionsAfterTheGraph) {
  struct Case {
    const char* label;
    Graph graph;
    CompilerOptions options;
    CompileError error;
  };
  const std::vector<Case> cases = {
      {"no tiles", one_tensor_graph({4}, true), {0, kBase, 0xE0000}, CompileError::graph("invalid compiler options")},
      {"empty window", one_tensor_graph({4}, true), {64, kBase, kBase}, CompileError::graph("invalid compiler options")},
      {"inverted window", one_tensor_graph({4}, true), {64, 10, 5}, CompileError::graph("invalid compiler options")},
      {"graph first", Graph{}, {0, kBase, kBase}, CompileError::graph("graph has no outputs")},
      // One byte of window passes the options check; no 16-byte block fits in it.
      {"one byte", one_tensor_graph({4}, true), {64, kBase, kBase + 1},
       CompileError::memory("tile 0 exceeds data limit allocating x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<Schedule> schedule = compile(c.graph, c.options);
    ASSERT_FALSE(schedule.has_value());
    EXPECT_EQ(schedule.error(), c.error);
  }
}

TEST(Compile, ExchangesBringInputSharesToOutputTiles) {
  // Each graph: input a, weight b, y = matmul(a, b); the shapes fix the tile counts.
  struct Case {
    const char* label;
    Shape a;
    Shape b;
    std::vector<Transfer> transfers;  // of the phase before y, empty for no exchange
  };
  const std::vector<Case> cases = {
      // a on 1 tile, y [2, 512] on 4 tiles; b [4, 512] is a Columns weight on 8 tiles.
      {"one to four", {2, 4}, {4, 512},
       {{0, 1, TensorId{0}, 32}, {0, 2, TensorId{0}, 32}, {0, 3, TensorId{0}, 32}}},
      // a [3, 256] on 3 tiles, b [256, 256] on 64 tiles, y [3, 256] on 3 tiles: nothing.
      {"equal tiles", {3, 256}, {256, 256}, {}},
      // a [32, 256] on 32 tiles, b [256, 2] on 2 tiles, y [32, 2] on 1 tile: nothing.
      {"wide input", {32, 256}, {256, 2}, {}},
      // a [3, 256] on 3 tiles, b [256, 300] on 64 tiles, y [3, 300] on 4 tiles: 0 -> 3.
      {"three to four", {3, 256}, {256, 300}, {{0, 3, TensorId{0}, 1024}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    const TensorId a = graph.input("a", c.a);
    const TensorId b = graph.weight("b", c.b);
    graph.mark_output(graph.matmul("y", a, b).value());
    const Result<Schedule> schedule = compile(graph, CompilerOptions{});
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    if (c.transfers.empty()) {
      ASSERT_EQ(schedule->phases.size(), 1U);
    } else {
      ASSERT_EQ(schedule->phases.size(), 2U);
      EXPECT_EQ(schedule->phases[0], Phase{Exchange{c.transfers}});
    }
    EXPECT_TRUE(std::holds_alternative<Compute>(schedule->phases.back()));
  }
}

// Balanced placement on 5 tiles: x [16, 1] on tile 0, w [1, 64] on tile 1, y = x w
// [16, 64] (4 KiB, no input as wide) from the cursor on tiles 2, 3, 4, 0, then w2 [64, 80]
// and v = y w2 over every tile. The exchange rule works on positions in the tile lists,
// so a list that wraps past the last tile exchanges the same way, and with received
// pieces planned every piece gets a block on its destination, live from its exchange to
// the compute phase that reads it.
TEST(Compile, BalancedListsThatWrapExchangeByPosition) {
  Graph graph;
  const TensorId x = graph.input("x", {16, 1});
  const TensorId w = graph.weight("w", {1, 64});
  const TensorId y = graph.matmul("y", x, w).value();
  const TensorId w2 = graph.weight("w2", {64, 80});
  const TensorId v = graph.matmul("v", y, w2).value();
  graph.mark_output(v);
  const CompilerOptions options{.tile_count = 5, .placement = Placement::Balanced};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->layouts[y.value].tiles, (std::vector<std::uint16_t>{2, 3, 4, 0}));
  EXPECT_EQ(schedule->layouts[v.value].tiles, (std::vector<std::uint16_t>{0, 1, 2, 3, 4}));
  ASSERT_EQ(schedule->phases.size(), 4U);
  EXPECT_EQ(std::get<Exchange>(schedule->phases[0]).transfers,
            (std::vector<Transfer>{{0, 2, x, 64}, {0, 3, x, 64}, {0, 4, x, 64},
                                   {1, 2, w, 256}, {1, 3, w, 256}, {1, 4, w, 256}, {1, 0, w, 256}}));
  // Position i of v's tiles gets y's tile at position i mod 4: 2, 3, 4, 0, then 2 again.
  EXPECT_EQ(std::get<Exchange>(schedule->phases[2]).transfers,
            (std::vector<Transfer>{{2, 0, y, 1024}, {3, 1, y, 1024}, {4, 2, y, 1024}, {0, 3, y, 1024},
                                   {2, 4, y, 1024}}));
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});

  // 16 own blocks and one per transfer. A piece lives from its exchange to the compute
  // phase after it; y's own blocks live from phase 1 to phase 3, which reads y, so on
  // tiles 0 and 4 they and the pieces of y received at phase 2 live side by side.
  EXPECT_EQ(schedule->allocations.size(), 16U + 7U + 5U);
  const auto blocks_of = [&](TensorId tensor, std::uint16_t tile) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> lives;
    for (const Allocation& block : schedule->allocations) {
      if (block.tensor == tensor && block.tile == tile) lives.emplace_back(block.live_from, block.live_until);
    }
    return lives;
  };
  using Lives = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(blocks_of(x, 4), (Lives{{0, 1}}));
  EXPECT_EQ(blocks_of(w, 0), (Lives{{0, 1}}));
  EXPECT_EQ(blocks_of(y, 0), (Lives{{1, 3}, {2, 3}}));
  EXPECT_EQ(blocks_of(y, 4), (Lives{{1, 3}, {2, 3}}));
  EXPECT_EQ(blocks_of(y, 1), (Lives{{2, 3}}));

  // Without received pieces the same layouts and phases, and only the own blocks.
  CompilerOptions unplanned = options;
  unplanned.received_pieces = ReceivedPieces::Unplanned;
  const Result<Schedule> own = compile(graph, unplanned);
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->layouts, schedule->layouts);
  EXPECT_EQ(own->phases, schedule->phases);
  EXPECT_EQ(own->allocations.size(), 16U);
  EXPECT_EQ(vok_testing::check_schedule(graph, unplanned, *own), std::vector<std::string>{});
}

// An operand listed twice is sent once under both placements: a concat of f with
// itself (f on one tile, the result on two) and a where reading a twice. Before, the
// packed placement sent f twice to tile 1 and refused its own exchange.
TEST(Compile, RepeatedOperandIsSentOnceUnderBothPlacements) {
  Graph graph;
  const TensorId f = graph.input("f", {256});  // 1 KiB: one tile
  const TensorId c = graph.input("c", {2, 1});
  const TensorId joined = *graph.concat("j", std::vector<TensorId>{f, f}, 0);  // two tiles
  const TensorId picked = *graph.where("s", c, f, f);  // [2, 256]: two tiles
  graph.mark_output(joined);
  graph.mark_output(picked);
  for (const Placement placement : {Placement::Packed, Placement::Balanced}) {
    SCOPED_TRACE(placement == Placement::Packed ? "packed" : "balanced");
    const CompilerOptions options{.placement = placement};
    const Result<Schedule> schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
    std::size_t exchanges = 0;
    for (const Phase& phase : schedule->phases) {
      const auto* exchange = std::get_if<Exchange>(&phase);
      if (exchange == nullptr) continue;
      ++exchanges;
      // Each (destination, tensor) once: f reaches each tile that lacks it exactly once.
      std::set<std::pair<std::uint16_t, std::uint64_t>> seen;
      for (const Transfer& transfer : exchange->transfers) {
        EXPECT_TRUE(seen.emplace(transfer.destination_tile, transfer.tensor.value).second)
            << "tensor " << transfer.tensor.value << " sent twice to tile " << transfer.destination_tile;
      }
    }
    EXPECT_GE(exchanges, 1U);
  }
  // Under Packed: f on tile 0, the concat on tiles 0 and 1, so one transfer of f.
  const Result<Schedule> packed = compile(graph, CompilerOptions{});
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(std::get<Exchange>(packed->phases[0]).transfers, (std::vector<Transfer>{{0, 1, f, 1024}}));
}

// Under Balanced placement an output seldom starts where its input does, so an input
// listed twice is sent once instead of refusing an ordinary graph such as x * x.
TEST(Compile, BalancedSendsAnInputListedTwiceOnce) {
  // Assembled directly, as above: x (2 elements) on tile 0 and y = x * x over 4 tiles,
  // which no input is as wide as, from the cursor at tile 1.
  Graph graph;
  const TensorId x = graph.input("x", {2});
  graph.tensors.push_back(Tensor{TensorId{1}, "y", DType::F32, {1024}, TensorKind::Intermediate, OpId{0}});
  graph.ops.push_back(Op{OpId{0}, "y", Mul{}, {x, x}, TensorId{1}});
  graph.mark_output(TensorId{1});
  const CompilerOptions options{.placement = Placement::Balanced};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->layouts[1].tiles, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(std::get<Exchange>(schedule->phases[0]).transfers,
            (std::vector<Transfer>{{0, 1, x, 8}, {0, 2, x, 8}, {0, 3, x, 8}, {0, 4, x, 8}}));
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
}

// A gather's table that spans every tile stays where it is: the gather's result takes
// the table's first tiles, so no share of the table is sent again (an embedding table is
// often a model's largest weight). A product reading the same table over every tile
// still takes its tiles elsewhere (here its other operand's) and is sent the table.
TEST(Compile, BalancedGatherKeepsItsTableInPlace) {
  Graph graph;
  const TensorId ids = graph.input("ids", {8}, DType::I32);           // 1 tile: tile 0
  const TensorId table = graph.weight("table", {64, 64});             // 16 KiB: every tile of 8
  const TensorId rows = graph.gather_rows("rows", table, ids).value();  // 2 KiB: 2 tiles
  const TensorId x = graph.input("x", {1, 64});                       // 1 tile, from the cursor
  const TensorId y = graph.matmul("y", x, table).value();             // 1 tile: x's
  graph.mark_output(rows);
  graph.mark_output(y);
  const CompilerOptions options{.tile_count = 8, .placement = Placement::Balanced};
  const Result<Schedule> schedule = compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule->layouts[table.value].tiles.size(), 8U);
  EXPECT_EQ(schedule->layouts[rows.value].tiles, (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(schedule->layouts[x.value].tiles, (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(schedule->layouts[y.value].tiles, (std::vector<std::uint16_t>{1}));
  // The table is sent only to the product's tile, never to the gather's.
  std::vector<Transfer> of_table;
  for (const Phase& phase : schedule->phases) {
    if (const auto* exchange = std::get_if<Exchange>(&phase)) {
      for (const Transfer& transfer : exchange->transfers) {
        if (transfer.tensor == table) of_table.push_back(transfer);
      }
    }
  }
  ASSERT_FALSE(of_table.empty());
  for (const Transfer& transfer : of_table) EXPECT_EQ(transfer.destination_tile, 1U);
  EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
}

TEST(Compile, ValidateTransfersChecksInOrder) {
  struct Case {
    const char* label;
    std::vector<Transfer> transfers;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"distinct", {{0, 1, TensorId{0}, 4}, {0, 2, TensorId{0}, 4}, {0, 1, TensorId{1}, 4}}, ""},
      {"same tile", {{2, 2, TensorId{0}, 4}}, "invalid exchange transfer"},
      {"zero bytes", {{0, 1, TensorId{0}, 0}}, "invalid exchange transfer"},
      {"source not in key", {{0, 3, TensorId{5}, 4}, {1, 3, TensorId{5}, 4}},
       "multiple sends target one tensor region in an epoch"},
      {"first rule first for one transfer", {{0, 3, TensorId{5}, 4}, {3, 3, TensorId{5}, 4}},
       "invalid exchange transfer"},
      {"earliest transfer decides", {{0, 3, TensorId{5}, 4}, {1, 3, TensorId{5}, 4}, {4, 4, TensorId{1}, 4}},
       "multiple sends target one tensor region in an epoch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<void> result = validate_transfers(c.transfers);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), CompileError::graph(c.error));
    }
  }
}

TEST(Compile, CommandsRolesAndPeakKeys) {
  // y [8, 32] spans one tile: a single "tail" command; only tile 0 gets a peak.
  const Result<Schedule> narrow = compile(one_tensor_graph({8, 32}, true), CompilerOptions{});
  ASSERT_TRUE(narrow.has_value());
  const auto& commands = std::get<Compute>(narrow->phases[0]).commands;
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].specialization.role, "tail");
  EXPECT_EQ(commands[0].specialization.worker_count, 6);
  EXPECT_EQ(narrow->peak_sram.size(), 1U);

  // A 32 KiB tensor spans tiles 0 to 31; tiles 32 to 63 hold nothing and have no peak.
  const Result<Schedule> wide = compile(one_tensor_graph({32, 256}, true), CompilerOptions{});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->peak_sram.size(), 32U);
  EXPECT_EQ(wide->peak_sram.rbegin()->first, 31);
  const auto& wide_commands = std::get<Compute>(wide->phases[0]).commands;
  ASSERT_EQ(wide_commands.size(), 32U);
  for (std::size_t i = 0; i < wide_commands.size(); ++i) {
    EXPECT_EQ(wide_commands[i].tile, i);
    EXPECT_EQ(wide_commands[i].specialization.role, i == 31 ? "tail" : "body");
  }
}

TEST(Compile, DefaultEncoderSchedule) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  const Result<Schedule> schedule = compile(graph, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  EXPECT_EQ(schedule, compile(graph, CompilerOptions{}));

  ASSERT_EQ(schedule->phases.size(), 17U);
  // Phase 7 precedes "attention_context" (op 7), phase 12 precedes "ffn_up" (op 11).
  std::vector<Transfer> softmax_out;
  for (std::uint16_t tile = 4; tile < 8; ++tile) {
    softmax_out.push_back({static_cast<std::uint16_t>(tile - 4), tile, TensorId{13}, 1024});
  }
  std::vector<Transfer> norm2_out;
  for (std::uint16_t tile = 8; tile < 32; ++tile) {
    norm2_out.push_back({static_cast<std::uint16_t>(tile % 8), tile, TensorId{17}, 1024});
  }
  EXPECT_EQ(schedule->phases[7], Phase{Exchange{softmax_out}});
  EXPECT_EQ(schedule->phases[12], Phase{Exchange{norm2_out}});
  EXPECT_EQ(std::get<Compute>(schedule->phases[8]).op, OpId{7});
  EXPECT_EQ(std::get<Compute>(schedule->phases[13]).op, OpId{11});
  std::size_t exchanges = 0;
  for (const Phase& phase : schedule->phases) exchanges += phase.index() == 0 ? 1 : 0;
  EXPECT_EQ(exchanges, 2U);

  ASSERT_EQ(schedule->allocations.size(), 360U);
  for (const Allocation& allocation : schedule->allocations) EXPECT_EQ(allocation.size, 1024U);
  ASSERT_EQ(schedule->peak_sram.size(), 64U);
  for (const auto& [tile, peak] : schedule->peak_sram) {
    SCOPED_TRACE(tile);
    const std::uint32_t expected = tile < 8 ? 9216 : tile < 16 ? 6144 : tile < 32 ? 3072 : 2048;
    EXPECT_EQ(peak, expected);
  }
}

// Records assembled by hand, which validation accepts but whose phases would read a
// tensor before the op that writes it has run, or that name a producer that does not
// write the tensor: compile refuses them before any layout or phase is built.
TEST(Compile, RefusesReadsBeforeWritesAndStrayProducers) {
  // x -> a = gelu(x) -> b = gelu(a) -> c = add(a, b), built in order; the cases reorder
  // or relink the records.
  const auto chain = [] {
    Graph graph;
    const TensorId x = graph.input("x", {2, 512});
    const TensorId a = *graph.gelu("a", x);
    const TensorId b = *graph.gelu("b", a);
    graph.mark_output(*graph.add("c", a, b));
    return graph;
  };
  struct Case {
    const char* label;
    std::function<void(Graph&)> edit;
    std::string error;  // empty: compiles
  };
  const std::vector<Case> cases = {
      {"in order", [](Graph&) {}, ""},
      // op 0 reads b, which op 1 writes.
      {"reads the output of a later op",
       [](Graph& g) {
         g.ops[0].inputs = {TensorId{2}};
         g.ops[1].inputs = {TensorId{0}};
       },
       "op a: reads tensor b before it is written"},
      {"reads its own output", [](Graph& g) { g.ops[1].inputs = {TensorId{2}}; },
       "op b: reads tensor b before it is written"},
      {"second input later", [](Graph& g) { g.ops[0].inputs = {TensorId{0}, TensorId{3}}; },
       "op a: reads tensor c before it is written"},
      {"first op in graph order decides",
       [](Graph& g) {
         g.ops[1].inputs = {TensorId{3}};
         g.ops[2].inputs = {TensorId{3}, TensorId{3}};
       },
       "op b: reads tensor c before it is written"},
      {"producer names no op", [](Graph& g) { g.tensors[0].producer = OpId{3}; },
       "tensor x: producer names no op that writes it"},
      {"producer beyond 64-bit ids", [](Graph& g) { g.tensors[0].producer = OpId{~std::uint64_t{0}}; },
       "tensor x: producer names no op that writes it"},
      // Op 0 writes a, not x: x is read as if written, yet nothing writes it.
      {"producer writes another tensor", [](Graph& g) { g.tensors[0].producer = OpId{0}; },
       "tensor x: producer names no op that writes it"},
      {"producers before order",
       [](Graph& g) {
         g.ops[1].inputs = {TensorId{2}};
         g.tensors[0].producer = OpId{9};
       },
       "tensor x: producer names no op that writes it"},
      {"validation first",
       [](Graph& g) {
         g.ops[1].inputs = {TensorId{2}};
         g.tensors[1].producer.reset();
       },
       "invalid op a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph = chain();
    c.edit(graph);
    // Refused before the options are looked at, like every other graph fault.
    for (const CompilerOptions& options : {CompilerOptions{}, CompilerOptions{.tile_count = 0}}) {
      const Result<Schedule> schedule = compile(graph, options);
      if (c.error.empty()) {
        if (options.tile_count == 0) continue;
        ASSERT_TRUE(schedule.has_value()) << schedule.error();
        EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
      } else {
        ASSERT_FALSE(schedule.has_value());
        EXPECT_EQ(schedule.error(), CompileError::graph(c.error));
      }
    }
  }
}

// Schedules of graphs of every shape the compiler distinguishes, each checked against
// every rule a schedule must satisfy.
TEST(Compile, SchedulesKeepEveryRule) {
  struct Case {
    std::string label;
    Graph graph;
    CompilerOptions options;
  };
  std::vector<Case> cases;
  const EncoderConfig small{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  for (const std::uint16_t tiles : {1, 3, 64, 65535}) {
    cases.push_back({"encoder on " + std::to_string(tiles), encoder_graph(EncoderConfig{}).value(),
                     CompilerOptions{.tile_count = tiles}});
  }
  cases.push_back({"stack of three", encoder_stack_graph(EncoderConfig{}, 3).value(), CompilerOptions{}});
  cases.push_back({"small stack, unaligned base", encoder_stack_graph(small, 2).value(),
                   CompilerOptions{.tile_count = 5, .data_base = 7, .data_limit = 1 << 20}});
  {
    // Weights declared late, outputs read again, a dead result and an input listed twice.
    Graph graph;
    const TensorId a = graph.input("a", {2, 4});
    const TensorId y = *graph.matmul("y", a, graph.weight("b", {4, 512}));
    const TensorId s = *graph.add("s", y, y);
    (void)graph.gelu("dead", s);
    const TensorId late = graph.weight("late", {2, 512});
    const TensorId t = *graph.add("t", s, late);
    graph.mark_output(y);
    graph.mark_output(*graph.transpose("u", t, {1, 0}));
    cases.push_back({"late weight and dead result", graph, CompilerOptions{}});
    cases.push_back({"same on two tiles", graph, CompilerOptions{.tile_count = 2}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<Schedule> schedule = compile(c.graph, c.options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    const std::vector<std::string> complaints = vok_testing::check_schedule(c.graph, c.options, *schedule);
    EXPECT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
  }
}

TEST(Compile, ScheduleOutlivesTheGraph) {
  Result<Schedule> schedule;
  {
    const Graph graph = encoder_graph(EncoderConfig{}).value();
    schedule = compile(graph, CompilerOptions{});
  }
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->layouts.size(), 22U);
}

}  // namespace
}  // namespace vok_compiler::tests
