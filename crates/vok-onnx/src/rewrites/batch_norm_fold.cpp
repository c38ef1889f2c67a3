/*
 * Folds a batch normalisation into the constants of the product before it. batch_norm_affine
 * reduces the four parameters to a factor and shift per channel; batch_norm_into_product then
 * scales the weight's columns through scale_channels and rebuilds the bias. It works on a copy, so
 * the caller's product keeps its own weight and bias.
 */
#include <cmath>

#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

std::optional<ChannelAffine> batch_norm_affine(std::span<const float> scale, std::span<const float> bias,
                                               std::span<const float> mean, std::span<const float> variance,
                                               float epsilon) {
  const std::size_t channels = scale.size();
  // The loop below indexes all four spans by one channel number, and an empty factor would make
  // scale_channels take a remainder by zero.
  if (channels == 0 || bias.size() != channels || mean.size() != channels || variance.size() != channels) {
    return std::nullopt;
  }
  ChannelAffine affine;
  affine.factor.resize(channels);
  affine.shift.resize(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    // With scale 2, bias 1, mean 3, variance 4 and epsilon 0, factor is 1 and shift -2: x = 5
    // gives 3 either way.
    affine.factor[c] = scale[c] / std::sqrt(variance[c] + epsilon);
    affine.shift[c] = bias[c] - mean[c] * affine.factor[c];
  }
  return affine;
}

void scale_channels(std::vector<float>& weight, std::uint64_t stride, std::span<const float> factor) {
  const std::uint64_t channels = factor.size();
  for (std::uint64_t i = 0; i < weight.size(); ++i) weight[i] *= factor[(i / stride) % channels];
}

std::optional<Linear> batch_norm_into_product(const Linear& product, const Shape& shape, const ChannelAffine& affine) {
  // The channel axis (1) must be the product's columns: only a rank-2 value [N, C].
  if (shape.size() != 2 || shape[1] != product.columns || affine.factor.size() != product.columns ||
      product.weight.count() != product.inner * product.columns) {
    return std::nullopt;
  }
  Linear folded = product;
  folded.made.reset();
  // Folding changes every value, so the scaled weight is decoded here (a product's
  // weight, within the importer's size limits).
  std::vector<float> weight = product.weight.decode();
  scale_channels(weight, 1, affine.factor);
  folded.weight = std::move(weight);
  if (product.bias.empty()) {
    folded.bias = affine.shift;
  } else {
    // (xW + b) * f + s is x(W * f) + (b * f + s), so the old bias is scaled before the shift is
    // added.
    for (std::uint64_t c = 0; c < product.columns; ++c) {
      folded.bias[c] = product.bias[c] * affine.factor[c] + affine.shift[c];
    }
  }
  return folded;
}

}  // namespace vok_onnx::detail
