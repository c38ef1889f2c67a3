// Each fast kernel against its reference kernel, bit for bit, on a table of shapes: sizes
// of 1, odd sizes, sizes on and just past a tile or block edge, inner sizes past the k
// block, on every vector set this processor runs and on 1, 2 and 3 threads.
#include "fast_kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <algorithm>
#include <string>
#include <vector>

#include "allocation_hook.hpp"
#include "vok_compiler/reference_kernels.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

// Values of many magnitudes and both signs, with some zeros of either sign, from a fixed
// seed (a linear congruential sequence, the same on every run).
std::vector<float> varied(std::size_t count, std::uint32_t seed) {
  std::vector<float> values(count);
  std::uint32_t state = seed * 2654435761U + 1U;
  for (float& value : values) {
    state = state * 1664525U + 1013904223U;
    const std::uint32_t pick = state >> 8;
    if (pick % 11 == 0) {
      value = (pick & 1U) != 0 ? -0.0F : 0.0F;
      continue;
    }
    const float unit = static_cast<float>(pick % 20001) / 10000.0F - 1.0F;
    value = std::ldexp(unit, static_cast<int>(pick % 13) - 6);
  }
  return values;
}

std::vector<fast::VectorSet> vector_sets() {
  std::vector<fast::VectorSet> sets = {fast::VectorSet::sse2};
  if (fast::best_vector_set() != fast::VectorSet::sse2) sets.push_back(fast::VectorSet::avx2);
  if (fast::best_vector_set() == fast::VectorSet::avx512) sets.push_back(fast::VectorSet::avx512);
  return sets;
}

const char* set_name(fast::VectorSet set) {
  switch (set) {
    case fast::VectorSet::avx512:
      return "avx512";
    case fast::VectorSet::avx2:
      return "avx2";
    case fast::VectorSet::sse2:
      break;
  }
  return "sse2";
}

// Runs `check` with a pool of each thread count (no pool for 1).
template <typename Check>
void on_each_thread_count(const Check& check) {
  for (const unsigned count : {1U, 2U, 3U}) {
    SCOPED_TRACE("threads " + std::to_string(count));
    WorkerPool pool(count);
    check(fast::Threads(count == 1 ? nullptr : &pool));
  }
}

TEST(FastKernels, MatmulEqualsTheReferenceBitForBit) {
  struct Shape3 {
    std::uint64_t rows, inner, columns;
  };
  const std::vector<Shape3> shapes = {
      {1, 1, 1},   {1, 7, 1},   {2, 1, 3},     {3, 5, 7},     {4, 8, 8},   {5, 9, 17},
      {8, 16, 32}, {9, 33, 33}, {17, 1, 65},   {7, 300, 49},  {3, 1100, 9}, {37, 70, 90},
      {64, 64, 64}, {0, 3, 4},  {3, 0, 4},     {2, 3, 0},
      // Large enough to go to the threads: one panel cut into runs of rows, a few panels,
      // many panels.
      {600, 40, 7}, {130, 20, 40}, {3, 40, 700},
      // Many rows over few columns: the left operand streamed a chunk of row blocks at a
      // time, the last chunk and block partial.
      {8000, 33, 17}, {2100, 128, 5},
  };
  for (const fast::VectorSet set : vector_sets()) {
    SCOPED_TRACE(set_name(set));
    for (const Shape3& shape : shapes) {
      SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.inner) + " x " +
                   std::to_string(shape.columns));
      const std::vector<float> left = varied(shape.rows * shape.inner, 1);
      const std::vector<float> right = varied(shape.inner * shape.columns, 2);
      std::vector<float> expected = matmul(left, right, shape.rows, shape.inner, shape.columns);
      expected.resize(shape.rows * shape.columns, 0.0F);  // the reference returns no array for inner 0 x 0
      on_each_thread_count([&](const fast::Threads& threads) {
        const fast::PackedRight packed = fast::pack_right(right, shape.inner, shape.columns, set, threads);
        // Poisoned, so an element the kernel forgets to write shows.
        std::vector<float> output(shape.rows * shape.columns, std::numeric_limits<float>::quiet_NaN());
        fast::matmul(left, packed, shape.rows, output, threads);
        EXPECT_EQ(bits(output), bits(expected)) << "packed before";
        // The right operand as it is, its panels packed by the threads as they go.
        std::fill(output.begin(), output.end(), std::numeric_limits<float>::quiet_NaN());
        fast::matmul(left, right, shape.rows, shape.inner, shape.columns, set, output, threads);
        EXPECT_EQ(bits(output), bits(expected)) << "packed as it goes";
      });
    }
  }
}

