// ConvTranspose over 1 or 2 spatial axes (a 1-d input as an image of height 1) as the
// convolution it equals: the input with stride - 1 zeros between its elements (a concat
// with zeros and a reshape), padded by dilation (kernel - 1) less the written padding on
// each side (output_padding more at the end; a negative amount crops), convolved with
// stride 1 by the weight [C, M / group, kh, kw] turned to [M, C / group, kh, kw] and
// flipped in both spatial axes. A constant weight is turned at import; a computed one by
// a product with the reversal of its kh kw taps and a transpose.
#include <algorithm>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

namespace {

struct Axis {
  std::uint64_t size = 1, kernel = 1, stride = 1, dilation = 1;
  std::int64_t before = 0, after = 0;  // the written padding; negative extends
  std::uint64_t output_padding = 0;
};

}  // namespace

Result<void> lower_conv_transpose(LoweringContext& context, const Node& node) {
  using vok_compiler::BinaryFunction;
  const Attributes attributes(node);
  Composer compose(context, node);
  const Shape shape = compose.shape_of(0);
  const Shape weight_shape = compose.shape_of(1);
  if (compose.failed()) return compose.done();
  if (shape.size() != 3 && shape.size() != 4) {
    return refuse(where(node) + "ConvTranspose over " + std::to_string(shape.size() < 2 ? 0 : shape.size() - 2) +
                  " spatial axes (only 1-d and 2-d windows)");
  }
  const std::size_t axes = shape.size() - 2;
  const std::int64_t group = attributes.integer("group", 1);
  if (weight_shape.size() != shape.size() || weight_shape[0] != shape[1] || group < 1 ||
      shape[1] % static_cast<std::uint64_t>(group) != 0) {
    return refuse(where(node) + "weight " + shape_text(weight_shape) + " does not match input " + shape_text(shape));
  }
  const auto groups = static_cast<std::uint64_t>(group);
  const std::uint64_t channels = shape[1], group_channels = channels / groups, group_outputs = weight_shape[1];
  const std::uint64_t outputs = group_outputs * groups;
  const auto list = [&](const char* name, std::size_t count, std::int64_t fallback) -> Result<std::vector<std::int64_t>> {
    std::vector<std::int64_t> values = attributes.integers(name).value_or(std::vector<std::int64_t>(count, fallback));
    if (values.size() != count) return refuse(where(node) + name + " must hold " + std::to_string(count) + " values");
    return values;
  };
  Result<std::vector<std::int64_t>> strides = list("strides", axes, 1);
  Result<std::vector<std::int64_t>> dilations = list("dilations", axes, 1);
  Result<std::vector<std::int64_t>> pads = list("pads", 2 * axes, 0);
  Result<std::vector<std::int64_t>> output_padding = list("output_padding", axes, 0);
  for (const auto* read : {&strides, &dilations, &pads, &output_padding}) {
    if (!*read) return std::unexpected(read->error());
  }
  const onnx::AttributeProto* auto_pad = attributes.find("auto_pad");
  const std::string pad_mode = auto_pad == nullptr ? "NOTSET" : auto_pad->s();
  const std::optional<std::vector<std::int64_t>> output_shape = attributes.integers("output_shape");
  if (output_shape && output_shape->size() != axes) return refuse(where(node) + "output_shape must hold " + std::to_string(axes) + " values");
  // Graph axis 0 is the height (1 for a 1-d input), 1 the width.
  std::array<Axis, 2> along;
  for (std::size_t a = 0; a < axes; ++a) {
    Axis& axis = along[2 - axes + a];
    axis.size = shape[2 + a];
    axis.kernel = weight_shape[2 + a];
    if ((*strides)[a] < 1 || (*dilations)[a] < 1 || (*output_padding)[a] < 0 || (*pads)[a] < 0 || (*pads)[a + axes] < 0) {
      return refuse(where(node) + "invalid strides, dilations, pads or output_padding");
    }
    axis.stride = static_cast<std::uint64_t>((*strides)[a]);
    axis.dilation = static_cast<std::uint64_t>((*dilations)[a]);
    axis.output_padding = static_cast<std::uint64_t>((*output_padding)[a]);
    axis.before = (*pads)[a];
    axis.after = (*pads)[a + axes];
    const auto full = static_cast<std::int64_t>(axis.stride * (axis.size - 1) + axis.output_padding +
                                                axis.dilation * (axis.kernel - 1) + 1);
    std::optional<std::int64_t> wanted;
    if (output_shape) wanted = (*output_shape)[a];
    else if (pad_mode == "SAME_UPPER" || pad_mode == "SAME_LOWER") wanted = static_cast<std::int64_t>(axis.size * axis.stride);
    else if (pad_mode != "NOTSET" && pad_mode != "VALID") return refuse(where(node) + "unsupported auto_pad " + pad_mode);
    if (pad_mode == "VALID") axis.before = axis.after = 0;
    if (wanted) {
      const std::int64_t total = full - *wanted;
      const std::int64_t half = total / 2;
      axis.before = pad_mode == "SAME_LOWER" ? total - half : half;
      axis.after = total - axis.before;
    }
    if (full - axis.before - axis.after < 1) return refuse(where(node) + "padding removes the whole output");
  }

  // The weight [C, M / g, kh, kw] as [M, C / g, kh, kw], flipped in kh and kw.
  const std::uint64_t taps = along[0].kernel * along[1].kernel;
  TensorId weight;
  Result<bool> weight_computed = is_computed(context, node, 1);
  if (!weight_computed) return std::unexpected(weight_computed.error());
  if (!*weight_computed) {
    Result<const Constant*> given = context.constant(node, 1);
    if (!given) return std::unexpected(given.error());
    if ((*given)->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(1));
    const std::vector<float>& w = (*given)->floats();
    std::vector<float> turned(w.size());
    for (std::uint64_t g = 0; g < groups; ++g) {
      for (std::uint64_t c = 0; c < group_channels; ++c) {
        for (std::uint64_t m = 0; m < group_outputs; ++m) {
          const std::uint64_t from = ((g * group_channels + c) * group_outputs + m) * taps;
          const std::uint64_t to = ((g * group_outputs + m) * group_channels + c) * taps;
          for (std::uint64_t t = 0; t < taps; ++t) turned[to + t] = w[from + taps - 1 - t];
        }
      }
    }
    weight = compose.weight({outputs, group_channels, along[0].kernel, along[1].kernel}, std::move(turned));
  } else {
    std::vector<float> reversal(taps * taps, 0.0F);
    for (std::uint64_t t = 0; t < taps; ++t) reversal[t * taps + taps - 1 - t] = 1.0F;
    const TensorId flipped = compose.matmul(compose.reshape(compose.input(1), {channels * group_outputs, taps}),
                                            compose.weight({taps, taps}, std::move(reversal)));
    const TensorId by_group = compose.transpose(compose.reshape(flipped, {groups, group_channels, group_outputs, taps}), {0, 2, 1, 3});
    weight = compose.reshape(by_group, {outputs, group_channels, along[0].kernel, along[1].kernel});
  }

  // The input as an image, stride - 1 zeros after each element along each axis.
  const std::uint64_t n = shape[0];
  TensorId image = compose.reshape(compose.input(0), {n, channels, along[0].size, 1, along[1].size, 1});
  Shape spread{n, channels, along[0].size, 1, along[1].size, 1};
  for (const std::size_t a : {std::size_t{0}, std::size_t{1}}) {
    if (along[a].stride == 1) continue;
    Shape zeros = spread;
    zeros[3 + 2 * a] = along[a].stride - 1;
    std::uint64_t count = 1;
    for (const std::uint64_t d : zeros) count *= d;
    if (count > kMaxElements) return refuse(where(node) + "input too large to spread");
    image = compose.concat({image, compose.weight(zeros, std::vector<float>(count, 0.0F))}, 3 + 2 * a);
    spread[3 + 2 * a] = along[a].stride;
  }
  image = compose.reshape(image, {n, channels, along[0].size * along[0].stride, along[1].size * along[1].stride});
  // The spread input seen through the convolution's padding: [lo, hi) of it, zeros outside.
  vok_compiler::Conv2d params{{1, 1}, {0, 0, 0, 0}, {along[0].dilation, along[1].dilation}, groups};
  for (std::size_t a = 0; a < 2; ++a) {
    const Axis& axis = along[a];
    const auto reach = static_cast<std::int64_t>(axis.dilation * (axis.kernel - 1));
    const std::int64_t lo = axis.before - reach;
    const std::int64_t hi = static_cast<std::int64_t>((axis.size - 1) * axis.stride + 1 + axis.output_padding) + reach - axis.after;
    const auto held = static_cast<std::int64_t>(axis.size * axis.stride);
    image = compose.slice(image, 2 + a, static_cast<std::uint64_t>(std::clamp<std::int64_t>(lo, 0, held)),
                          static_cast<std::uint64_t>(std::clamp<std::int64_t>(hi, 0, held)));
    params.padding[a] = static_cast<std::uint64_t>(std::max<std::int64_t>(-lo, 0));
    params.padding[a + 2] = static_cast<std::uint64_t>(std::max<std::int64_t>(hi - held, 0));
  }
  TensorId out = compose.conv2d(image, weight, params);
  if (compose.has_input(2)) out = compose.binary(BinaryFunction::Add, out, compose.reshape(compose.input(2), {outputs, 1, 1}));
  Shape result{n, outputs};
  const Shape made = compose.shape(out);
  if (compose.failed()) return compose.done();
  if (axes == 2) result.push_back(made[2]);
  result.push_back(made[3]);
  return compose.set(0, out, result);
}

}  // namespace vok_onnx::detail
