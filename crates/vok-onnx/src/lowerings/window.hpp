// The sliding-window attributes that Conv and MaxPool share (strides, pads, dilations,
// auto_pad), read for two spatial axes and checked: a window operation over an image
// [N, C, H, W] only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lowering.hpp"

namespace vok_onnx::detail {

struct Window {
  std::array<std::uint64_t, 2> stride{1, 1};
  std::array<std::uint64_t, 4> padding{0, 0, 0, 0};  // top, left, bottom, right
  std::array<std::uint64_t, 2> dilation{1, 1};
};

// Reads `strides`, `pads` (begin of each axis, then end: top, left, bottom, right, as the
// graph keeps them), `dilations` and `auto_pad` (NOTSET or VALID; SAME_UPPER and
// SAME_LOWER are refused by name). Every value must be positive (pads not negative) and
// every list of the node's spatial rank, 2.
inline Result<Window> read_window(const Node& node, bool same_allowed = false) {
  const Attributes attributes(node);
  Window window;
  if (const onnx::AttributeProto* pad = attributes.find("auto_pad");
      pad != nullptr && pad->s() != "NOTSET" && pad->s() != "VALID" &&
      !(same_allowed && (pad->s() == "SAME_UPPER" || pad->s() == "SAME_LOWER"))) {
    return refuse(where(node) + "unsupported auto_pad " + pad->s());
  }
  const auto pairs = [&](const char* name, std::size_t count, std::uint64_t* out, bool zero_allowed) -> Result<void> {
    const std::optional<std::vector<std::int64_t>> values = attributes.integers(name);
    if (!values) return {};
    if (values->size() != count) return refuse(where(node) + name + " must hold " + std::to_string(count) + " values");
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t value = (*values)[i];
      if (value < 0 || (value == 0 && !zero_allowed)) return refuse(where(node) + "invalid " + name);
      out[i] = static_cast<std::uint64_t>(value);
    }
    return {};
  };
  if (Result<void> read = pairs("strides", 2, window.stride.data(), false); !read) return std::unexpected(read.error());
  if (Result<void> read = pairs("pads", 4, window.padding.data(), true); !read) return std::unexpected(read.error());
  if (Result<void> read = pairs("dilations", 2, window.dilation.data(), false); !read) {
    return std::unexpected(read.error());
  }
  if (const onnx::AttributeProto* pad = attributes.find("auto_pad"); pad != nullptr && pad->s() == "VALID") {
    window.padding = {0, 0, 0, 0};
  }
  return window;
}

// The same for an input of spatial size `input` and a kernel of `kernel`, with auto_pad
// SAME_UPPER and SAME_LOWER too: the padding that makes each output dimension
// ceil(input / stride), split evenly with the odd one at the end (SAME_UPPER) or at the
// beginning (SAME_LOWER).
inline Result<Window> read_window(const Node& node, const std::array<std::uint64_t, 2>& input,
                                  const std::array<std::uint64_t, 2>& kernel) {
  Result<Window> window = read_window(node, true);
  if (!window) return window;
  const onnx::AttributeProto* pad = Attributes(node).find("auto_pad");
  if (pad == nullptr || (pad->s() != "SAME_UPPER" && pad->s() != "SAME_LOWER")) return window;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const std::uint64_t stride = window->stride[axis];
    const std::uint64_t output = (input[axis] + stride - 1) / stride;
    const std::uint64_t extent = window->dilation[axis] * (kernel[axis] - 1) + 1;
    const std::uint64_t needed = (output - 1) * stride + extent;
    const std::uint64_t total = needed > input[axis] ? needed - input[axis] : 0;
    const std::uint64_t small = total / 2;
    const bool upper = pad->s() == "SAME_UPPER";
    window->padding[axis] = upper ? small : total - small;
    window->padding[axis + 2] = upper ? total - small : small;
  }
  return window;
}

// The node's input 0 as a graph tensor of its model shape, which must be an image
// [N, C, H, W].
inline Result<TensorId> image_operand(LoweringContext& context, const Node& node, const char* op) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  if ((*input)->shape.size() != 4) {
    return refuse(where(node) + op + " of an input of rank " + std::to_string((*input)->shape.size()) +
                  " (only images [N, C, H, W])");
  }
  if (std::holds_alternative<Constant>((*input)->form)) return refuse(where(node) + op + " of a constant");
  const Shape shape = (*input)->shape;
  return context.shaped(node.input(0), shape, node);
}

}  // namespace vok_onnx::detail
