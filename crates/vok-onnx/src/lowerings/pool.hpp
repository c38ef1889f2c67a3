// The window of a pooling node (MaxPool, AveragePool) over an input [N, C, L] or
// [N, C, H, W]: kernel_shape, strides, pads, dilations, auto_pad and ceil_mode read and
// checked, and laid out for the graph's 2-d window operations (a 1-d input is pooled as
// an image of height 1).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

struct PoolWindow {
  std::array<std::uint64_t, 2> kernel{1, 1};
  std::array<std::uint64_t, 2> stride{1, 1};
  std::array<std::uint64_t, 2> dilation{1, 1};
  // top, left, bottom, right as written (or as auto_pad makes them), and with the end
  // padding that ceil_mode adds so that the last, partial window is taken.
  std::array<std::uint64_t, 4> padding{0, 0, 0, 0};
  std::array<std::uint64_t, 4> extended{0, 0, 0, 0};
  Shape image;   // the input as the graph pools it: [N, C, H, W]
  Shape output;  // the model's result shape
};

// The number of taps t < kernel whose position p = o stride + t dilation - before, for
// each output o < outputs, lies in [low, high) (low and high relative to the unpadded
// axis, low <= 0).
inline std::vector<float> taps_inside(std::uint64_t outputs, std::uint64_t kernel, std::uint64_t stride,
                                      std::uint64_t dilation, std::uint64_t before, std::int64_t low,
                                      std::int64_t high) {
  std::vector<float> counts;
  for (std::uint64_t o = 0; o < outputs; ++o) {
    std::uint64_t count = 0;
    for (std::uint64_t t = 0; t < kernel; ++t) {
      const auto position = static_cast<std::int64_t>(o * stride + t * dilation) - static_cast<std::int64_t>(before);
      if (position >= low && position < high) ++count;
    }
    counts.push_back(static_cast<float>(count));
  }
  return counts;
}

inline Result<PoolWindow> read_pool_window(const Node& node, const Shape& input) {
  const Attributes attributes(node);
  if (input.size() != 3 && input.size() != 4) {
    return refuse(where(node) + node.op_type() + " over " + std::to_string(input.size() < 2 ? 0 : input.size() - 2) +
                  " spatial axes (only 1-d and 2-d windows)");
  }
  const std::size_t axes = input.size() - 2;
  const std::size_t first = 2 - axes;  // the graph axis of the first spatial one
  PoolWindow window;
  const auto read = [&](const char* name, std::size_t count, bool zero_allowed) -> Result<std::vector<std::int64_t>> {
    const std::optional<std::vector<std::int64_t>> values = attributes.integers(name);
    if (!values) return std::vector<std::int64_t>{};
    if (values->size() != count) return refuse(where(node) + name + " must hold " + std::to_string(count) + " values");
    for (const std::int64_t value : *values) {
      if (value < 0 || (value == 0 && !zero_allowed)) return refuse(where(node) + "invalid " + name);
    }
    return *values;
  };
  const std::optional<std::vector<std::int64_t>> kernel = attributes.integers("kernel_shape");
  if (!kernel || kernel->size() != axes ||
      std::any_of(kernel->begin(), kernel->end(), [](std::int64_t k) { return k < 1; })) {
    return refuse(where(node) + "kernel_shape must hold " + std::to_string(axes) + " positive values");
  }
  Result<std::vector<std::int64_t>> strides = read("strides", axes, false);
  if (!strides) return std::unexpected(strides.error());
  Result<std::vector<std::int64_t>> dilations = read("dilations", axes, false);
  if (!dilations) return std::unexpected(dilations.error());
  Result<std::vector<std::int64_t>> pads = read("pads", 2 * axes, true);
  if (!pads) return std::unexpected(pads.error());
  const onnx::AttributeProto* auto_pad = attributes.find("auto_pad");
  const std::string pad_mode = auto_pad == nullptr ? "NOTSET" : auto_pad->s();
  if (pad_mode != "NOTSET" && pad_mode != "VALID" && pad_mode != "SAME_UPPER" && pad_mode != "SAME_LOWER") {
    return refuse(where(node) + "unsupported auto_pad " + pad_mode);
  }
  const bool ceil = attributes.integer("ceil_mode", 0) != 0;
  window.image = {input[0], input[1], 1, 1};
  window.output = {input[0], input[1]};
  for (std::size_t a = 0; a < axes; ++a) {
    const std::size_t g = first + a;
    const std::uint64_t size = input[2 + a];
    window.image[2 + g] = size;
    window.kernel[g] = static_cast<std::uint64_t>((*kernel)[a]);
    if (!strides->empty()) window.stride[g] = static_cast<std::uint64_t>((*strides)[a]);
    if (!dilations->empty()) window.dilation[g] = static_cast<std::uint64_t>((*dilations)[a]);
    const std::uint64_t extent = window.dilation[g] * (window.kernel[g] - 1) + 1;
    const std::uint64_t stride = window.stride[g];
    std::uint64_t before = pads->empty() ? 0 : static_cast<std::uint64_t>((*pads)[a]);
    std::uint64_t after = pads->empty() ? 0 : static_cast<std::uint64_t>((*pads)[a + axes]);
    if (pad_mode == "VALID") before = after = 0;
    if (pad_mode == "SAME_UPPER" || pad_mode == "SAME_LOWER") {
      const std::uint64_t wanted = (size + stride - 1) / stride;
      const std::uint64_t needed = (wanted - 1) * stride + extent;
      const std::uint64_t total = needed > size ? needed - size : 0;
      before = pad_mode == "SAME_UPPER" ? total / 2 : total - total / 2;
      after = total - before;
    }
    const std::uint64_t padded = size + before + after;
    if (padded < extent) return refuse(where(node) + node.op_type() + " window larger than the padded input");
    std::uint64_t outputs = (padded - extent) / stride + 1;
    if (ceil && (padded - extent) % stride != 0) {
      // The partial last window, unless it would start in the end padding.
      if (outputs * stride < size + before) ++outputs;
    }
    const std::uint64_t reach = (outputs - 1) * stride + extent;
    window.padding[g] = before;
    window.padding[g + 2] = after;
    window.extended[g] = before;
    window.extended[g + 2] = reach > padded ? after + (reach - padded) : after;
    window.output.push_back(outputs);
  }
  return window;
}

}  // namespace vok_onnx::detail
