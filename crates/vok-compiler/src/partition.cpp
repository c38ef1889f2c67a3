#include "vok_compiler/partition.hpp"

#include <algorithm>
#include <numeric>
#include <span>
#include <type_traits>
#include <variant>

#include "index_walk.hpp"

namespace vok_compiler {

namespace {

// Products whose operands a command reads exceed this share of the data window run in
// steps, unless the options name a number of bytes.
constexpr std::uint64_t kStepBudgetShare = 8;

std::uint64_t product(std::span<const std::uint64_t> dimensions) {
  return std::accumulate(dimensions.begin(), dimensions.end(), std::uint64_t{1}, std::multiplies<>());
}

// Collects ranges in any order; consecutive ones that touch are joined on the way, the
// rest when finished.
class Collector {
 public:
  void add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    if (!ranges_.empty() && ranges_.back().end == begin) {
      ranges_.back().end = end;
      return;
    }
    ranges_.push_back(ElementRange{begin, end});
  }
  // Every element in [begin, end) with a step of `stride` between runs of `width`.
  void add_strided(std::uint64_t first, std::uint64_t count, std::uint64_t stride, std::uint64_t begin,
                   std::uint64_t end) {
    for (std::uint64_t k = 0; k < count; ++k) add(first + k * stride + begin, first + k * stride + end);
  }
  [[nodiscard]] ElementRanges finish() { return merged(std::move(ranges_)); }

