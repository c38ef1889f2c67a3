/*
 * Checks pad, expand, strided slice, gather, gather_elements and resize from three sides: the
 * values evaluation gives, the errors that refuse bad arguments or indices, and the schedules the
 * compiler produces. A value case declares inputs, builds the operation, marks its result as an
 * output and hands graph and values to run, which repeats the evaluation on several thread counts.
 * Expected values are small enough to work out on paper and are compared exactly, with no
 * tolerance. The tests share only the helpers at the top, and the last one compiles its graph
 * without evaluating it.
 */
#include <gtest/gtest.h>

#include <vok_testing/check_schedule.hpp>

#include "vok_testing/test_support.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/evaluate.hpp"
#include "vok_compiler/graph.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::tests {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Counts up by one from the given start, so with the default start an element's value equals its
// flat row-major index and an expected list shows directly which elements were read.
std::vector<float> iota(std::size_t count, float from = 0.0F) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), from);
  return values;
}

// Evaluates a graph of one input x on 1, 2 and 3 threads, expects the same bits from
// each, and returns the first output.
std::vector<float> run(const Graph& graph, const TensorValues& values) {
  std::vector<float> first;
  // One thread has to come first, because its result is the reference the later passes compare
  // with.
  for (const unsigned threads : {1U, 2U, 3U}) {
    EvaluateOptions options;
    options.threads = threads;
    const Result<std::vector<std::vector<float>>> out = evaluate(graph, values, options);
    EXPECT_TRUE(out) << (out ? "" : out.error().message);
    // Dereferencing a failed result is not allowed, so the helper stops here. The empty vector
    // then also fails the caller's comparison with its non-empty expected values.
    if (!out) return {};
    if (threads == 1) {
      first = (*out)[0];
    } else {
      EXPECT_EQ((*out)[0].size(), first.size());
      // The size check above does not stop the test, so the loop is bounded by both sizes and a
      // mismatch cannot read past the shorter vector.
      for (std::size_t i = 0; i < first.size() && i < (*out)[0].size(); ++i) {
        // Comparing bit patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of
        // which a float comparison would do.
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*out)[0][i]), std::bit_cast<std::uint32_t>(first[i])) << i;
      }
    }
  }
  return first;
}

