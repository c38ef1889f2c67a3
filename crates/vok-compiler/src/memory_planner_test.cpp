#include "vok_compiler/memory_planner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>
#include <vok_testing/check_schedule.hpp>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/layout.hpp"

namespace vok_compiler::tests {
namespace {

constexpr std::uint32_t kBase = 0x52000;

// Layouts on the given tiles with alignment 16, one per tensor.
std::vector<Layout> layouts_on(const Graph& graph, std::vector<std::uint16_t> tiles) {
  std::vector<Layout> layouts;
  for (const Tensor& tensor : graph.tensors) {
    layouts.push_back(Layout{tensor.id, tiles, Sharding::Rows, 16});
  }
  return layouts;
}

// One compute phase per op, in op order.
std::vector<Phase> compute_phases(const Graph& graph) {
  std::vector<Phase> phases;
  for (const Op& op : graph.ops) phases.emplace_back(Compute{op.id, {}});
  return phases;
}

// x [4, 8] input, w [8, 8] weight, y = x w, z = gelu(y) the output.
Graph worked_example() {
  Graph graph;
  const TensorId x = graph.input("x", {4, 8});
  const TensorId w = graph.weight("w", {8, 8});
  const TensorId y = graph.matmul("y", x, w).value();
  graph.mark_output(graph.gelu("z", y).value());
  return graph;
}

TEST(MemoryPlanner, AlignAndOverlapHelpers) {
  EXPECT_EQ(align_u32(0, 16), 0U);
  EXPECT_EQ(align_u32(130, 16), 144U);
  EXPECT_EQ(align_u32(144, 16), 144U);
  EXPECT_EQ(align_u32(1, 1), 1U);
  EXPECT_EQ(align_u32(7, 0), 7U);  // no division by zero
  EXPECT_TRUE(lifetimes_overlap(0, 1, 1, 2));  // touching at one phase counts
  EXPECT_TRUE(lifetimes_overlap(1, 2, 0, 1));
  EXPECT_FALSE(lifetimes_overlap(0, 0, 1, 2));
  EXPECT_TRUE(lifetimes_overlap(0, 5, 2, 3));
}

TEST(MemoryPlanner, WorkedExample) {
  const Graph graph = worked_example();
  const std::vector<Layout> layouts = layouts_on(graph, {0});
  const std::vector<Phase> phases = compute_phases(graph);
  const Result<std::vector<Allocation>> plan = plan_memory(graph, layouts, phases, CompilerOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  const std::vector<Allocation> expected = {
      {TensorId{0}, 0, 0x52000, 128, 0, 0},
      {TensorId{1}, 0, 0x52080, 256, 0, 0},  // moved past x
      {TensorId{2}, 0, 0x52180, 128, 0, 1},  // moved past x, then past w
      {TensorId{3}, 0, 0x52000, 128, 1, 2},  // on top of x, whose life has ended
  };
  EXPECT_EQ(*plan, expected);

  CompilerOptions tight;
  tight.data_limit = 0x52180;
  EXPECT_EQ(plan_memory(graph, layouts, phases, tight).error(),
            CompileError::memory("tile 0 exceeds data limit allocating y"));
  tight.data_limit = 0x52200;  // y's block ends exactly at the limit
  EXPECT_TRUE(plan_memory(graph, layouts, phases, tight).has_value());
}

TEST(MemoryPlanner, LifetimesFollowReadsExchangesAndOutputs) {
  // x -> a = gelu(x) [phase 0]; exchange of a [phase 1]; b = gelu(a) [2]; c = add(a, b) [3],
  // and a is also an output, read later than its last reader: it lives to the end.
  Graph graph;
  const TensorId x = graph.input("x", {4});
  const TensorId a = graph.gelu("a", x).value();
  const TensorId b = graph.gelu("b", a).value();
  const TensorId c = graph.add("c", a, b).value();
  graph.mark_output(c);
  graph.mark_output(a);
  const std::vector<Phase> phases = {
      Compute{OpId{0}, {}}, Exchange{{Transfer{0, 1, b, 16}}}, Compute{OpId{1}, {}},
      Compute{OpId{2}, {}}};
  // b is written at phase 2 but sent at phase 1 in this hand-made list: its block is
  // reserved from the send on, and its last read (the add at 3) ends it.
  const Result<std::vector<Allocation>> plan =
      plan_memory(graph, layouts_on(graph, {0}), phases, CompilerOptions{});
  ASSERT_TRUE(plan.has_value());
  using Life = std::pair<std::uint64_t, std::uint64_t>;
  const auto life = [&](TensorId id) {
    return Life{(*plan)[id.value].live_from, (*plan)[id.value].live_until};
  };
  EXPECT_EQ(life(x), Life(0, 0));
  EXPECT_EQ(life(a), Life(0, 4));
  EXPECT_EQ(life(b), Life(1, 3));
  EXPECT_EQ(life(c), Life(3, 4));
}

TEST(MemoryPlanner, ExchangeKeepsASentTensorLive) {
  Graph graph;
  const TensorId x = graph.input("x", {4});
  const TensorId y = graph.gelu("y", x).value();
  const TensorId z = graph.gelu("z", x).value();
  graph.mark_output(z);
  (void)y;
  // y is never read by an op, but an exchange at phase 2 sends it.
  const std::vector<Phase> phases = {Compute{OpId{0}, {}}, Compute{OpId{1}, {}},
                                     Exchange{{Transfer{0, 1, y, 16}}}};
  const auto plan = plan_memory(graph, layouts_on(graph, {0}), phases, CompilerOptions{});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[1].live_until, 2U);
}

TEST(MemoryPlanner, WrittenButNeverReadTensorLivesWhileWritten) {
  // a2 is live over [1, 3]; b is written at phase 2 from a2 and never read. Were its
  // lifetime [2, 0], it would not overlap a2 and could take a2's bytes while reading it.
  Graph graph;
  const TensorId x = graph.input("x", {4});
  const TensorId a = graph.gelu("a", x).value();
  const TensorId a2 = graph.gelu("a2", a).value();
  const TensorId b = graph.gelu("b", a2).value();
  graph.mark_output(graph.gelu("c", a2).value());
  const auto plan =
      plan_memory(graph, layouts_on(graph, {0}), compute_phases(graph), CompilerOptions{});
  ASSERT_TRUE(plan.has_value());
  const Allocation& written = (*plan)[b.value];
  const Allocation& read = (*plan)[a2.value];
  EXPECT_EQ(written.live_from, 2U);
  EXPECT_EQ(written.live_until, 2U);
  EXPECT_TRUE(written.address + written.size <= read.address ||
              read.address + read.size <= written.address);
}

TEST(MemoryPlanner, NoOperationsPacksEveryTensorFromTheBase) {
  Graph graph;
  graph.input("a", {4});
  graph.weight("b", {8});
  graph.mark_output(graph.input("c", {2}));
  const auto plan = plan_memory(graph, layouts_on(graph, {0}), {}, CompilerOptions{});
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)[0].address, kBase);
  EXPECT_EQ((*plan)[1].address, kBase + 16);
  EXPECT_EQ((*plan)[2].address, kBase + 48);
  EXPECT_EQ((*plan)[2].live_until, 0U);
}