// The product continued over runs of consecutive k, each run added on to what the one
// before left in the output, gives the reference's bits: runs of one index, uneven runs,
// and runs longer than a k block of the tile loop; the first run starts from zeros.
TEST(FastKernels, MatmulContinuedOverRunsOfKEqualsTheReference) {
  struct Case {
    std::uint64_t rows, inner, columns;
    std::vector<std::uint64_t> cuts;  // where runs end, ascending, the last the inner size
  };
  const std::vector<Case> cases = {
      {5, 9, 17, {1, 2, 3, 4, 5, 6, 7, 8, 9}}, {9, 33, 33, {10, 11, 33}}, {37, 70, 90, {35, 70}},
      {3, 1100, 9, {600, 1099, 1100}},          {130, 20, 40, {7, 20}},    {8000, 33, 17, {16, 33}},
  };
  for (const fast::VectorSet set : vector_sets()) {
    SCOPED_TRACE(set_name(set));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.inner) + " x " + std::to_string(c.columns));
      const std::vector<float> left = varied(c.rows * c.inner, 1);
      const std::vector<float> right = varied(c.inner * c.columns, 2);
      const std::vector<float> expected = matmul(left, right, c.rows, c.inner, c.columns);
      on_each_thread_count([&](const fast::Threads& threads) {
        std::vector<float> output(c.rows * c.columns, 0.0F);
        std::uint64_t begin = 0;
        for (const std::uint64_t end : c.cuts) {
          const std::uint64_t depth = end - begin;
          std::vector<float> slice(c.rows * depth);
          for (std::uint64_t r = 0; r < c.rows; ++r) {
            std::copy_n(left.begin() + static_cast<std::ptrdiff_t>(r * c.inner + begin), depth,
                        slice.begin() + static_cast<std::ptrdiff_t>(r * depth));
          }
          fast::matmul_continued(slice, std::span<const float>(right).subspan(begin * c.columns, depth * c.columns),
                                 c.rows, depth, c.columns, set, output, threads);
          begin = end;
        }
        EXPECT_EQ(bits(output), bits(expected));
      });
    }
  }
}

TEST(FastKernels, MatmulKeepsTheSignOfZeroAndSpecialValues) {
  // Every product -0.0: the reference's sum starts at +0.0 and stays there. Infinities
  // and a NaN column propagate as the reference's do.
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> left = {-0.0F, -0.0F, -0.0F, 1.0F, inf, -1.0F};    // 2 x 3
  const std::vector<float> right = {1.0F, 2.0F, -inf, 3.0F, 4.0F, 5.0F,      // 3 x 5
                                    -0.0F, 0.0F, 1.0F, 1.0F, 2.0F, -2.0F, 1e38F, 1e38F, 0.0F};
  const std::vector<float> expected = matmul(left, right, 2, 3, 5);
  for (const fast::VectorSet set : vector_sets()) {
    SCOPED_TRACE(set_name(set));
    const fast::Threads threads;
    const fast::PackedRight packed = fast::pack_right(right, 3, 5, set, threads);
    std::vector<float> output(10);
    fast::matmul(left, packed, 2, output, threads);
    EXPECT_EQ(bits(output), bits(expected));
  }
}