 private:
  ElementRanges ranges_;
};

ElementRanges whole(const Tensor& tensor) { return {ElementRange{0, tensor.elements()}}; }

// Each operand's elements under broadcasting onto the result shape, walked element by
// element over the computed range.
ElementRanges broadcast_reads(const Shape& operand, const Shape& result, ElementRange computes) {
  const std::vector<std::vector<std::uint64_t>> steps{internal::broadcast_steps(operand, result)};
  internal::IndexWalk walk(result, steps, computes.begin);
  Collector collector;
  for (std::uint64_t e = computes.begin; e < computes.end; ++e) {
    const std::uint64_t position = walk.position(0);
    collector.add(position, position + 1);
    walk.next();
  }
  return collector.finish();
}

// Whole rows of `length` elements around the computed range.
ElementRanges whole_rows(std::uint64_t length, ElementRange computes) {
  return {ElementRange{computes.begin / length * length, (computes.end + length - 1) / length * length}};
}

// The columns of an [m, n] result that the range [begin, end) of it meets: at most two
// intervals.
std::vector<std::pair<std::uint64_t, std::uint64_t>> columns_met(std::uint64_t n, std::uint64_t begin,
                                                                 std::uint64_t end) {
  const std::uint64_t first_row = begin / n;
  const std::uint64_t last_row = (end - 1) / n;
  const std::uint64_t first_column = begin % n;
  const std::uint64_t last_column = (end - 1) % n;
  if (first_row == last_row) return {{first_column, last_column + 1}};
  if (first_row + 1 == last_row && last_column + 1 < first_column) return {{0, last_column + 1}, {first_column, n}};
  return {{0, n}};
}

// One [m, k] x [k, n] product's reads for result elements [begin, end) of it (relative
// to the product), the operands starting at `left_base` and `right_base`.
void product_reads(std::uint64_t m, std::uint64_t k, std::uint64_t n, std::uint64_t begin, std::uint64_t end,
                   std::uint64_t left_base, std::uint64_t right_base, Collector& left, Collector& right) {
  (void)m;
  const std::uint64_t first_row = begin / n;
  const std::uint64_t last_row = (end - 1) / n;
  left.add(left_base + first_row * k, left_base + (last_row + 1) * k);
  for (const auto& [from, to] : columns_met(n, begin, end)) {
    if (from == 0 && to == n) {
      right.add(right_base, right_base + k * n);
    } else {
      right.add_strided(right_base, k, n, from, to);
    }
  }
}

std::vector<ElementRanges> matmul_reads(const Shape& left, const Shape& right, const Shape& result,
                                        ElementRange computes) {
  const std::size_t rank = result.size();
  const std::uint64_t m = result[rank - 2];
  const std::uint64_t n = result[rank - 1];
  const std::uint64_t k = left[left.size() - 1];
  const std::uint64_t block = m * n;
  const bool shared_right = right.size() == 2 && rank > 2;
  Collector left_reads;
  Collector right_reads;
  for (std::uint64_t batch = computes.begin / block; batch * block < computes.end; ++batch) {
    const std::uint64_t begin = std::max(computes.begin, batch * block) - batch * block;
    const std::uint64_t end = std::min(computes.end, (batch + 1) * block) - batch * block;
    product_reads(m, k, n, begin, end, batch * m * k, shared_right ? 0 : batch * k * n, left_reads, right_reads);
  }
  return {left_reads.finish(), right_reads.finish()};
}

ElementRanges softmax_reads(const Shape& shape, std::uint64_t axis, ElementRange computes) {
  const std::uint64_t length = shape[axis];
  const std::uint64_t inner = product(std::span(shape).subspan(axis + 1));
  if (inner == 1) return whole_rows(length, computes);
  const std::uint64_t block = length * inner;
  Collector collector;
  for (std::uint64_t outer = computes.begin / block; outer * block < computes.end; ++outer) {
    // The lanes of this block the range meets, as the result columns of a [length, inner]
    // block.
    const std::uint64_t begin = std::max(computes.begin, outer * block) - outer * block;
    const std::uint64_t end = std::min(computes.end, (outer + 1) * block) - outer * block;
    for (const auto& [from, to] : columns_met(inner, begin, end)) {
      collector.add_strided(outer * block, length, inner, from, to);
    }
  }
  return collector.finish();
}

// Element by element: `source(e)` is the operand element result element e copies.
template <class Source>
ElementRanges copied_reads(ElementRange computes, Source source) {
  Collector collector;
  for (std::uint64_t e = computes.begin; e < computes.end; ++e) {
    const std::uint64_t position = source(e);
    collector.add(position, position + 1);
  }
  return collector.finish();
}

// The input rows of an [N, C, H, W] image the windows of result rows meet: for every
// result row (n, o, ho) of [N, O, Ho, Wo] that the range meets, whole input rows of
// `channels(o)`.
template <class Channels>
ElementRanges window_reads(const Shape& input, const Shape& result, std::array<std::uint64_t, 2> kernel,
                           std::array<std::uint64_t, 2> stride, std::uint64_t top,
                           std::array<std::uint64_t, 2> dilation, ElementRange computes, Channels channels) {
  const std::uint64_t channel_count = input[1];
  const std::uint64_t height = input[2];
  const std::uint64_t width = input[3];
  const std::uint64_t out_channels = result[1];
  const std::uint64_t out_height = result[2];
  const std::uint64_t out_width = result[3];
  Collector collector;
  for (std::uint64_t row = computes.begin / out_width; row * out_width < computes.end; ++row) {
    const std::uint64_t ho = row % out_height;
    const std::uint64_t o = row / out_height % out_channels;
    const std::uint64_t n = row / out_height / out_channels;
    // The padded row of kernel row ki is ho * stride + ki * dilation; the input row is
    // that less the top padding, when it lies inside the image.
    std::uint64_t lowest = height;
    std::uint64_t highest = 0;
    for (std::uint64_t ki = 0; ki < kernel[0]; ++ki) {
      const std::uint64_t padded = ho * stride[0] + ki * dilation[0];
      if (padded < top || padded - top >= height) continue;
      lowest = std::min(lowest, padded - top);
      highest = std::max(highest, padded - top);
    }
    if (lowest > highest) continue;
    const auto [first, last] = channels(o);
    for (std::uint64_t c = first; c < last; ++c) {
      const std::uint64_t plane = (n * channel_count + c) * height * width;
      collector.add(plane + lowest * width, plane + (highest + 1) * width);
    }
  }
  return collector.finish();
}

std::vector<ElementRanges> reads_of(const Graph& graph, const Op& op, ElementRange computes) {
  const auto shape = [&](std::size_t k) -> const Shape& { return graph.tensors[op.inputs[k].value].shape; };
  const Shape& result = graph.tensors[op.output.value].shape;
  const auto same = [&] { return std::vector<ElementRanges>(op.inputs.size(), ElementRanges{computes}); };
  const auto broadcast = [&] {
    std::vector<ElementRanges> reads;
    for (std::size_t k = 0; k < op.inputs.size(); ++k) reads.push_back(broadcast_reads(shape(k), result, computes));
    return reads;
  };
  return std::visit(
      [&](const auto& kind) -> std::vector<ElementRanges> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, Add> || std::is_same_v<Kind, Mul> || std::is_same_v<Kind, Reshape> ||
                      std::is_same_v<Kind, Gelu> || std::is_same_v<Kind, Relu> || std::is_same_v<Kind, Sigmoid> ||
                      std::is_same_v<Kind, Silu> || std::is_same_v<Kind, Tanh> ||
                      std::is_same_v<Kind, LeakyRelu> || std::is_same_v<Kind, GeluErf> ||
                      std::is_same_v<Kind, Map>) {
          return same();
        } else if constexpr (std::is_same_v<Kind, Sub> || std::is_same_v<Kind, Div> ||
                             std::is_same_v<Kind, BroadcastAdd> || std::is_same_v<Kind, BroadcastMul> ||
                             std::is_same_v<Kind, Binary> || std::is_same_v<Kind, Where>) {
          return broadcast();
        } else if constexpr (std::is_same_v<Kind, LayerNorm> || std::is_same_v<Kind, RmsNorm>) {
          return {whole_rows(result.back(), computes)};
        } else if constexpr (std::is_same_v<Kind, Softmax>) {
          return {softmax_reads(result, kind.axis, computes)};
        } else if constexpr (std::is_same_v<Kind, MatMul> || std::is_same_v<Kind, BatchMatMul>) {
          return matmul_reads(shape(0), shape(1), result, computes);
        } else if constexpr (std::is_same_v<Kind, Transpose>) {
          const std::vector<std::vector<std::uint64_t>> steps{internal::permuted_steps(shape(0), kind.permutation)};
          internal::IndexWalk walk(result, steps, computes.begin);
          return {copied_reads(computes, [&walk](std::uint64_t) {
            const std::uint64_t position = walk.position(0);
            walk.next();
            return position;
          })};
        } else if constexpr (std::is_same_v<Kind, Slice>) {
          const std::uint64_t inner = product(std::span(result).subspan(kind.axis + 1));
          const std::uint64_t kept = result[kind.axis];
          const std::uint64_t source = shape(0)[kind.axis];
          return {copied_reads(computes, [&](std::uint64_t e) {
            const std::uint64_t outer = e / (kept * inner);
            const std::uint64_t index = e / inner % kept;
            return (outer * source + kind.start + index) * inner + e % inner;
          })};
        } else if constexpr (std::is_same_v<Kind, Concat>) {
          const std::uint64_t inner = product(std::span(result).subspan(kind.axis + 1));
          const std::uint64_t joined = result[kind.axis];
          std::vector<Collector> collectors(op.inputs.size());
          for (std::uint64_t e = computes.begin; e < computes.end; ++e) {
            const std::uint64_t outer = e / (joined * inner);
            std::uint64_t index = e / inner % joined;
            std::size_t k = 0;
            while (index >= shape(k)[kind.axis]) index -= shape(k++)[kind.axis];
            const std::uint64_t position = (outer * shape(k)[kind.axis] + index) * inner + e % inner;
            collectors[k].add(position, position + 1);
          }
          std::vector<ElementRanges> reads;
          for (Collector& collector : collectors) reads.push_back(collector.finish());
          return reads;
        } else if constexpr (std::is_same_v<Kind, GatherRows>) {
          const std::uint64_t width = result.back();
          return {whole(graph.tensors[op.inputs[0].value]),
                  {ElementRange{computes.begin / width, (computes.end - 1) / width + 1}}};
        } else if constexpr (std::is_same_v<Kind, Conv2d>) {
          const Shape& weight = shape(1);
          const std::uint64_t group_outputs = result[1] / kind.groups;
          const std::uint64_t group_channels = weight[1];
          ElementRanges image = window_reads(
              shape(0), result, {weight[2], weight[3]}, kind.stride, kind.padding[0], kind.dilation, computes,
              [&](std::uint64_t o) {
                const std::uint64_t group = o / group_outputs;
                return std::pair{group * group_channels, (group + 1) * group_channels};
              });
          // The filters of every output channel the range meets.
          const std::uint64_t plane = result[2] * result[3];
          const std::uint64_t filter = weight[1] * weight[2] * weight[3];
          Collector filters;
          for (std::uint64_t row = computes.begin / plane; row * plane < computes.end; ++row) {
            const std::uint64_t o = row % result[1];
            filters.add(o * filter, (o + 1) * filter);
          }
          return {std::move(image), filters.finish()};
        } else if constexpr (std::is_same_v<Kind, MaxPool2d>) {
          return {window_reads(shape(0), result, kind.kernel, kind.stride, kind.padding[0], kind.dilation, computes,
                               [](std::uint64_t o) { return std::pair{o, o + 1}; })};
        } else if constexpr (std::is_same_v<Kind, GlobalAvgPool>) {
          const std::uint64_t plane = shape(0)[2] * shape(0)[3];
          return {{ElementRange{computes.begin * plane, computes.end * plane}}};
        } else if constexpr (std::is_same_v<Kind, Reduce>) {
          // Axes before the first reduced one are kept, and lead the result too: result
          // element e lies in input block e / (result elements per block).
          const Shape& input = shape(0);
          const std::size_t first = kind.axes.empty() ? 0 : kind.axes.front();
          const std::uint64_t blocks = product(std::span(input).first(first));
          const std::uint64_t block = product(std::span(input).subspan(first));
          const std::uint64_t per_block = product(result) / blocks;
          return {{ElementRange{computes.begin / per_block * block, ((computes.end - 1) / per_block + 1) * block}}};
        } else {
          std::vector<ElementRanges> reads;
          for (const TensorId input : op.inputs) reads.push_back(whole(graph.tensors[input.value]));
          return reads;
        }
      },
      op.kind);
}

}  // namespace