TEST(MemoryPlanner, UnalignedBaseOnlyForTheFirstBlock) {
  Graph graph;
  graph.input("a", {3});   // 12 bytes, 16 reserved
  graph.input("b", {3});
  graph.mark_output(graph.input("c", {3}));
  CompilerOptions options;
  options.data_base = 0x1003;
  options.data_limit = 0x2000;
  const auto plan = plan_memory(graph, layouts_on(graph, {0, 5}), {}, options);
  ASSERT_TRUE(plan.has_value());
  // a at the base, b past a's end 0x1013 rounded up, c past b.
  EXPECT_EQ((*plan)[0].address, 0x1003U);
  EXPECT_EQ((*plan)[2].address, 0x1020U);
  EXPECT_EQ((*plan)[4].address, 0x1030U);
  // Each tile is planned on its own and in layout order.
  EXPECT_EQ((*plan)[1].tile, 5);
  EXPECT_EQ((*plan)[1].address, 0x1003U);
}

TEST(MemoryPlanner, RefusesWhatDoesNotFitThirtyTwoBits) {
  struct Case {
    const char* label;
    Shape shape;                 // the first of two inputs live together
    std::uint32_t data_base;
    std::uint32_t data_limit;
    std::optional<CompileError> error;
  };
  constexpr std::uint64_t kFourGib = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      // A share of 2^32 - 16 bytes is the largest block; the second block overflows.
      {"largest block", {kFourGib / 4 - 4}, 0, 0xFFFFFFFF, CompileError::memory("address overflow")},
      // 2^32 - 4 bytes rounds up to 2^32: too large before any address is tried.
      {"rounds to 4 GiB", {kFourGib / 4 - 1}, 0, 0xFFFFFFFF,
       CompileError::memory("tile share too large for tensor big")},
      {"exactly 4 GiB", {kFourGib / 4}, 0, 0xFFFFFFFF,
       CompileError::memory("tile share too large for tensor big")},
      // 0xE0 bytes at 0xFFFFFF08 end at 0xFFFFFFE8; the next aligned start 0xFFFFFFF0
      // plus 0xE0 passes 2^32.
      {"next start overflows", {0xE0 / 4}, 0xFFFFFF08, 0xFFFFFFFF, CompileError::memory("address overflow")},
      // 0xF0 bytes at 0xFFFFFF08 end at 0xFFFFFFF8; rounding up gives 2^32 itself.
      {"aligned start is 2^32", {0xF0 / 4}, 0xFFFFFF08, 0xFFFFFFFF, CompileError::memory("address overflow")},
      // Two 0x70-byte blocks from 0xFFFFFF00 end at 0xFFFFFFE0: inside the window.
      {"fits below the top", {0x70 / 4}, 0xFFFFFF00, 0xFFFFFFFF, std::nullopt},
      // The window is too small but addresses fit: the data-limit error, not overflow.
      {"window too small", {0x40 / 4}, 0xFFFFFE00, 0xFFFFFE60,
       CompileError::memory("tile 0 exceeds data limit allocating other")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Graph graph;
    graph.input("big", c.shape);
    graph.mark_output(graph.input("other", c.shape));
    const CompilerOptions options{1, c.data_base, c.data_limit};
    const auto plan = plan_memory(graph, layouts_on(graph, {0}), {}, options);
    if (!c.error) {
      ASSERT_TRUE(plan.has_value()) << plan.error();
      EXPECT_LE(std::uint64_t{plan->back().address} + plan->back().size, c.data_limit);
      continue;
    }
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), *c.error);
    // compile() reports the same through the layouts it chooses itself.
    EXPECT_EQ(compile(graph, options).error(), *c.error);
  }
}

