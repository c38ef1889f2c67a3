// SpaceToDepth of an image [N, C, H, W]: each b x b block of pixels moved into the
// channels, block offsets first: one reshape, one transpose, one reshape.
#include <string>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_space_to_depth(LoweringContext& context, const Node& node) {
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  const std::int64_t block = Attributes(node).integer("blocksize", 0);
  if (shape.size() != 4) return refuse(where(node) + "SpaceToDepth of an input of rank " + std::to_string(shape.size()));
  const auto b = static_cast<std::uint64_t>(block);
  if (block < 1 || shape[2] % b != 0 || shape[3] % b != 0) return refuse(where(node) + "blocksize does not divide the image");
  const std::uint64_t n = shape[0], c = shape[1], h = shape[2] / b, w = shape[3] / b;
  const TensorId split = compose.reshape(compose.input(0), {n, c, h, b, w, b});
  const TensorId moved = compose.transpose(split, {0, 3, 5, 1, 2, 4});
  const Shape result{n, c * b * b, h, w};
  return compose.set(0, compose.reshape(moved, result), result);
}

}  // namespace vok_onnx::detail