// conv2d as a product of filters by patches gives the reference kernel's bits for each
// stride, padding, dilation and grouping, with -0, infinities and a NaN among the inputs
// and taps that land in the padding; filters with an infinity or a NaN, and groups of one
// output, keep the reference's bits through the plane walk.
TEST(FastKernels, Conv2dEqualsTheReferenceBitForBit) {
  struct Case {
    const char* label;
    Shape input;
    Shape weight;
    Conv2d params;
    bool finite = true;  // false: an infinity and a NaN among the filters
  };
  const std::vector<Case> cases = {
      {"patches stride 8", {2, 3, 32, 48}, {12, 3, 8, 8}, Conv2d{{8, 8}, {0, 0, 0, 0}, {1, 1}, 1}},
      {"3x3 padding 1", {1, 4, 20, 19}, {8, 4, 3, 3}, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1}},
      {"stride, asymmetric padding, dilation", {2, 5, 17, 13}, {6, 5, 3, 2}, Conv2d{{2, 3}, {0, 2, 3, 1}, {2, 1}, 1}},
      {"groups", {1, 6, 12, 12}, {10, 3, 3, 3}, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 2}},
      {"padding past the kernel", {1, 2, 4, 4}, {5, 2, 2, 2}, Conv2d{{1, 1}, {3, 3, 3, 3}, {1, 1}, 1}},
      {"filters not finite", {1, 4, 20, 19}, {8, 4, 3, 3}, Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1}, false},
      {"depthwise", {1, 8, 9, 9}, {8, 1, 5, 5}, Conv2d{{2, 2}, {2, 2, 2, 2}, {1, 1}, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Result<Shape> output_shape = conv2d_shape("c", c.input, c.weight, c.params);
    ASSERT_TRUE(output_shape) << output_shape.error();
    std::vector<float> input = varied(c.input[0] * c.input[1] * c.input[2] * c.input[3], 6);
    input[5] = std::numeric_limits<float>::infinity();
    input[input.size() / 2] = -std::numeric_limits<float>::infinity();
    input[input.size() - 3] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> weight = varied(c.weight[0] * c.weight[1] * c.weight[2] * c.weight[3], 7);
    if (!c.finite) {
      weight[1] = -std::numeric_limits<float>::infinity();
      weight[weight.size() - 1] = std::numeric_limits<float>::quiet_NaN();
    }
    const std::vector<float> expected = conv2d(input, c.input, weight, c.weight, c.params);
    ASSERT_FALSE(expected.empty());
    for (const fast::VectorSet set : vector_sets()) {
      SCOPED_TRACE(set_name(set));
      on_each_thread_count([&](const fast::Threads& threads) {
        std::vector<float> output(expected.size(), std::numeric_limits<float>::quiet_NaN());
        fast::conv2d(input, c.input, weight, c.weight, c.params, *output_shape, output, set, threads);
        EXPECT_EQ(bits(output), bits(expected));
      });
    }
  }
}

// A product of an unpacked right operand, and conv2d's product of filters by patches, pack
// their right operand a panel at a time, and a tall product packs its left operand a chunk
// of rows at a time: the memory they hold stays far below a packed copy of the whole
// operand or patch matrix, and the results stay the reference's.
TEST(FastKernels, ProductsNeverPackTheWholeRightOperand) {
  const fast::VectorSet set = fast::best_vector_set();
  const fast::Threads threads;
  struct Product {
    std::uint64_t rows, inner, columns;
    bool tall;  // many rows over few columns: the left operand is streamed
  };
  // A wide product packs its right operand a panel at a time; a tall one (a head computed
  // from its embedding table) streams its left operand.
  for (const Product& p : {Product{8, 64, 4096, false}, Product{20000, 64, 16, true}}) {
    SCOPED_TRACE("matmul " + std::to_string(p.rows) + " x " + std::to_string(p.inner) + " x " +
                 std::to_string(p.columns));
    const std::vector<float> left = varied(p.rows * p.inner, 8);
    const std::vector<float> right = varied(p.inner * p.columns, 9);
    std::vector<float> output(p.rows * p.columns);
    const std::int64_t peak = allocation::peak_bytes(
        [&] { fast::matmul(left, right, p.rows, p.inner, p.columns, set, output, threads); });
    EXPECT_EQ(bits(output), bits(matmul(left, right, p.rows, p.inner, p.columns)));
    const std::size_t larger = p.tall ? left.size() : right.size();
    EXPECT_LT(peak, static_cast<std::int64_t>(larger * sizeof(float) / 8));
  }
  {
    SCOPED_TRACE("conv2d 3x3 on 3 x 64 x 64");
    const Shape input_shape = {1, 3, 64, 64}, weight_shape = {8, 3, 3, 3}, output_shape = {1, 8, 64, 64};
    const Conv2d params{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1};
    const std::vector<float> input = varied(3 * 64 * 64, 10);
    const std::vector<float> weight = varied(8 * 27, 11);
    std::vector<float> output(8 * 64 * 64);
    const std::int64_t peak = allocation::peak_bytes(
        [&] { fast::conv2d(input, input_shape, weight, weight_shape, params, output_shape, output, set, threads); });
    EXPECT_EQ(bits(output), bits(conv2d(input, input_shape, weight, weight_shape, params)));
    const std::int64_t patch_matrix = 27 * 64 * 64 * sizeof(float);
    EXPECT_LT(peak, patch_matrix / 8);
  }
}