ElementRange share_range(std::uint64_t elements, std::size_t tiles, std::size_t position) {
  const std::uint64_t count = std::max<std::uint64_t>(tiles, 1);
  const std::uint64_t each = elements / count + (elements % count != 0 ? 1 : 0);
  const std::uint64_t begin = std::min(elements, each * position);
  return ElementRange{begin, std::min(elements, begin + each)};
}

std::vector<ElementRanges> partition_reads(const Graph& graph, const Op& op, ElementRange computes) {
  if (computes.begin >= computes.end) return std::vector<ElementRanges>(op.inputs.size());
  return reads_of(graph, op, computes);
}

std::vector<ElementRange> product_steps(const Graph& graph, const Op& op, std::span<const Layout> layouts,
                                        const CompilerOptions& options) {
  if (!std::holds_alternative<MatMul>(op.kind) || op.inputs.size() != 2) return {};
  const Tensor& output = graph.tensors[op.output.value];
  const std::uint64_t k = graph.tensors[op.inputs[0].value].shape.back();
  const std::size_t tiles = layouts[op.output.value].tiles.size();
  // Under a 16-bit precision the output block holds rounded values, and a sum continued
  // from them would not be the reference's: such products stay whole.
  if (k < 2 || options.data_limit <= options.data_base || options.precision != Precision::F32) return {};
  const std::uint64_t budget = options.step_bytes != 0
                                   ? options.step_bytes
                                   : std::max<std::uint64_t>((options.data_limit - options.data_base) / kStepBudgetShare, 1);
  std::uint64_t largest = 0;
  // Every command reads the same number of left rows and right columns or fewer than the
  // one whose range straddles the most rows and columns; measuring each tile's range is
  // exact and cheap next to compiling.
  for (std::size_t position = 0; position < tiles; ++position) {
    const ElementRange computes = share_range(output.elements(), tiles, position);
    if (computes.begin >= computes.end) break;
    std::uint64_t bytes = 0;
    const std::vector<ElementRanges> reads = partition_reads(graph, op, computes);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const std::uint64_t element_bytes = size(graph.tensors[op.inputs[i].value].dtype);
      for (const ElementRange& range : reads[i]) bytes += (range.end - range.begin) * element_bytes;
    }
    largest = std::max(largest, bytes);
  }
  if (largest <= budget) return {};
  const std::uint64_t count = std::min(k, (largest + budget - 1) / budget);
  const std::uint64_t each = (k + count - 1) / count;
  std::vector<ElementRange> steps;
  for (std::uint64_t begin = 0; begin < k; begin += each) steps.push_back(ElementRange{begin, std::min(k, begin + each)});
  return steps;
}

