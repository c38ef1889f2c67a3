#include "vok_compiler/layout.hpp"

#include <gtest/gtest.h>

#include "vok_testing/test_support.hpp"

#include <limits>
#include <variant>
#include <vector>

namespace vok_compiler::tests {
namespace {

Tensor tensor_of(const Shape& shape, TensorKind kind = TensorKind::Intermediate) {
  return Tensor{TensorId{5}, "t", DType::F32, shape, kind, std::nullopt};
}

TEST(Layout, OneTilePerStartedKibClampedToTheTileCount) {
  constexpr std::uint64_t kMib = 1024 * 1024;
  struct Case {
    Shape shape;
    std::uint16_t tile_count;
    std::uint16_t tiles;
  };
  const std::vector<Case> cases = {
      {{256}, 64, 1},                  // exactly 1,024 bytes
      {{257}, 64, 2},                  // 1,028 bytes
      {{1}, 64, 1},
      {{16, 1024}, 64, 64},            // 64 KiB
      {{100 * kMib / 4}, 64, 64},      // 100 MiB
      {{16 * kMib}, 64, 64},           // exactly 64 MiB
      {{257}, 1, 1},
      {{100000}, 1, 1},
      {{100000}, 0, 1},                // a tile count of 0 counts as 1
      {{1024, 1024, 1024}, 65535, 65535},
      {{std::uint64_t{1} << 62, 8}, 64, 64},  // byte count beyond 64 bits spans every tile
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape) + " on " + std::to_string(c.tile_count));
    const Layout layout = choose_layout(tensor_of(c.shape), c.tile_count);
    EXPECT_EQ(layout.tiles, first_tiles(c.tiles));
    EXPECT_EQ(layout.tensor, TensorId{5});
    EXPECT_EQ(layout.alignment, 16U);
  }
}

// Balanced layouts follow one another round the tiles: each tensor narrower than the
// tile count starts where the one before it ended, wrapping past the last tile; a
// tensor over every tile keeps 0, 1, ..., n-1 and one written from an input at least as
// wide takes that input's first tiles, neither moving the cursor. Counts,
// shares, sharding and alignment are those of choose_layout; Packed is choose_layout.
TEST(Layout, BalancedLayoutsFollowOneAnotherRoundTheTiles) {
  Graph graph;
  graph.input("a", {3 * 256});          // 3 KiB: 3 tiles
  graph.weight("w", {64, 64});          // 16 KiB: every tile of 5
  graph.input("b", {2 * 256 + 1});      // 2 KiB and 4 bytes: 3 tiles
  graph.input("c", {256});              // 1 tile
  const TensorId d = graph.input("d", {4, 256});  // 4 tiles
  // Written from an input at least as wide (but not over every tile): its first tiles,
  // and the cursor stays.
  const TensorId e = graph.gelu("e", d).value();
  const TensorId f = graph.softmax("f", e, 1).value();
  graph.transpose("g", f, {1, 0}).value();
  graph.input("h", {256});
  const std::vector<std::vector<std::uint16_t>> balanced = {
      {0, 1, 2}, {0, 1, 2, 3, 4}, {3, 4, 0}, {1}, {2, 3, 4, 0}, {2, 3, 4, 0}, {2, 3, 4, 0}, {2, 3, 4, 0}, {1}};
  CompilerOptions options{.tile_count = 5, .placement = Placement::Balanced};
  const std::vector<Layout> layouts = choose_layouts(graph, options);
  ASSERT_EQ(layouts.size(), balanced.size());
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    SCOPED_TRACE(graph.tensors[i].name);
    Layout packed = choose_layout(graph.tensors[i], options.tile_count);
    EXPECT_EQ(layouts[i].tiles, balanced[i]);
    EXPECT_EQ(layouts[i].tensor, packed.tensor);
    EXPECT_EQ(layouts[i].sharding, packed.sharding);
    EXPECT_EQ(layouts[i].alignment, packed.alignment);
    EXPECT_EQ(local_bytes(graph.tensors[i], layouts[i]), local_bytes(graph.tensors[i], packed));
  }
  options.placement = Placement::Packed;
  const std::vector<Layout> packed = choose_layouts(graph, options);
  for (std::size_t i = 0; i < packed.size(); ++i) {
    EXPECT_EQ(packed[i], choose_layout(graph.tensors[i], options.tile_count));
  }
}

