// DepthToSpace of an image [N, C, H, W]: the channels split into a block of b x b and
// C / b^2 channels (in that order in DCR mode, the channels first in CRD mode), the block
// moved beside the pixels: one reshape, one transpose, one reshape.
#include <string>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

Result<void> lower_depth_to_space(LoweringContext& context, const Node& node) {
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  const std::int64_t block = Attributes(node).integer("blocksize", 0);
  if (shape.size() != 4) return refuse(where(node) + "DepthToSpace of an input of rank " + std::to_string(shape.size()));
  const auto b = static_cast<std::uint64_t>(block);
  if (block < 1 || shape[1] % (b * b) != 0) return refuse(where(node) + "blocksize does not divide the channels");
  const onnx::AttributeProto* mode = Attributes(node).find("mode");
  const bool crd = mode != nullptr && mode->s() == "CRD";
  if (mode != nullptr && !crd && mode->s() != "DCR") return refuse(where(node) + "unsupported mode " + mode->s());
  const std::uint64_t n = shape[0], c = shape[1] / (b * b), h = shape[2], w = shape[3];
  const TensorId x = compose.input(0);
  const TensorId split = crd ? compose.reshape(x, {n, c, b, b, h, w}) : compose.reshape(x, {n, b, b, c, h, w});
  const TensorId moved = crd ? compose.transpose(split, {0, 1, 4, 2, 5, 3}) : compose.transpose(split, {0, 3, 4, 1, 5, 2});
  const Shape result{n, c, h * b, w * b};
  return compose.set(0, compose.reshape(moved, result), result);
}

}  // namespace vok_onnx::detail