TEST(MemoryPlanner, RefusesInputThatDoesNotMatchTheGraph) {
  const Graph graph = worked_example();
  const std::vector<Phase> phases = compute_phases(graph);
  const CompileError invalid = CompileError::graph("invalid planner input");
  std::vector<Layout> layouts = layouts_on(graph, {0});

  std::vector<Layout> missing(layouts.begin(), layouts.end() - 1);
  EXPECT_EQ(plan_memory(graph, missing, phases, {}).error(), invalid);
  std::vector<Layout> no_tiles = layouts;
  no_tiles[2].tiles.clear();
  EXPECT_EQ(plan_memory(graph, no_tiles, phases, {}).error(), invalid);
  std::vector<Layout> zero_alignment = layouts;
  zero_alignment[1].alignment = 0;
  EXPECT_EQ(plan_memory(graph, zero_alignment, phases, {}).error(), invalid);
  const std::vector<Phase> bad_op = {Compute{OpId{9}, {}}};
  EXPECT_EQ(plan_memory(graph, layouts, bad_op, {}).error(), invalid);
  const std::vector<Phase> bad_transfer = {Exchange{{Transfer{0, 1, TensorId{40}, 4}}}};
  EXPECT_EQ(plan_memory(graph, layouts, bad_transfer, {}).error(), invalid);
  Graph bad_output = graph;
  bad_output.outputs.push_back(TensorId{99});
  EXPECT_EQ(plan_memory(bad_output, layouts, phases, {}).error(), invalid);

  // Layouts and lifetimes are found by id: an id that is not the tensor's position is
  // refused, far out of range or merely swapped.
  Graph far_id = graph;
  far_id.tensors[1].id = TensorId{1000000};
  EXPECT_EQ(plan_memory(far_id, layouts, phases, {}).error(), invalid);
  Graph swapped = graph;
  std::swap(swapped.tensors[0].id, swapped.tensors[1].id);
  EXPECT_EQ(plan_memory(swapped, layouts, phases, {}).error(), invalid);
}

