// The placement policy: how many tiles a tensor spans, the bytes each tile holds, the
// worker count of the kernel that writes it and the fixed name of each operation kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// One tile per started KiB of the tensor, clamped to [1, tile_count], on tiles
// 0, 1, ..., n-1; alignment 16. Sharding: rank-2 weight Columns, rank >= 3 Heads (by
// rank alone, so [N, C, H, W] images and convolution weights are Heads too), rank 2
// Rows, anything else Replicated. A tile_count of 0 counts as 1. A byte count
// beyond 64 bits counts as the largest one, so such a tensor spans every tile.
[[nodiscard]] Layout choose_layout(const Tensor& tensor, std::uint16_t tile_count);

// The layout of every tensor of `graph`, entry i for TensorId(i), each with the tile
// count, sharding and alignment of choose_layout(tensor, options.tile_count).
//   Packed    every tile list is 0, 1, ..., n-1, as choose_layout gives it.
//   Balanced  a tensor over every tile keeps 0, 1, ..., tile_count-1. Any other (n
//             tiles) written by an operation one of whose inputs before it in graph
//             order spans at least n tiles but not all of them (a gather_rows' table:
//             also all of them) takes the first n tiles of the first such input's list,
//             so that input needs no transfer. The rest
//             take n consecutive tiles modulo tile_count from a cursor that starts at
//             tile 0 and moves on by n after each of them, in graph order: tensors follow
//             one another round the tiles, and the shares alive at any moment spread over
//             all of them instead of piling up from tile 0.
// A function of the graph's shapes, operations and order and of the options alone.
[[nodiscard]] std::vector<Layout> choose_layouts(const Graph& graph, const CompilerOptions& options);

// Bytes of `tensor` one tile of `layout` holds: ceil(byte count / tiles). An empty tile
// list counts as one tile; a byte count beyond 64 bits counts as UINT64_MAX.
[[nodiscard]] std::uint64_t local_bytes(const Tensor& tensor, const Layout& layout);

// Workers of the kernel that writes `tensor`: 6 from 96 elements on, else 1.
[[nodiscard]] std::uint8_t worker_count(const Tensor& tensor);

// The name of an operation kind, also its kernel's name: "matmul", "add", "mul",
// "reshape", "transpose", "layer_norm", "softmax", "gelu", "relu", "sigmoid", "silu",
// "tanh", "leaky_relu", "gelu_erf", "sub", "div", "add_broadcast", "mul_broadcast",
// "rms_norm", "batch_matmul", "slice", "concat", "gather_rows", "conv2d", "max_pool2d",
// "global_avg_pool" or "where".
[[nodiscard]] std::string_view operation_name(const OpKind& kind);

// The tensor's byte count, saturating at UINT64_MAX.
[[nodiscard]] std::uint64_t saturating_bytes(const Tensor& tensor);

}  // namespace vok_compiler
