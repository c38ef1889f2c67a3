#include "fast_kernels.hpp"

#include "reference_kernels_internal.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <stdexcept>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler::fast {
namespace {

// One matrix product as the tile loops read it: the left operand packed, sizes in floats.
// The right operand comes to the loops one packed column panel at a time.
struct TileJob {
  const float* left;   // row blocks of kRows rows, k-major
  float* output;       // rows x columns, `stride` floats from one row to the next
  unsigned long rows;
  unsigned long inner;
  unsigned long columns;
  unsigned long stride;
  // Off: every sum starts from the value `output` holds instead of +0.0.
  bool fresh = true;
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

// The most columns a tile has, on any instruction set.
constexpr std::uint64_t kMostPanelColumns = avx512::kColumns;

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

void run_tiles(VectorSet set, const TileJob& job, const float* panel_data, std::uint64_t panel,
               std::uint64_t first, std::uint64_t last) {
  switch (set) {
    case VectorSet::avx512:
      avx512::tiles(job, panel_data, panel, first, last);
      return;
    case VectorSet::avx2:
      avx2::tiles(job, panel_data, panel, first, last);
      return;
    case VectorSet::sse2:
      break;
  }
  sse2::tiles(job, panel_data, panel, first, last);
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

namespace {

// Copies columns [column0, column0 + width) of `right` (inner x columns, row-major) into
// one packed panel `to` (k-major, `width` floats per k), with zeros past the last column.
void copy_panel(const float* right, std::uint64_t inner, std::uint64_t columns, std::uint64_t column0,
                std::uint64_t width, float* to) {
  const std::uint64_t count = std::min(width, columns - column0);
  for (std::uint64_t k = 0; k < inner; ++k) {
    std::copy_n(right + k * columns + column0, count, to + k * width);
    std::fill(to + k * width + count, to + (k + 1) * width, 0.0F);
  }
}

// Packs row block `block` of `left` (rows x inner) into `to` as the tiles read it (k-major,
// `block_rows` values per k, zeros past the last row).
void pack_left_block(const float* left, std::uint64_t rows, std::uint64_t inner, std::uint64_t block_rows,
                     std::uint64_t block, float* to) {
  const std::uint64_t row0 = block * block_rows;
  const std::uint64_t count = std::min(block_rows, rows - row0);
  for (std::uint64_t r = 0; r < count; ++r) {
    const float* from = left + (row0 + r) * inner;
    for (std::uint64_t k = 0; k < inner; ++k) to[k * block_rows + r] = from[k];
  }
  for (std::uint64_t r = count; r < block_rows; ++r) {
    for (std::uint64_t k = 0; k < inner; ++k) to[k * block_rows + r] = 0.0F;
  }
}

// Packs `left` (rows x inner) into the row blocks the tiles read, blocks spread over the
// threads; every float is written by the thread that packs its block. Allocates.
std::unique_ptr<float[]> pack_left(const float* left, std::uint64_t rows, std::uint64_t inner,
                                   std::uint64_t block_rows, const Threads& threads) {
  std::unique_ptr<float[]> blocks = std::make_unique_for_overwrite<float[]>(padded_size(rows, block_rows, inner));
  split(threads, divide_up(rows, block_rows), rows * inner, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t block = first; block < last; ++block) {
      pack_left_block(left, rows, inner, block_rows, block, blocks.get() + block * block_rows * inner);
    }
  });
  return blocks;
}

// Row blocks a thread packs and runs at a time when the left operand is streamed.
constexpr std::uint64_t kStreamedBlocks = 64;

// Whether the left operand is the large one (many rows, few columns: a head computed from
// its embedding table), so that it is streamed a chunk of row blocks at a time rather
// than packed whole.
bool stream_left(std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  return rows >= 8 * columns && rows * inner >= (std::uint64_t{1} << 18);
}

// The product with the left operand streamed: every panel of the (small) right operand is
// got once, and each thread packs a chunk of the left's row blocks into its own buffer and
// runs every panel over it. The tiles and their sums are those of `product`.
void streamed_product(const float* left, std::uint64_t rows, std::uint64_t inner, std::uint64_t columns,
                      VectorSet set, float* output, std::uint64_t stride, const Threads& threads,
                      const std::function<const float*(std::uint64_t, float*)>& source) {
  const TileShape shape = tile_shape(set);
  const std::uint64_t row_blocks = divide_up(rows, shape.rows);
  const std::uint64_t panels = divide_up(columns, shape.columns);
  const std::size_t panel_size = padded_size(1, shape.columns, inner);
  const std::unique_ptr<float[]> right = std::make_unique_for_overwrite<float[]>(panels * panel_size);
  std::vector<const float*> panel_data(panels);
  for (std::uint64_t panel = 0; panel < panels; ++panel) {
    panel_data[panel] = source(panel, right.get() + panel * panel_size);
  }
  const std::uint64_t chunks = divide_up(row_blocks, kStreamedBlocks);
  const std::size_t parts = static_cast<std::size_t>(std::min<std::uint64_t>(threads.count(), chunks));
  const std::size_t chunk_size = padded_size(kStreamedBlocks, 1, shape.rows * inner);
  const std::unique_ptr<float[]> buffers = std::make_unique_for_overwrite<float[]>(parts * chunk_size);
  threads.run(parts, [&](std::size_t part) {
    const auto [begin, end] = share(chunks, parts, part);
    float* const buffer = buffers.get() + part * chunk_size;
    for (std::uint64_t chunk = begin; chunk < end; ++chunk) {
      const std::uint64_t first = chunk * kStreamedBlocks;
      const std::uint64_t last = std::min(row_blocks, first + kStreamedBlocks);
      for (std::uint64_t block = first; block < last; ++block) {
        pack_left_block(left, rows, inner, shape.rows, block, buffer + (block - first) * shape.rows * inner);
      }
      const std::uint64_t row0 = first * shape.rows;
      const TileJob job{buffer, output + row0 * stride, std::min(rows - row0, (last - first) * shape.rows), inner,
                        columns, stride};
      for (std::uint64_t panel = 0; panel < panels; ++panel) run_tiles(set, job, panel_data[panel], panel, 0, last - first);
    }
  });
}

// Gives the packed data of column panel `panel` (inner x the tile's columns, k-major):
// a pointer into panels packed before, or `buffer` (that many floats) filled with it.
using PanelSource = std::function<const float*(std::uint64_t panel, float* buffer)>;

// output (rows x columns, `stride` floats from row to row) = left (rows x inner) times the
// right operand whose panels `source` gives. The work goes to the threads as runs of
// (panel, run of row blocks) units in panel order: each part packs a panel once for all
// its row blocks, so the right operand is read once and never packed whole; a panel is
// cut into runs of row blocks only when there are too few panels to share evenly. Whole
// tiles go to one thread: a sum is never split. Allocates.
void product(const float* left, std::uint64_t rows, std::uint64_t inner, std::uint64_t columns, VectorSet set,
             float* output, std::uint64_t stride, const Threads& threads, const PanelSource& source,
             bool fresh = true) {
  if (rows == 0 || columns == 0) return;
  if (inner == 0 && !fresh) return;
  if (inner == 0) {
    for (std::uint64_t r = 0; r < rows; ++r) std::fill_n(output + r * stride, columns, 0.0F);
    return;
  }
  if (fresh && stream_left(rows, inner, columns)) {
    streamed_product(left, rows, inner, columns, set, output, stride, threads, source);
    return;
  }
  const TileShape shape = tile_shape(set);
  const std::unique_ptr<float[]> blocks = pack_left(left, rows, inner, shape.rows, threads);
  const std::uint64_t row_blocks = divide_up(rows, shape.rows);
  const std::uint64_t panels = divide_up(columns, shape.columns);
  const std::uint64_t runs =
      threads.count() == 1 ? 1 : std::min<std::uint64_t>(row_blocks, divide_up(4 * threads.count(), panels));
  const std::uint64_t units = panels * runs;
  const std::uint64_t work = checked_mul(rows * columns, inner).value_or(~std::uint64_t{0});
  const std::size_t parts =
      work < kSerialWork ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(threads.count(), units));
  // One panel buffer per part, allocated here so that no thread allocates.
  const std::size_t panel_size = padded_size(1, shape.columns, inner);
  const std::unique_ptr<float[]> buffers = std::make_unique_for_overwrite<float[]>(parts * panel_size);
  const TileJob job{blocks.get(), output, rows, inner, columns, stride, fresh};
  threads.run(parts, [&](std::size_t part) {
    const auto [begin, end] = share(units, parts, part);
    float* const buffer = buffers.get() + part * panel_size;
    const float* data = nullptr;
    std::uint64_t loaded = panels;
    for (std::uint64_t unit = begin; unit < end; ++unit) {
      const std::uint64_t panel = unit / runs;
      if (panel != loaded) {
        data = source(panel, buffer);
        loaded = panel;
      }
      const auto [first, last] =
          share(row_blocks, static_cast<std::size_t>(runs), static_cast<std::size_t>(unit % runs));
      if (first < last) run_tiles(set, job, data, panel, first, last);
    }
  });
}

}  // namespace