// Every tensor a phase writes or reads has a block live at that phase on each tile of its
// layout, and blocks live at a common phase on one tile share no byte.
void expect_every_access_reserved(const Graph& graph, const std::vector<Phase>& phases,
                                  const std::vector<Allocation>& plan) {
  for (std::uint64_t p = 0; p < phases.size(); ++p) {
    std::vector<TensorId> touched;
    if (const auto* compute = std::get_if<Compute>(&phases[p])) {
      const Op& op = graph.ops[compute->op.value];
      touched = op.inputs;
      touched.push_back(op.output);
    } else {
      for (const Transfer& transfer : std::get<Exchange>(phases[p]).transfers) touched.push_back(transfer.tensor);
    }
    for (const TensorId tensor : touched) {
      EXPECT_TRUE(std::ranges::any_of(plan, [&](const Allocation& block) {
        return block.tensor == tensor && block.live_from <= p && p <= block.live_until;
      })) << "phase " << p << " touches " << graph.tensors[tensor.value].name << " outside its lifetime";
    }
    std::vector<Allocation> live;
    for (const Allocation& block : plan) {
      if (block.live_from <= p && p <= block.live_until) live.push_back(block);
    }
    for (std::size_t i = 0; i < live.size(); ++i) {
      for (std::size_t j = i + 1; j < live.size(); ++j) {
        const Allocation& a = live[i];
        const Allocation& b = live[j];
        EXPECT_TRUE(a.tile != b.tile || a.address + a.size <= b.address || b.address + b.size <= a.address)
            << "phase " << p << ": " << a << " and " << b << " share bytes";
      }
    }
  }
}

TEST(MemoryPlanner, EveryPhaseThatTouchesATensorFindsItsBlock) {
  // Records as a caller may assemble them by hand: y is read only by op 0; a = op0(y, b)
  // is the output; b = op1(a) is written by op 1 but already read by op 0. Were b's block
  // to begin at its write, it could take y's bytes, which op 0 reads beside it.
  Graph graph;
  const auto tensor = [&graph](const char* name, TensorKind kind, std::optional<OpId> producer) {
    const TensorId id{graph.tensors.size()};
    graph.tensors.push_back(Tensor{id, name, DType::F32, {4}, kind, producer});
    return id;
  };
  const TensorId y = tensor("y", TensorKind::Input, std::nullopt);
  const TensorId a = tensor("a", TensorKind::Intermediate, OpId{0});
  const TensorId b = tensor("b", TensorKind::Intermediate, OpId{1});
  graph.ops.push_back(Op{OpId{0}, "a", Add{}, {y, b}, a});
  graph.ops.push_back(Op{OpId{1}, "b", Add{}, {a, a}, b});
  graph.outputs.push_back(a);

  struct Case {
    const char* name;
    std::vector<Phase> phases;
    std::pair<std::uint64_t, std::uint64_t> b_life;
  };
  const std::vector<Case> cases = {
      {"read before the write", {Compute{OpId{0}, {}}, Compute{OpId{1}, {}}}, {0, 1}},
      {"sent before the write",
       {Exchange{{Transfer{0, 1, b, 16}}}, Compute{OpId{0}, {}}, Compute{OpId{1}, {}}}, {0, 2}},
      {"written twice", {Compute{OpId{1}, {}}, Compute{OpId{0}, {}}, Compute{OpId{1}, {}}}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Layout> layouts = layouts_on(graph, {0, 1});
    const Result<std::vector<Allocation>> plan = plan_memory(graph, layouts, c.phases, CompilerOptions{});
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const Allocation& block = (*plan)[2 * b.value];
    EXPECT_EQ(std::make_pair(block.live_from, block.live_until), c.b_life);
    expect_every_access_reserved(graph, c.phases, *plan);
  }
}

// ---- Property test: compile() against a direct statement of first fit. ----

// The lowest admissible start for `size` bytes on `tile`: data_base or an aligned address
// above it whose bytes meet no earlier block on the tile with an overlapping lifetime.
// Scans every candidate in turn; nothing when no start ends at or below the limit.
std::optional<std::uint64_t> brute_force_first_fit(const std::vector<Allocation>& earlier,
                                                   const Allocation& block, std::uint32_t alignment,
                                                   const CompilerOptions& options) {
  std::uint64_t start = options.data_base;
  while (start + block.size <= options.data_limit) {
    const bool free = std::ranges::none_of(earlier, [&](const Allocation& other) {
      return other.tile == block.tile &&
             lifetimes_overlap(block.live_from, block.live_until, other.live_from,
                               other.live_until) &&
             start < std::uint64_t{other.address} + other.size &&
             other.address < start + block.size;
    });
    if (free) return start;
    start = (start / alignment + 1) * alignment;
  }
  return std::nullopt;
}

// A random graph of a few inputs and weights and a chain of builder operations whose
// shapes stay small, with one or two outputs.
Graph random_graph(std::mt19937_64& random) {
  const auto pick = [&random](std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random);
  };
  Graph graph;
  const std::uint64_t leaves = pick(1, 4);
  for (std::uint64_t i = 0; i < leaves; ++i) {
    const Shape shape = pick(0, 1) ? Shape{pick(1, 24), pick(1, 24)} : Shape{pick(1, 300)};
    if (pick(0, 1)) {
      graph.input("in" + std::to_string(i), shape);
    } else {
      graph.weight("w" + std::to_string(i), shape);
    }
  }
  const std::uint64_t ops = pick(1, 12);
  for (std::uint64_t i = 0; i < ops; ++i) {
    const TensorId a{pick(0, graph.tensors.size() - 1)};
    const Shape shape = graph.tensors[a.value].shape;
    const std::string name = "op" + std::to_string(i);
    switch (pick(0, 5)) {
      case 0: (void)graph.gelu(name, a); break;
      case 1: (void)graph.add(name, a, a); break;
      case 2: (void)graph.layer_norm(name, a, 1e-5F); break;
      case 3: (void)graph.softmax(name, a, shape.size() - 1); break;
      case 4:
        if (shape.size() == 2) (void)graph.transpose(name, a, {1, 0});
        break;
      default:
        if (shape.size() == 2) {
          const TensorId right = graph.weight(name + "_w", {shape[1], pick(1, 24)});
          (void)graph.matmul(name, a, right);
        }
    }
  }
  graph.mark_output(TensorId{graph.tensors.size() - 1});
  if (pick(0, 1)) graph.mark_output(TensorId{pick(0, graph.tensors.size() - 1)});
  return graph;
}

