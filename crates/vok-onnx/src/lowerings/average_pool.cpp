// AveragePool over 1 or 2 spatial axes: the sums of the windows as a convolution of each
// channel by a kernel of ones, divided by each window's count of elements (the input's
// only, or with the written padding when count_include_pad is 1; never the end padding
// that ceil_mode adds), a constant known at import.
#include <vector>

#include "lowering.hpp"
#include "lowerings/compose.hpp"
#include "lowerings/pool.hpp"

namespace vok_onnx::detail {

Result<void> lower_average_pool(LoweringContext& context, const Node& node) {
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  if (compose.failed()) return compose.done();
  Result<PoolWindow> window = read_pool_window(node, shape);
  if (!window) return std::unexpected(window.error());
  const bool include_padding = Attributes(node).integer("count_include_pad", 0) != 0;
  const Shape& image = window->image;
  const std::uint64_t rows = window->output.size() == 4 ? window->output[2] : 1;
  const std::uint64_t columns = window->output.back();
  // Each channel of each item as an image of one channel.
  const TensorId planes = compose.reshape(compose.input(0), {image[0] * image[1], 1, image[2], image[3]});
  const TensorId ones = compose.weight({1, 1, window->kernel[0], window->kernel[1]},
                                       std::vector<float>(window->kernel[0] * window->kernel[1], 1.0F));
  if (compose.failed()) return compose.done();
  const vok_compiler::Conv2d params{window->stride, window->extended, window->dilation, 1};
  Result<TensorId> sums = context.graph().conv2d(context.fresh(node.name() + ".sum"), planes, ones, params);
  if (!sums) return refuse(where(node) + sums.error().message);
  std::vector<float> counts;
  const std::array<std::vector<float>, 2> along = {
      taps_inside(rows, window->kernel[0], window->stride[0], window->dilation[0], window->padding[0],
                  include_padding ? -static_cast<std::int64_t>(window->padding[0]) : 0,
                  static_cast<std::int64_t>(image[2] + (include_padding ? window->padding[2] : 0))),
      taps_inside(columns, window->kernel[1], window->stride[1], window->dilation[1], window->padding[1],
                  include_padding ? -static_cast<std::int64_t>(window->padding[1]) : 0,
                  static_cast<std::int64_t>(image[3] + (include_padding ? window->padding[3] : 0)))};
  for (const float r : along[0]) {
    for (const float c : along[1]) counts.push_back(r * c);
  }
  const TensorId sum = compose.reshape(*sums, {image[0], image[1], rows, columns});
  const TensorId mean = compose.binary(vok_compiler::BinaryFunction::Div, sum, compose.weight({rows, columns}, std::move(counts)));
  return compose.set(0, mean, window->output);
}

}  // namespace vok_onnx::detail