PackedRight pack_right(std::span<const float> right, std::uint64_t inner, std::uint64_t columns, VectorSet set,
                       const Threads& threads) {
  const std::uint64_t width = tile_shape(set).columns;
  const std::size_t size = padded_size(columns, width, inner);
  // Every float is written by the threads, padding included, so the array starts
  // unwritten and its pages are first touched by the threads that fill them.
  PackedRight packed{set, inner, columns, std::make_unique_for_overwrite<float[]>(size)};
  float* const out = packed.panels.get();
  split(threads, divide_up(columns, width), inner * columns, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t panel = first; panel < last; ++panel) {
      copy_panel(right.data(), inner, columns, panel * width, width, out + panel * width * inner);
    }
  });
  return packed;
}

void matmul(std::span<const float> left, const PackedRight& right, std::uint64_t rows, std::span<float> output,
            const Threads& threads) {
  const std::uint64_t panel_size = tile_shape(right.set).columns * right.inner;
  product(left.data(), rows, right.inner, right.columns, right.set, output.data(), right.columns, threads,
          [&](std::uint64_t panel, float*) -> const float* { return right.panels.get() + panel * panel_size; });
}

void matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows, std::uint64_t inner,
            std::uint64_t columns, VectorSet set, std::span<float> output, const Threads& threads) {
  const std::uint64_t width = tile_shape(set).columns;
  product(left.data(), rows, inner, columns, set, output.data(), columns, threads,
          [&](std::uint64_t panel, float* buffer) -> const float* {
            copy_panel(right.data(), inner, columns, panel * width, width, buffer);
            return buffer;
          });
}