TEST(MemoryPlannerProperty, CompiledPlansAreExactFirstFit) {
  std::mt19937_64 random(20261217);
  int planned = 0;
  int refused = 0;
  for (int round = 0; round < 400; ++round) {
    const Graph graph = random_graph(random);
    CompilerOptions options;
    options.tile_count = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 8)(random));
    options.data_base = std::uniform_int_distribution<std::uint32_t>(0, 4096)(random);
    options.data_limit = options.data_base +
                         std::uniform_int_distribution<std::uint32_t>(1024, 24 * 1024)(random);
    // Both placements, each with and without blocks for received pieces, in turn.
    options.placement = round % 2 == 0 ? Placement::Packed : Placement::Balanced;
    options.received_pieces = round % 4 < 2 ? ReceivedPieces::ByPlacement
                              : round % 2 == 0 ? ReceivedPieces::Planned
                                               : ReceivedPieces::Unplanned;
    SCOPED_TRACE(::testing::Message() << "round " << round << ", " << options);
    const Result<Schedule> schedule = compile(graph, options);
    if (!schedule) {
      // Only the window can be too small for these graphs.
      ASSERT_EQ(schedule.error().kind, CompileError::Kind::Memory) << schedule.error();
      ASSERT_NE(schedule.error().message.find("exceeds data limit"), std::string::npos);
      ++refused;
      continue;
    }
    ++planned;
    // Every rule a schedule keeps (window, alignment, lifetimes, no shared bytes, peaks),
    // by the shared checker; then the planner's own contract: exact first fit.
    const std::vector<std::string> complaints = vok_testing::check_schedule(graph, options, *schedule);
    ASSERT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
    std::vector<Allocation> earlier;
    for (const Allocation& block : schedule->allocations) {
      const std::uint32_t alignment = schedule->layouts[block.tensor.value].alignment;
      EXPECT_EQ(brute_force_first_fit(earlier, block, alignment, options), block.address)
          << block;
      earlier.push_back(block);
    }
  }
  // Both outcomes occur, so neither branch is vacuous.
  EXPECT_GT(planned, 100);
  EXPECT_GT(refused, 5);
}

}  // namespace
}  // namespace vok_compiler::tests
