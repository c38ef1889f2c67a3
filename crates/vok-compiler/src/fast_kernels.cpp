#include "fast_kernels.hpp"

#include "reference_kernels_internal.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <stdexcept>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::fast {
namespace {

// One matrix product as the tile loops read it: both operands packed, sizes in floats.
struct TileJob {
  const float* left;   // row blocks of kRows rows, k-major
  const float* right;  // column panels of kColumns columns, k-major
  float* output;       // rows x columns, row-major
  unsigned long rows;
  unsigned long inner;
  unsigned long columns;
  unsigned long row_blocks;  // tiles are numbered panel * row_blocks + block
};

// Each instruction set's copy of the tile loops: the including namespace defines the
// vector width and tile, and VOK_TILES_TARGET the functions' target attribute (a function
// attribute rather than a pragma, so that every compiler the project builds with reads it).

// Baseline x86-64 (SSE2): sixteen 4-float registers, a 4 x 8 tile.
namespace sse2 {
constexpr unsigned long kWidth = 4;
constexpr unsigned long kRows = 4;
constexpr unsigned long kVectors = 2;
#define VOK_TILES_TARGET
#include "fast_matmul_tiles.inc"
#undef VOK_TILES_TARGET
}  // namespace sse2

// AVX2 without FMA (the product and the sum stay two rounded operations): sixteen
// 8-float registers, a 4 x 16 tile.
namespace avx2 {
constexpr unsigned long kWidth = 8;
constexpr unsigned long kRows = 4;
constexpr unsigned long kVectors = 2;
#define VOK_TILES_TARGET __attribute__((target("avx2")))
#include "fast_matmul_tiles.inc"
#undef VOK_TILES_TARGET
}  // namespace avx2

// AVX-512F: thirty-two 16-float registers, an 8 x 32 tile.
namespace avx512 {
constexpr unsigned long kWidth = 16;
constexpr unsigned long kRows = 8;
constexpr unsigned long kVectors = 2;
#define VOK_TILES_TARGET __attribute__((target("avx512f")))
#include "fast_matmul_tiles.inc"
#undef VOK_TILES_TARGET
}  // namespace avx512

struct TileShape {
  std::uint64_t rows;
  std::uint64_t columns;
};

TileShape tile_shape(VectorSet set) {
  switch (set) {
    case VectorSet::avx512:
      return {avx512::kRows, avx512::kColumns};
    case VectorSet::avx2:
      return {avx2::kRows, avx2::kColumns};
    case VectorSet::sse2:
      break;
  }
  return {sse2::kRows, sse2::kColumns};
}

void run_tiles(VectorSet set, const TileJob& job, unsigned long first, unsigned long last) {
  switch (set) {
    case VectorSet::avx512:
      avx512::tiles(job, first, last);
      return;
    case VectorSet::avx2:
      avx2::tiles(job, first, last);
      return;
    case VectorSet::sse2:
      break;
  }
  sse2::tiles(job, first, last);
}

// `count` padded up to a multiple of `block`, times `inner`, as a size; throws
// std::length_error when that does not fit.
std::size_t padded_size(std::uint64_t count, std::uint64_t block, std::uint64_t inner) {
  const std::optional<std::uint64_t> padded = checked_align_up(count, block);
  const std::optional<std::uint64_t> size = padded ? checked_mul(*padded, inner) : std::nullopt;
  if (!size || *size > std::vector<float>().max_size()) throw std::length_error("packed operand too large");
  return static_cast<std::size_t>(*size);
}

// Work of about this many float operations or elements is not worth waking threads for.
constexpr std::uint64_t kSerialWork = std::uint64_t{1} << 16;

// [begin, end) of part `part` when `count` items are cut into `parts` near-equal runs:
// floor(count * part / parts), the product taken in 128 bits so that it cannot wrap.
std::pair<std::uint64_t, std::uint64_t> share(std::uint64_t count, std::size_t parts, std::size_t part) {
  __extension__ using Wide = unsigned __int128;
  const auto bound = [&](std::size_t at) {
    return static_cast<std::uint64_t>(Wide{count} * at / parts);
  };
  return {bound(part), bound(part + 1)};
}

}  // namespace

void split(const Threads& threads, std::uint64_t count, std::uint64_t work,
           const std::function<void(std::uint64_t, std::uint64_t)>& run) {
  const std::size_t parts = work < kSerialWork ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(threads.count(), count));
  if (parts <= 1) {
    if (count > 0) run(0, count);
    return;
  }
  threads.run(parts, [&](std::size_t part) {
    const auto [begin, end] = share(count, parts, part);
    if (begin < end) run(begin, end);
  });
}

VectorSet best_vector_set() {
  // libgcc fills in the processor's features before any constructor of ours runs, and
  // only reads them here, so concurrent evaluations share nothing mutable.
  if (__builtin_cpu_supports("avx512f")) return VectorSet::avx512;
  if (__builtin_cpu_supports("avx2")) return VectorSet::avx2;
  return VectorSet::sse2;
}

void Threads::run(std::size_t parts, const std::function<void(std::size_t)>& part) const {
  if (pool_ == nullptr) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  pool_->run(parts, part);
}

PackedRight pack_right(std::span<const float> right, std::uint64_t inner, std::uint64_t columns, VectorSet set,
                       const Threads& threads) {
  const std::uint64_t width = tile_shape(set).columns;
  PackedRight packed{set, inner, columns, std::vector<float>(padded_size(columns, width, inner), 0.0F)};
  const std::uint64_t panels = divide_up(columns, width);
  float* const out = packed.panels.data();
  split(threads, panels, inner * columns, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t panel = first; panel < last; ++panel) {
      const std::uint64_t column0 = panel * width;
      const std::uint64_t count = std::min(width, columns - column0);
      float* to = out + panel * width * inner;
      for (std::uint64_t k = 0; k < inner; ++k) {
        std::copy_n(right.data() + k * columns + column0, count, to + k * width);
      }
    }
  });
  return packed;
}