// Pad in its three modes, worked by hand on a [2, 3] matrix 0..5, with pads before and
// after each axis; the result shape is the grown one.
TEST(Movement, PadModesByHand) {
  // The pads list the amount before each axis, then the amount after each axis. For {0, 1, 1, 0}
  // on [2, 3], axis 0 grows by 0 + 1 and axis 1 by 1 + 0, which gives [3, 4].
  struct Case {
    PadMode mode;
    Shape pads;
    Shape shape;
    std::vector<float> expected;
  };
  // No input element has this value, so a padded cell cannot be mistaken for a copied one. It is
  // passed in every mode, but only the constant cases expect to see it.
  const float v = -7.5F;
  // Reflect mirrors about the edge element without repeating it: row 0, 1, 2 with 2 before and 1
  // after becomes 2, 1, 0, 1, 2, 1. Edge repeats the border element instead, so 1 before and 2
  // after give 0, 0, 1, 2, 2, 2. All-zero pads must return the input unchanged.
  const std::vector<Case> cases = {
      {PadMode::Constant, {0, 1, 1, 0}, {3, 4}, {v, 0, 1, 2, v, 3, 4, 5, v, v, v, v}},
      {PadMode::Reflect, {0, 2, 0, 1}, {2, 6}, {2, 1, 0, 1, 2, 1, 5, 4, 3, 4, 5, 4}},
      {PadMode::Edge, {1, 1, 0, 2}, {3, 6}, {0, 0, 1, 2, 2, 2, 0, 0, 1, 2, 2, 2, 3, 3, 4, 5, 5, 5}},
      {PadMode::Reflect, {1, 0, 0, 0}, {3, 3}, {3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {PadMode::Constant, {0, 0, 0, 0}, {2, 3}, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pad_mode_name(c.mode)) + " " + shape_text(c.pads));
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const Result<TensorId> y = graph.pad("y", x, Pad{c.mode, c.pads, v});
    ASSERT_TRUE(y) << y.error();
    EXPECT_EQ(graph.tensors[y->value].shape, c.shape);
    graph.mark_output(*y);
    EXPECT_EQ(run(graph, {{x, iota(6)}}), c.expected);
  }
}

// The builder's refusals of each data-movement kind, word for word, and that a refusal
// leaves the graph as it was.
TEST(Movement, BuilderRefusals) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 3});
  const TensorId ids = graph.input("ids", {2, 2}, DType::I64);
  const TensorId flat = graph.input("flat", {4});
  // The copy is taken after the inputs are declared and before any refused call, so the later
  // comparison shows only what those calls changed.
  const Graph before = graph;
  // The builder calls run while this list is initialised. Several sit just past a limit: a reflect
  // pad of 3 needs three elements beyond the edge, but dimension 3 has two; the huge edge pad plus
  // 3 would wrap around 64 bits; start 0, step 2, size 3 ends at index 4; start 1, step -1, size 3
  // ends at -1. A zero step is refused under the same message as an outside read.
  const std::vector<std::pair<Result<TensorId>, std::string>> cases = {
      {graph.pad("p", x, Pad{PadMode::Constant, {1, 1}, 0.0F}), "p: pad needs 2 x rank 2 pads, got 2"},
      {graph.pad("p", x, Pad{PadMode::Reflect, {0, 3, 0, 0}, 0.0F}), "p: reflect pad 3 is not below dimension 3"},
      {graph.pad("p", x, Pad{PadMode::Constant, {0, 0, 0, 1}, kNan}), "p: pad value is nan"},
      {graph.pad("p", x, Pad{PadMode::Edge, {0, ~std::uint64_t{0}, 0, 0}, 0.0F}),
       "p: padded dimension does not fit 64 bits"},
      {graph.expand("e", x, {3, 1}), "e: cannot expand [2, 3] to [3, 1]"},
      {graph.expand("e", x, {0, 3}), "e: expand to [0, 3] has a zero dimension"},
      {graph.strided_slice("s", x, StridedSlice{{0}, {1}, {1}}),
       "s: strided_slice needs starts, steps and sizes of rank 2"},
      {graph.strided_slice("s", x, StridedSlice{{0, 0}, {1, 2}, {2, 3}}),
       "s: strided_slice axis 1 reads outside dimension 3"},
      {graph.strided_slice("s", x, StridedSlice{{0, 1}, {1, -1}, {2, 3}}),
       "s: strided_slice axis 1 reads outside dimension 3"},
      {graph.strided_slice("s", x, StridedSlice{{0, 1}, {1, 0}, {2, 1}}),
       "s: strided_slice axis 1 reads outside dimension 3"},
      {graph.gather("g", x, ids, 2), "g: gather axis out of range"},
      {graph.gather("g", ids, x, 0), "g: ids is not f32"},
      {graph.gather_elements("g", x, flat, 0), "g: gather_elements indices must have data's rank"},
      {graph.gather_elements("g", x, ids, 2), "g: gather_elements axis out of range"},
      {graph.gather_elements("g", flat, x, 0), "g: gather_elements indices must have data's rank"},
      {graph.resize("r", x, Resize{ResizeMode::Linear, ResizeCoordinates::HalfPixel, ResizeRounding::Floor, {2}, {1.0}}),
       "r: resize needs sizes and scales of rank 2"},
      {graph.resize("r", x, Resize{ResizeMode::Linear, ResizeCoordinates::HalfPixel, ResizeRounding::Floor, {2, 3},
                                   {1.0, 0.0}}),
       "r: resize scales must be finite and positive"},
      {graph.resize("r", x, Resize{static_cast<ResizeMode>(9), ResizeCoordinates::HalfPixel, ResizeRounding::Floor,
                                   {2, 3}, {1.0, 1.0}}),
       "r: unknown resize mode"},
  };
  for (const auto& [result, message] : cases) {
    SCOPED_TRACE(message);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, message);
  }
  // This has to come before the next input is declared, since that input changes the graph
  // legitimately.
  EXPECT_EQ(graph, before);
  // gather_elements indices larger than data off the axis.
  const TensorId wide = graph.input("wide", {2, 4});
  // On axis 0 the other dimension must fit inside data's, and 4 exceeds 3. The ranks agree, so
  // this reaches a different refusal from the rank cases above.
  const Result<TensorId> over = graph.gather_elements("g", x, wide, 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "g: gather_elements indices [2, 4] exceed data [2, 3]");
}