void matmul_continued(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                      std::uint64_t inner, std::uint64_t columns, VectorSet set, std::span<float> output,
                      const Threads& threads) {
  const std::uint64_t width = tile_shape(set).columns;
  product(
      left.data(), rows, inner, columns, set, output.data(), columns, threads,
      [&](std::uint64_t panel, float* buffer) -> const float* {
        copy_panel(right.data(), inner, columns, panel * width, width, buffer);
        return buffer;
      },
      false);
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

// The vision kernels: conv2d as a product of filters by patches, or the reference
// kernel's plane walk with whole planes to the threads.
void conv2d(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
            const Shape& weight_shape, const Conv2d& params, const Shape& output_shape, std::span<float> output,
            VectorSet set, const Threads& threads) {
  const std::uint64_t images = output_shape[0], outputs = output_shape[1];
  const std::uint64_t group_outputs = outputs / params.groups, group_channels = weight_shape[1];
  const std::uint64_t kernel_height = weight_shape[2], kernel_width = weight_shape[3];
  const std::uint64_t taps = group_channels * kernel_height * kernel_width;
  const std::span<const float> filters = weight.first(outputs * taps);
  constexpr std::uint64_t kFewestOutputs = 4;
  // Looked for over the threads, by the exponent bits alone so that the loop vectorises.
  std::atomic<bool> finite = true;
  split(threads, filters.size(), filters.size(), [&](std::uint64_t first, std::uint64_t last) {
    std::uint32_t all_ones = 0;
    for (std::uint64_t i = first; i < last; ++i) {
      all_ones |= (std::bit_cast<std::uint32_t>(filters[i]) & 0x7f800000U) == 0x7f800000U ? 1U : 0U;
    }
    if (all_ones != 0) finite = false;
  });
  if (group_outputs < kFewestOutputs || !finite) {
    const std::uint64_t work = saturating_mul(saturating_mul(output.size(), taps), 2);
    split(threads, images * outputs, work, [&](std::uint64_t first, std::uint64_t last) {
      internal::conv2d_planes(input, input_shape, weight, weight_shape, params, output_shape, first, last, output);
    });
    return;
  }
  const std::uint64_t channels = input_shape[1], height = input_shape[2], width = input_shape[3];
  const std::uint64_t columns = output_shape[3], area = output_shape[2] * columns;
  const std::uint64_t top = params.padding[0], left = params.padding[1];
  const std::uint64_t panel_width = tile_shape(set).columns;
  for (std::uint64_t n = 0; n < images; ++n) {
    for (std::uint64_t group = 0; group < params.groups; ++group) {
      const float* const image = input.data() + (n * channels + group * group_channels) * height * width;
      // One panel of the patch matrix: row (c, ky, kx), column an output position, the
      // input the tap reads there or +0 where it reads the padding.
      const auto patches = [&](std::uint64_t panel, float* to) -> const float* {
        const std::uint64_t position0 = panel * panel_width;
        const std::uint64_t count = std::min(panel_width, area - position0);
        // The padded coordinates each position's tap (0, 0) reads.
        std::array<std::uint64_t, kMostPanelColumns> ys{}, xs{};
        for (std::uint64_t j = 0; j < count; ++j) {
          ys[j] = (position0 + j) / columns * params.stride[0];
          xs[j] = (position0 + j) % columns * params.stride[1];
        }
        float* row = to;
        for (std::uint64_t c = 0; c < group_channels; ++c) {
          const float* const plane = image + c * height * width;
          for (std::uint64_t ky = 0; ky < kernel_height; ++ky) {
            for (std::uint64_t kx = 0; kx < kernel_width; ++kx, row += panel_width) {
              for (std::uint64_t j = 0; j < count; ++j) {
                const std::uint64_t y = ys[j] + ky * params.dilation[0], x = xs[j] + kx * params.dilation[1];
                const bool inside = y >= top && y - top < height && x >= left && x - left < width;
                row[j] = inside ? plane[(y - top) * width + (x - left)] : 0.0F;
              }
              std::fill(row + count, row + panel_width, 0.0F);
            }
          }
        }
        return to;
      };
      product(filters.data() + group * group_outputs * taps, group_outputs, taps, area, set,
              output.data() + (n * outputs + group * group_outputs) * area, area, threads, patches);
    }
  }
}

}  // namespace vok_compiler::fast