void matmul(std::span<const float> left, const PackedRight& right, std::uint64_t rows, std::span<float> output,
            const Threads& threads) {
  const std::uint64_t inner = right.inner;
  const std::uint64_t columns = right.columns;
  if (rows == 0 || columns == 0) return;
  if (inner == 0) {
    std::fill_n(output.begin(), rows * columns, 0.0F);
    return;
  }
  const TileShape shape = tile_shape(right.set);
  std::vector<float> blocks(padded_size(rows, shape.rows, inner), 0.0F);
  const std::uint64_t row_blocks = divide_up(rows, shape.rows);
  split(threads, row_blocks, rows * inner, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t block = first; block < last; ++block) {
      float* to = blocks.data() + block * shape.rows * inner;
      const std::uint64_t row0 = block * shape.rows;
      const std::uint64_t count = std::min(shape.rows, rows - row0);
      for (std::uint64_t r = 0; r < count; ++r) {
        const float* from = left.data() + (row0 + r) * inner;
        for (std::uint64_t k = 0; k < inner; ++k) to[k * shape.rows + r] = from[k];
      }
    }
  });
  const TileJob job{blocks.data(), right.panels.data(), output.data(), rows, inner, columns, row_blocks};
  const std::uint64_t tiles = row_blocks * divide_up(columns, shape.columns);
  // Whole tiles go to the threads: a tile's sums are never split.
  const std::uint64_t work = checked_mul(rows * columns, inner).value_or(~std::uint64_t{0});
  split(threads, tiles, work, [&](std::uint64_t first, std::uint64_t last) {
    run_tiles(right.set, job, first, last);
  });
}

namespace {

// A reference kernel's row arithmetic (`row_kernel`), row by row; a row reads only itself,
// so rows may run on different threads and the output may be the input.
template <typename RowKernel>
void normalise_rows(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon,
                    std::span<float> output, const Threads& threads, std::uint64_t work_per_element,
                    RowKernel row_kernel) {
  if (columns == 0) return;
  split(threads, rows, rows * columns * work_per_element, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t row = first; row < last; ++row) {
      row_kernel(input.subspan(row * columns, columns), epsilon, output.subspan(row * columns, columns));
    }
  });
}

}  // namespace

void layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon,
                std::span<float> output, const Threads& threads) {
  normalise_rows(input, rows, columns, epsilon, output, threads, 8, &internal::layer_norm_row);
}

void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns, const Threads& threads) {
  if (columns == 0) return;
  split(threads, rows, rows * columns * 16, [&](std::uint64_t first, std::uint64_t last) {
    vok_compiler::softmax_rows(values.subspan(first * columns, (last - first) * columns), last - first, columns);
  });
}

void gelu(std::span<const float> input, std::span<float> output, const Threads& threads) {
  split(threads, input.size(), input.size() * 16, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) output[i] = vok_compiler::gelu(input[i]);
  });
}

void add(std::span<const float> left, std::span<const float> right, std::span<float> output,
         const Threads& threads) {
  split(threads, left.size(), left.size(), [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) output[i] = left[i] + right[i];
  });
}

void multiply(std::span<const float> left, std::span<const float> right, std::span<float> output,
              const Threads& threads) {
  split(threads, left.size(), left.size(), [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) output[i] = left[i] * right[i];
  });
}

// Broadcasting binary operations and rms_norm.
void broadcast_trailing(BinaryOperation operation, std::span<const float> left, std::span<const float> right,
                        std::span<float> output, const Threads& threads) {
  const std::uint64_t period = right.size();
  // One loop per operation, so the operation is chosen once and not per element; each
  // run walks right from the position its first element maps to.
  const auto walk = [&](auto combine) {
    split(threads, left.size(), left.size(), [&](std::uint64_t first, std::uint64_t last) {
      std::uint64_t j = first % period;
      for (std::uint64_t i = first; i < last; ++i) {
        output[i] = combine(left[i], right[j]);
        if (++j == period) j = 0;
      }
    });
  };
  switch (operation) {
    case BinaryOperation::add: walk([](float a, float b) { return a + b; }); return;
    case BinaryOperation::sub: walk([](float a, float b) { return a - b; }); return;
    case BinaryOperation::mul: walk([](float a, float b) { return a * b; }); return;
    case BinaryOperation::div: walk([](float a, float b) { return a / b; }); return;
  }
}

void rms_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon,
              std::span<float> output, const Threads& threads) {
  normalise_rows(input, rows, columns, epsilon, output, threads, 4, &internal::rms_norm_row);
}

// The vision kernels: conv2d, the reference kernel's plane walk with whole planes to the
// threads.
void conv2d(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
            const Shape& weight_shape, const Conv2d& params, const Shape& output_shape, std::span<float> output,
            const Threads& threads) {
  const std::uint64_t planes = output_shape[0] * output_shape[1];
  const std::uint64_t taps = weight_shape[1] * weight_shape[2] * weight_shape[3];
  const std::uint64_t work = saturating_mul(saturating_mul(output.size(), taps), 2);
  split(threads, planes, work, [&](std::uint64_t first, std::uint64_t last) {
    internal::conv2d_planes(input, input_shape, weight, weight_shape, params, output_shape, first, last, output);
  });
}

}  // namespace vok_compiler::fast
