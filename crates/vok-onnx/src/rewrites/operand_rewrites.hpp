// The rewrites that a lowering applies to one node and its constant operand (rather than
// to a group of nodes, see rewrite.hpp): each is a match function that looks at the
// operand and says what the node becomes, or nothing when the rewrite does not apply and
// the lowering goes its ordinary way. Each lives in its own file in this folder.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "values.hpp"

namespace vok_onnx::detail {

// Div(x, c) as Mul(x, 1 / c) with a float constant divisor: the reciprocals, when the
// product gives exactly the quotient for every x (every divisor a power of two whose
// reciprocal is a float, or 0, an infinity or NaN), else nothing.
[[nodiscard]] std::optional<std::vector<float>> exact_reciprocals(std::span<const float> divisors);

// Add(product, c) with a pending product of `columns` columns that has no bias yet and
// the result shape `result`: the bias per column that the product absorbs, when c holds
// one value or one value per column along the last axis (every other dimension 1); else
// nothing (c broadcast along another axis, another width, a product with a bias). `c` is
// already negated for Sub.
[[nodiscard]] std::optional<std::vector<float>> bias_for_product(const Constant& c, std::uint64_t columns,
                                                                 bool product_has_bias, const Shape& result);

// The bounds a Slice takes along one axis: first index, step and count.
struct SliceRange {
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::uint64_t count = 0;
};

// A block of `width` columns from `start`.
struct ColumnBlock {
  std::uint64_t start = 0;
  std::uint64_t width = 0;
  friend bool operator==(const ColumnBlock&, const ColumnBlock&) = default;
};

// Slice of a product of model shape `shape` whose last axis is its `columns` columns (the
// query, key or value part of a packed projection): the block of columns it takes, when
// every other axis is taken whole and in order and the last one forwards with step 1;
// else nothing (a reversed or strided axis, rows left out, another width). The product is
// then made once and the block is a slice of its result.
[[nodiscard]] std::optional<ColumnBlock> packed_projection_slice(const Shape& shape, std::uint64_t columns,
                                                                 std::span<const SliceRange> ranges);

// A BatchNormalization in inference form as y = x * factor + shift per channel, with
// factor = scale / sqrt(variance + epsilon) and shift = bias - mean * factor; nothing when
// the four parameters are not one value per channel each.
struct ChannelAffine {
  std::vector<float> factor;
  std::vector<float> shift;
};
[[nodiscard]] std::optional<ChannelAffine> batch_norm_affine(std::span<const float> scale,
                                                             std::span<const float> bias,
                                                             std::span<const float> mean,
                                                             std::span<const float> variance, float epsilon);

// Multiplies every element of `weight` by the factor of its output channel, element i
// being of channel (i / stride) % factor.size(): stride 1 for a product's weight
// [inner, columns] (the channels are its columns), stride C/groups * kh * kw for a
// convolution's weight [O, C/groups, kh, kw] (the channels are its rows).
void scale_channels(std::vector<float>& weight, std::uint64_t stride, std::span<const float> factor);

// The batch normalisation of a pending product's result of model shape `shape` folded
// into the product: its weight's columns scaled, its bias scaled and shifted. Nothing
// unless the channels (axis 1) are the product's columns, i.e. the value is [N, C].
[[nodiscard]] std::optional<Linear> batch_norm_into_product(const Linear& product, const Shape& shape,
                                                            const ChannelAffine& affine);

}  // namespace vok_onnx::detail