TEST(Layout, ShardingFollowsKindAndRank) {
  struct Case {
    Shape shape;
    TensorKind kind;
    Sharding sharding;
  };
  const std::vector<Case> cases = {
      {{4, 4}, TensorKind::Weight, Sharding::Columns},
      {{4, 4, 4}, TensorKind::Weight, Sharding::Heads},
      {{4}, TensorKind::Weight, Sharding::Replicated},
      {{4, 4}, TensorKind::Input, Sharding::Rows},
      {{4, 4}, TensorKind::Intermediate, Sharding::Rows},
      {{4, 4}, TensorKind::Output, Sharding::Rows},
      {{2, 2, 2, 2}, TensorKind::Input, Sharding::Heads},
      {{2, 2, 2, 2}, TensorKind::Output, Sharding::Heads},
      {{}, TensorKind::Input, Sharding::Replicated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape) + " kind " +
                 std::to_string(static_cast<int>(c.kind)));
    EXPECT_EQ(choose_layout(tensor_of(c.shape, c.kind), 64).sharding, c.sharding);
  }
}

TEST(Layout, LocalBytesIsTheCeilingShare) {
  struct Case {
    Shape shape;
    std::uint16_t tiles;
    std::uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {{257}, 2, 514},
      {{3}, 1, 12},
      {{1000}, 3, 1334},
      {{4}, 0, 16},  // an empty tile list counts as one tile
      {{std::numeric_limits<std::uint64_t>::max() / 4}, 1,
       std::numeric_limits<std::uint64_t>::max() - 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    const Tensor tensor = tensor_of(c.shape);
    const Layout layout{tensor.id, first_tiles(c.tiles), Sharding::Rows, 16};
    EXPECT_EQ(local_bytes(tensor, layout), c.bytes);
  }
}

TEST(Layout, WorkerCountAndOperationNames) {
  EXPECT_EQ(worker_count(tensor_of({95})), 1);
  EXPECT_EQ(worker_count(tensor_of({96})), 6);
  EXPECT_EQ(worker_count(tensor_of({8, 12})), 6);

  const std::vector<std::pair<OpKind, std::string_view>> names = {
      {MatMul{}, "matmul"},       {Add{}, "add"},
      {Mul{}, "mul"},             {Reshape{{1, 2, 3}}, "reshape"},
      {Reshape{}, "reshape"},     {Transpose{{1, 0}}, "transpose"},
      {LayerNorm{1e-5F}, "layer_norm"}, {Softmax{1}, "softmax"},
      {Gelu{}, "gelu"},           {Relu{}, "relu"},
      {Sigmoid{}, "sigmoid"},     {Silu{}, "silu"},
      {Tanh{}, "tanh"},           {LeakyRelu{0.01F}, "leaky_relu"},
      {GeluErf{}, "gelu_erf"},
      // Broadcasting binary operations and rms_norm.
      {Sub{}, "sub"},             {Div{}, "div"},
      {BroadcastAdd{}, "add_broadcast"}, {BroadcastMul{}, "mul_broadcast"},
      {RmsNorm{1e-6F}, "rms_norm"},
      // Tensor operations.
      {BatchMatMul{}, "batch_matmul"}, {Slice{0, 0, 1}, "slice"},
      {Concat{0}, "concat"},           {GatherRows{}, "gather_rows"},
      // The vision operations.
      {Conv2d{}, "conv2d"},       {MaxPool2d{}, "max_pool2d"},
      {GlobalAvgPool{}, "global_avg_pool"},
      // Selection.
      {Where{}, "where"},
      // A map is named by its function.
      {Map{MapFunction::HardSigmoid, 0.2F, 0.5F}, "hard_sigmoid"},
      // So is a binary.
      {Binary{BinaryFunction::LessOrEqual}, "less_or_equal"},
      // A reduce by "reduce_" and its function.
      {Reduce{ReduceFunction::SumSquare, {0}, true}, "reduce_sum_square"},
      // Data movement.
      {Pad{}, "pad"},             {Expand{}, "expand"},
      {StridedSlice{}, "strided_slice"}, {Gather{}, "gather"},
      {GatherElements{}, "gather_elements"}, {Resize{}, "resize"},
  };
  // Every kind is listed once, in the order of the variant: a kind added without its name
  // shows here.
  ASSERT_EQ(names.size(), std::variant_size_v<OpKind> + 1);  // reshape twice
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_LE(names[i - 1].first.index(), names[i].first.index());
  }
  for (const auto& [kind, name] : names) EXPECT_EQ(operation_name(kind), name);
}

}  // namespace
}  // namespace vok_compiler::tests