// Expand both ways (the operand or the shape with the larger dimension, ranks differing)
// and strided slices with positive and negative steps.
TEST(Movement, ExpandAndStridedSliceByHand) {
  {
    Graph graph;
    const TensorId x = graph.input("x", {3, 1});
    // Shapes line up from the right, so [3, 1] is treated as [1, 3, 1] against [2, 1, 2], and each
    // axis takes the larger dimension: [2, 3, 2]. Every element is doubled along the last axis,
    // then the whole block is repeated.
    const TensorId y = *graph.expand("y", x, {2, 1, 2});
    EXPECT_EQ(graph.tensors[y.value].shape, (Shape{2, 3, 2}));
    graph.mark_output(y);
    EXPECT_EQ(run(graph, {{x, {1, 2, 3}}}), (std::vector<float>{1, 1, 2, 2, 3, 3, 1, 1, 2, 2, 3, 3}));
  }
  struct Case {
    // Output element (i, j) reads x at start + index * step on each axis. Starts {1, 3}, steps {1,
    // -2} and sizes {2, 2} read (1, 3), (1, 1), (2, 3), (2, 1), which hold 7, 5, 11, 9. A step of
    // 5 on dimension 4 is accepted in the last case because size 1 never takes it.
    StridedSlice slice;
    std::vector<float> expected;
  };
  // x is [3, 4] holding 0..11.
  const std::vector<Case> cases = {
      {{{0, 0}, {2, 3}, {2, 2}}, {0, 3, 8, 11}},
      {{{2, 3}, {-1, -1}, {3, 4}}, {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
      {{{1, 3}, {1, -2}, {2, 2}}, {7, 5, 11, 9}},
      {{{2, 1}, {-2, 5}, {2, 1}}, {9, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shape_text(c.slice.starts));
    Graph graph;
    const TensorId x = graph.input("x", {3, 4});
    const Result<TensorId> y = graph.strided_slice("y", x, c.slice);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    EXPECT_EQ(run(graph, {{x, iota(12)}}), c.expected);
  }
}

// Gather along each axis with negative indices wrapping, from an integer input or a
// computed float tensor; gather_elements along both axes; and evaluate's refusal of an
// index out of range or not whole.
TEST(Movement, GatherAndGatherElements) {
  // The result shape is data's shape with the gathered axis replaced by the whole indices shape:
  // [2, 3] gathered on axis 1 by [2, 2] indices gives [2, 2, 2]. A negative index counts from the
  // end, so -3 on dimension 3 is element 0.
  struct Case {
    std::uint64_t axis;
    Shape indices_shape;
    std::vector<float> indices;
    Shape shape;
    std::vector<float> expected;
  };
  // data is [2, 3] holding 0..5.
  const std::vector<Case> cases = {
      {0, {3}, {1, -2, -1}, {3, 3}, {3, 4, 5, 0, 1, 2, 3, 4, 5}},
      {1, {2, 2}, {2, 0, -3, -1}, {2, 2, 2}, {2, 0, 0, 2, 5, 3, 3, 5}},
      {1, {1}, {-1}, {2, 1}, {2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.axis);
    // The same index values must select the same elements whether the tensor is declared integer
    // or float.
    for (const DType type : {DType::I64, DType::F32}) {
      Graph graph;
      const TensorId data = graph.input("data", {2, 3});
      const TensorId indices = graph.input("indices", c.indices_shape, type);
      const Result<TensorId> y = graph.gather("y", data, indices, c.axis);
      ASSERT_TRUE(y) << y.error();
      EXPECT_EQ(graph.tensors[y->value].shape, c.shape);
      // The element type follows data, not the indices.
      EXPECT_EQ(graph.tensors[y->value].dtype, DType::F32);
      graph.mark_output(*y);
      EXPECT_EQ(run(graph, {{data, iota(6)}, {indices, c.indices}}), c.expected);
    }
  }
  {
    // Indices computed by an operation: a float tensor of whole numbers.
    Graph graph;
    const TensorId data = graph.input("data", {2, 3});
    const TensorId raw = graph.input("raw", {2, 2});
    // Negation turns 1, -2, 3, 0 into -1, 2, -3, -0. On dimension 3 these select columns 2, 2 of
    // the first row and 0, 0 of the second, so negative zero has to count as index 0.
    const TensorId indices = *graph.map("i", raw, MapFunction::Neg);
    const TensorId y = *graph.gather_elements("y", data, indices, 1);
    graph.mark_output(y);
    EXPECT_EQ(run(graph, {{data, iota(6)}, {raw, {1, -2, 3, 0}}}), (std::vector<float>{2, 2, 3, 3}));
  }
  {
    Graph graph;
    const TensorId data = graph.input("data", {2, 3});
    const TensorId indices = graph.input("indices", {2, 3}, DType::I32);
    // Along axis 0 the index picks the row while the column stays that of the output position:
    // index -1 at (0, 2) reads (1, 2), which is 5.
    const TensorId y = *graph.gather_elements("y", data, indices, 0);
    graph.mark_output(y);
    EXPECT_EQ(run(graph, {{data, iota(6)}, {indices, {1, 0, -1, 0, -2, 1}}}), (std::vector<float>{3, 1, 5, 0, 1, 5}));
  }
  struct Bad {
    bool elements;
    std::vector<float> indices;
    std::string message;
  };
  // Dimension 3 accepts whole indices from -3 to 2, so 3 and -4 are the first values outside at
  // either end.
  const std::vector<Bad> bad = {
      {false, {0, 3}, "op y: index 3 is out of range for dimension 3"},
      {false, {-4, 0}, "op y: index -4 is out of range for dimension 3"},
      {true, {0.5F, 0}, "op y: index 0.5 is not a whole number"},
      {true, {0, kNan}, "op y: index nan is not a whole number"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.message);
    Graph graph;
    const TensorId data = graph.input("data", {2, 3});
    const TensorId indices = graph.input("indices", {2, 1});
    // Both builders accept these shapes, since index values are unknown until evaluation. The
    // dereference relies on that.
    const TensorId y = b.elements ? *graph.gather_elements("y", data, indices, 1) : *graph.gather("y", data, indices, 1);
    graph.mark_output(y);
    // Calls evaluate directly because run would report the expected error as a test failure.
    const Result<std::vector<std::vector<float>>> out = evaluate(graph, {{data, iota(6)}, {indices, b.indices}}, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, b.message);
  }
}

// Resize by hand: nearest under each rounding, linear under each coordinate mode, on a
// [1, 4] row 0, 10, 20, 30 (and one 2-d case, which weighs the rows' sums).
TEST(Movement, ResizeCoordinatesAndRoundingByHand) {
  struct Case {
    ResizeMode mode;
    ResizeCoordinates coordinates;
    ResizeRounding rounding;
    // Size and scale apply to the second axis; the first keeps size 1 and scale 1.0. The scale is
    // given separately because it need not equal size / 4, as the 0.6 case shows.
    std::uint64_t size;
    double scale;
    std::vector<float> expected;
  };
  using M = ResizeMode;
  using C = ResizeCoordinates;
  using R = ResizeRounding;
  // Coordinates outside the row are held to its ends. Linear at -0.25 gives 0 and at 3.25 gives
  // 30, and a nearest coordinate of 3.75 rounds to 4 but reads element 3.
  const std::vector<Case> cases = {
      // Upsampling by 2, half_pixel: c = (x + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75, 1.25, ...
      {M::Linear, C::HalfPixel, R::Floor, 8, 2.0, {0, 2.5F, 7.5F, 12.5F, 17.5F, 22.5F, 27.5F, 30}},
      {M::Nearest, C::HalfPixel, R::RoundPreferFloor, 8, 2.0, {0, 0, 10, 10, 20, 20, 30, 30}},
      // align_corners: c = x 3 / 7.
      {M::Linear, C::AlignCorners, R::Floor, 8, 2.0,
       {0, 30.0F / 7, 60.0F / 7, static_cast<float>(90.0 / 7), static_cast<float>(120.0 / 7),
        static_cast<float>(150.0 / 7), static_cast<float>(180.0 / 7), 30}},
      // asymmetric: c = x / 2; nearest ties at .5 go down, up, down (floor), up (ceil).
      {M::Nearest, C::Asymmetric, R::RoundPreferFloor, 8, 2.0, {0, 0, 10, 10, 20, 20, 30, 30}},
      {M::Nearest, C::Asymmetric, R::RoundPreferCeil, 8, 2.0, {0, 10, 10, 20, 20, 30, 30, 30}},
      {M::Nearest, C::Asymmetric, R::Ceil, 8, 2.0, {0, 10, 10, 20, 20, 30, 30, 30}},
      {M::Linear, C::Asymmetric, R::Floor, 8, 2.0, {0, 5, 10, 15, 20, 25, 30, 30}},
      // tf_half_pixel_for_nearest: c = (x + 0.5) / 2 = 0.25, 0.75, ...
      {M::Nearest, C::TfHalfPixelForNearest, R::RoundPreferFloor, 8, 2.0, {0, 10, 10, 20, 20, 30, 30, 30}},
      // Downsampling to 1 element: pytorch_half_pixel reads -0.5 (the first element),
      // half_pixel reads (0.5) / 0.25 - 0.5 = 1.5.
      {M::Linear, C::PytorchHalfPixel, R::Floor, 1, 0.25, {0}},
      {M::Linear, C::HalfPixel, R::Floor, 1, 0.25, {15}},
      // Downsampling by 0.6 from 4: out is 2.4 (not rounded) under align_corners, so
      // x = 1 reads 3 / 1.4.
      {M::Linear, C::AlignCorners, R::Floor, 2, 0.6, {0, static_cast<float>(10.0 * 3.0 / 1.4)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(resize_mode_name(c.mode)) + " " + std::string(resize_coordinates_name(c.coordinates)) +
                 " " + std::string(resize_rounding_name(c.rounding)) + " " + std::to_string(c.size));
    Graph graph;
    const TensorId x = graph.input("x", {1, 4});
    const Result<TensorId> y =
        graph.resize("y", x, Resize{c.mode, c.coordinates, c.rounding, {1, c.size}, {1.0, c.scale}});
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    EXPECT_EQ(run(graph, {{x, {0, 10, 20, 30}}}), c.expected);
  }
  // 2-d bilinear: [2, 2] 0, 1, 2, 3 to [3, 3] under align_corners: the middle is 1.5.
  Graph graph;
  const TensorId x = graph.input("x", {2, 2});
  // Each axis maps x to x * (2 - 1) / (3 - 1), so positions 0, 1, 2 read 0, 0.5, 1. The centre
  // weighs all four elements equally: (0 + 1 + 2 + 3) / 4.
  const TensorId y = *graph.resize(
      "y", x, Resize{ResizeMode::Linear, ResizeCoordinates::AlignCorners, ResizeRounding::Floor, {3, 3}, {1.5, 1.5}});
  graph.mark_output(y);
  EXPECT_EQ(run(graph, {{x, {0, 1, 2, 3}}}), (std::vector<float>{0, 0.5F, 1, 1, 1.5F, 2, 2, 2.5F, 3}));
}

// A graph of every data-movement kind compiles under their kernel names, positional and
// exact, to schedules the checker finds sound; the names round-trip.
TEST(Movement, CompilesUnderTheKernelNames) {
  for (const PadMode mode : {PadMode::Constant, PadMode::Reflect, PadMode::Edge}) {
    EXPECT_EQ(pad_mode_named(pad_mode_name(mode)), mode);
  }
  for (const auto coordinates : {ResizeCoordinates::HalfPixel, ResizeCoordinates::PytorchHalfPixel,
                                 ResizeCoordinates::AlignCorners, ResizeCoordinates::Asymmetric,
                                 ResizeCoordinates::TfHalfPixelForNearest}) {
    EXPECT_EQ(resize_coordinates_named(resize_coordinates_name(coordinates)), coordinates);
  }
  // An unknown name yields an empty result rather than a default mode.
  EXPECT_FALSE(pad_mode_named("wrap"));
  EXPECT_FALSE(resize_mode_named("cubic"));
  Graph graph;
  const TensorId x = graph.input("x", {4, 64, 32});
  const TensorId ids = graph.input("ids", {8}, DType::I32);
  const TensorId p = *graph.pad("p", x, Pad{PadMode::Reflect, {0, 2, 1, 0, 2, 1}, 0.0F});
  // The pad result is [4, 68, 34]. The mean has to keep its reduced axis as size 1, because [4,
  // 68] would not line up from the right with the target shape.
  const TensorId e = *graph.expand("e", *graph.reduce("m", ReduceFunction::Mean, p, {2}, true), {4, 68, 34});
  // Every axis stays just inside its dimension: 3 down to 0, 67 - 2 * 33 = 1, and 0 + 3 * 11 = 33
  // of 34.
  const TensorId s = *graph.strided_slice("s", e, StridedSlice{{3, 67, 0}, {-1, -2, 3}, {4, 34, 12}});
  const TensorId g = *graph.gather("g", s, ids, 1);
  const TensorId r = *graph.resize(
      "r", g, Resize{ResizeMode::Linear, ResizeCoordinates::HalfPixel, ResizeRounding::Floor, {4, 16, 24}, {1.0, 2.0, 2.0}});
  // The indices have r's own shape, which meets the rank and size rules. Their values do not
  // matter, because this graph is compiled and not evaluated.
  const TensorId q = *graph.gather_elements("q", r, *graph.map("z", r, MapFunction::Floor), 0);
  graph.mark_output(q);
  for (const ExchangeRule rule : {ExchangeRule::Positional, ExchangeRule::Exact}) {
    SCOPED_TRACE(std::string(exchange_name(rule)));
    CompilerOptions options{};
    options.exchange = rule;
    const Result<Schedule> schedule = compile(graph, options);
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    // The checker returns a list of complaints, so an empty list means it found none.
    EXPECT_EQ(vok_testing::check_schedule(graph, options, *schedule), std::vector<std::string>{});
    const std::set<std::string> names = kernel_names(*schedule);
    // Tests for membership, not equality, because the graph also holds a reduce and a map.
    for (const char* name : {"pad", "expand", "strided_slice", "gather", "resize", "gather_elements"}) {
      EXPECT_TRUE(names.contains(name)) << name;
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