TEST(FastKernels, RowKernelsEqualTheReferenceBitForBit) {
  struct Rows {
    std::uint64_t rows, columns;
  };
  const std::vector<Rows> shapes = {{1, 1}, {1, 4}, {3, 5}, {2, 0}, {0, 3}, {17, 33}, {40, 700}, {300, 3}};
  for (const Rows& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.columns));
    const std::size_t count = shape.rows * shape.columns;
    std::vector<float> input = varied(count, 3);
    if (count > 2) input[count / 2] = std::numeric_limits<float>::infinity();  // that row goes NaN
    const std::vector<float> normalised = layer_norm(input, shape.rows, shape.columns, 1e-5F);
    std::vector<float> softmaxed = input;
    softmax_rows(softmaxed, shape.rows, shape.columns);
    on_each_thread_count([&](const fast::Threads& threads) {
      std::vector<float> output(count, std::numeric_limits<float>::quiet_NaN());
      fast::layer_norm(input, shape.rows, shape.columns, 1e-5F, output, threads);
      if (shape.columns != 0) {
        EXPECT_EQ(bits(output), bits(normalised)) << "layer_norm";
      }
      std::vector<float> in_place = input;
      fast::layer_norm(in_place, shape.rows, shape.columns, 1e-5F, in_place, threads);
      if (shape.columns != 0) {
        EXPECT_EQ(bits(in_place), bits(normalised)) << "layer_norm in place";
      }
      std::vector<float> rows = input;
      fast::softmax_rows(rows, shape.rows, shape.columns, threads);
      EXPECT_EQ(bits(rows), bits(softmaxed)) << "softmax_rows";
    });
  }
}

TEST(FastKernels, ElementwiseKernelsEqualTheReferenceBitForBit) {
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{70001}}) {
    SCOPED_TRACE(count);
    std::vector<float> a = varied(count, 4);
    std::vector<float> b = varied(count, 5);
    if (count > 3) {
      a[1] = std::numeric_limits<float>::infinity();
      a[2] = 1e30F;
      b[2] = 1e30F;
      a[3] = -100.0F;
    }
    std::vector<float> sums(count);
    std::vector<float> products(count);
    std::vector<float> activated(count);
    for (std::size_t i = 0; i < count; ++i) {
      sums[i] = a[i] + b[i];
      products[i] = a[i] * b[i];
      activated[i] = gelu(a[i]);
    }
    on_each_thread_count([&](const fast::Threads& threads) {
      std::vector<float> output(count);
      fast::add(a, b, output, threads);
      EXPECT_EQ(bits(output), bits(sums)) << "add";
      fast::multiply(a, b, output, threads);
      EXPECT_EQ(bits(output), bits(products)) << "multiply";
      fast::gelu(a, output, threads);
      EXPECT_EQ(bits(output), bits(activated)) << "gelu";
      std::vector<float> in_place = a;
      fast::add(in_place, b, in_place, threads);
      EXPECT_EQ(bits(in_place), bits(sums)) << "add in place";
    });
  }
}

TEST(WorkerPool, RunsEveryPartOnceOnEveryThreadCount) {
  for (const unsigned count : {0U, 1U, 2U, 3U, 8U}) {
    SCOPED_TRACE(count);
    WorkerPool pool(count);
    EXPECT_EQ(pool.threads(), std::max(count, 1U));
    for (const std::size_t parts : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{64}}) {
      std::vector<int> calls(parts, 0);
      pool.run(parts, [&](std::size_t part) { ++calls[part]; });
      EXPECT_EQ(calls, std::vector<int>(parts, 1));
    }
  }
}

// split cuts [0, count) into one run per thread, in order, without gaps or overlaps, also
// when count times a part number does not fit 64 bits.
TEST(FastKernels, SplitCoversEveryCountExactly) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t count : {std::uint64_t{7}, std::uint64_t{1} << 40, (std::uint64_t{1} << 63) + 5, kMost}) {
    SCOPED_TRACE(count);
    WorkerPool pool(3);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    std::mutex guard;
    fast::split(fast::Threads(&pool), count, kMost, [&](std::uint64_t begin, std::uint64_t end) {
      const std::lock_guard<std::mutex> lock(guard);
      runs.emplace_back(begin, end);
    });
    ASSERT_EQ(runs.size(), 3U);
    std::ranges::sort(runs);
    EXPECT_EQ(runs.front().first, 0U);
    EXPECT_EQ(runs.back().second, count);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_LT(runs[i].first, runs[i].second);
      EXPECT_LE(runs[i].second - runs[i].first, count / 3 + 1);
      if (i > 0) {
        EXPECT_EQ(runs[i].first, runs[i - 1].second);
      }
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
