#include "vok_compiler/layout.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_compiler {

namespace {

constexpr std::uint64_t kBytesPerTile = 1024;
constexpr std::uint32_t kAlignment = 16;
constexpr std::uint64_t kManyWorkersFrom = 96;

// The label by rank and kind alone. Images get Heads like any tensor of rank 3 or more:
// a label of their own would change the exchanges, and so the schedules, of every
// vision graph compiled so far.
Sharding sharding_of(const Tensor& tensor) {
  const std::size_t rank = tensor.shape.size();
  if (tensor.kind == TensorKind::Weight && rank == 2) return Sharding::Columns;
  if (rank >= 3) return Sharding::Heads;
  if (rank == 2) return Sharding::Rows;
  return Sharding::Replicated;
}

// The layout, among those already chosen, of the first input of the operation that
// writes `tensor` that spans at least `count` tiles but not all `tile_count`: the tensor
// then takes that input's first `count` tiles, where that input needs no transfer. A
// gather's table counts even when it spans every tile: the rows a gather reads are known
// only when it runs, so each of its tiles holds a share of the table, and one placed
// elsewhere would be sent a second copy of it (a table is often the largest weight).
const Layout* enclosing_input(const Graph& graph, const Tensor& tensor, std::uint32_t count,
                              std::uint32_t tile_count, const std::vector<Layout>& chosen) {
  if (!tensor.producer || tensor.producer->value >= graph.ops.size()) return nullptr;
  const Op& op = graph.ops[tensor.producer->value];
  const bool gather = std::holds_alternative<GatherRows>(op.kind);
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    const TensorId input = op.inputs[i];
    if (input.value >= chosen.size()) continue;
    const std::size_t tiles = chosen[input.value].tiles.size();
    const bool table = gather && i == 0;
    if (tiles >= count && (tiles < tile_count || table)) return &chosen[input.value];
  }
  return nullptr;
}

}  // namespace

std::uint64_t saturating_bytes(const Tensor& tensor) {
  return tensor.checked_bytes().value_or(std::numeric_limits<std::uint64_t>::max());
}

Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count) {
  const std::uint64_t wanted = divide_up(saturating_bytes(tensor), kBytesPerTile);
  const std::uint64_t limit = std::max<std::uint64_t>(tile_count, 1);
  const auto count = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(wanted, 1, limit));
  Layout layout{tensor.id, {}, sharding_of(tensor), kAlignment};
  layout.tiles.resize(count);
  for (std::uint16_t tile = 0; tile < count; ++tile) layout.tiles[tile] = tile;
  return layout;
}

std::vector<Layout> choose_layouts(const Graph& graph, const CompilerOptions& options) {
  std::vector<Layout> layouts;
  layouts.reserve(graph.tensors.size());
  const std::uint32_t tile_count = std::max<std::uint32_t>(options.tile_count, 1);
  std::uint32_t cursor = 0;
  for (const Tensor& tensor : graph.tensors) {
    Layout layout = choose_layout(tensor, options.tile_count);
    const auto count = static_cast<std::uint32_t>(layout.tiles.size());
    if (options.placement == Placement::Balanced && count < tile_count) {
      if (const Layout* within = enclosing_input(graph, tensor, count, tile_count, layouts)) {
        std::copy_n(within->tiles.begin(), count, layout.tiles.begin());
      } else {
        for (std::uint32_t i = 0; i < count; ++i) {
          layout.tiles[i] = static_cast<std::uint16_t>((cursor + i) % tile_count);
        }
        cursor = (cursor + count) % tile_count;
      }
    }
    layouts.push_back(std::move(layout));
  }
  return layouts;
}

std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout) {
  const std::uint64_t tiles = std::max<std::uint64_t>(layout.tiles.size(), 1);
  return divide_up(saturating_bytes(tensor), tiles);
}

std::uint8_t worker_count(const Tensor& tensor) {
  return tensor.elements() >= kManyWorkersFrom ? 6 : 1;
}

std::string_view operation_name(const OpKind& kind) {
  struct Names {
    std::string_view operator()(const MatMul&) const { return "matmul"; }
    std::string_view operator()(const Add&) const { return "add"; }
    std::string_view operator()(const Mul&) const { return "mul"; }
    std::string_view operator()(const Reshape&) const { return "reshape"; }
    std::string_view operator()(const Transpose&) const { return "transpose"; }
    std::string_view operator()(const LayerNorm&) const { return "layer_norm"; }
    std::string_view operator()(const Softmax&) const { return "softmax"; }
    std::string_view operator()(const Gelu&) const { return "gelu"; }
    std::string_view operator()(const Relu&) const { return "relu"; }
    std::string_view operator()(const Sigmoid&) const { return "sigmoid"; }
    std::string_view operator()(const Silu&) const { return "silu"; }
    std::string_view operator()(const Tanh&) const { return "tanh"; }
    std::string_view operator()(const LeakyRelu&) const { return "leaky_relu"; }
    std::string_view operator()(const GeluErf&) const { return "gelu_erf"; }
    // Broadcasting binary operations and rms_norm.
    std::string_view operator()(const Sub&) const { return "sub"; }
    std::string_view operator()(const Div&) const { return "div"; }
    std::string_view operator()(const BroadcastAdd&) const { return "add_broadcast"; }
    std::string_view operator()(const BroadcastMul&) const { return "mul_broadcast"; }
    std::string_view operator()(const RmsNorm&) const { return "rms_norm"; }
    // Tensor operations.
    std::string_view operator()(const BatchMatMul&) const { return "batch_matmul"; }
    std::string_view operator()(const Slice&) const { return "slice"; }
    std::string_view operator()(const Concat&) const { return "concat"; }
    std::string_view operator()(const GatherRows&) const { return "gather_rows"; }
    // The vision operations.
    std::string_view operator()(const Conv2d&) const { return "conv2d"; }
    std::string_view operator()(const MaxPool2d&) const { return "max_pool2d"; }
    std::string_view operator()(const GlobalAvgPool&) const { return "global_avg_pool"; }
    std::string_view operator()(const Where&) const { return "where"; }
    // A map's kernel is its function's.
    std::string_view operator()(const Map& map) const { return map_function_name(map.function); }
    // So is a binary's.
    std::string_view operator()(const Binary& binary) const { return binary_function_name(binary.function); }
    // A reduce's is "reduce_" and its function's, apart from the binary max and min.
    std::string_view operator()(const Reduce& reduce) const { return reduce_kernel_name(reduce.function); }
    // Data movement.
    std::string_view operator()(const Pad&) const { return "pad"; }
    std::string_view operator()(const Expand&) const { return "expand"; }
    std::string_view operator()(const StridedSlice&) const { return "strided_slice"; }
    std::string_view operator()(const Gather&) const { return "gather"; }
    std::string_view operator()(const GatherElements&) const { return "gather_elements"; }
    std::string_view operator()(const Resize&) const { return "resize"; }
  };
  return std::visit(Names{}, kind);
}

}  // namespace vok_compiler