std::vector<ElementRanges> partition_step_reads(const Graph& graph, const Op& op, ElementRange computes,
                                                ElementRange inner) {
  return step_reads(graph, op, partition_reads(graph, op, computes), inner);
}

std::vector<ElementRanges> step_reads(const Graph& graph, const Op& op, const std::vector<ElementRanges>& reads,
                                      ElementRange inner) {
  if (reads.size() != 2) return reads;
  const std::uint64_t k = graph.tensors[op.inputs[0].value].shape.back();
  const std::uint64_t n = graph.tensors[op.inputs[1].value].shape.back();
  // The left operand's reads are whole rows of k: their columns within `inner`.
  Collector left;
  for (const ElementRange& range : reads[0]) {
    for (std::uint64_t row = range.begin / k; row * k < range.end; ++row) {
      left.add(std::max(range.begin, row * k + inner.begin), std::min(range.end, row * k + inner.end));
    }
  }
  // The right operand's rows within `inner`: the ranges from the first that ends past the
  // step's first row.
  Collector right;
  const std::uint64_t from = inner.begin * n;
  const std::uint64_t to = inner.end * n;
  for (auto it = std::ranges::upper_bound(reads[1], from, {}, &ElementRange::end);
       it != reads[1].end() && it->begin < to; ++it) {
    right.add(std::max(it->begin, from), std::min(it->end, to));
  }
  return {left.finish(), right.finish()};
}

ElementRanges merged(ElementRanges ranges) {
  std::erase_if(ranges, [](const ElementRange& range) { return range.begin >= range.end; });
  std::ranges::sort(ranges, {}, &ElementRange::begin);
  ElementRanges result;
  result.reserve(ranges.size());
  for (const ElementRange& range : ranges) {
    if (!result.empty() && range.begin <= result.back().end) {
      result.back().end = std::max(result.back().end, range.end);
    } else {
      result.push_back(range);
    }
  }
  return result;
}

ElementRanges without(const ElementRanges& ranges, ElementRange held) {
  ElementRanges result;
  for (const ElementRange& range : ranges) {
    if (range.end <= held.begin || range.begin >= held.end || held.begin >= held.end) {
      result.push_back(range);
      continue;
    }
    if (range.begin < held.begin) result.push_back(ElementRange{range.begin, held.begin});
    if (range.end > held.end) result.push_back(ElementRange{held.end, range.end});
  }
  return result;
}

}  // namespace vok_compiler
