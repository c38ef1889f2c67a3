#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::ResizeCoordinates;
using vok_compiler::ResizeMode;
using vok_compiler::ResizeRounding;

std::string text_attribute(const Attributes& attributes, const std::string& name, const std::string& fallback) {
  const onnx::AttributeProto* attribute = attributes.find(name);
  return attribute == nullptr ? fallback : attribute->s();
}

// The input `index` when the node has it and it is not empty (an omitted optional input).
bool has_input(const Node& node, int index) { return node.input_size() > index && !node.input(index).empty(); }

// One resize of the node's first input, of model shape `shape`, with one scale factor per
// axis (the model's float, or sizes / shape when sizes were given) to `sizes`.
Result<void> resized(LoweringContext& context, const Node& node, const Shape& shape, vok_compiler::Resize params) {
  Result<TensorId> tensor = context.shaped(node.input(0), shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  const Shape sizes = params.sizes;
  Result<TensorId> out = context.graph().resize(context.fresh(node.name()), *tensor, params);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{sizes, Block{*out}});
}

// The sizes that constant scales give: floor(dimension * scale), the product taken in
// double precision of the model's float scale. Refused when a size is 0 or a scale is not
// positive and finite.
Result<void> from_scales(const Node& node, const Shape& shape, const std::vector<float>& scales,
                         vok_compiler::Resize& params) {
  if (scales.size() != shape.size()) {
    return refuse(where(node) + "expected " + std::to_string(shape.size()) + " scales, got " +
                  std::to_string(scales.size()));
  }
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    const double scale = scales[axis];
    if (!std::isfinite(scale) || !(scale > 0.0)) return refuse(where(node) + "scales must be finite and positive");
    const double size = std::floor(static_cast<double>(shape[axis]) * scale);
    if (!(size >= 1.0) || size > 9.0e15) return refuse(where(node) + "a scale gives an empty or huge axis");
    params.sizes.push_back(static_cast<std::uint64_t>(size));
    params.scales.push_back(scale);
  }
  return {};
}

}  // namespace

// Resize with constant scales or sizes (and `axes` from opset 18): nearest with each
// nearest_mode, linear with each coordinate mode but tf_crop_and_resize; cubic,
// antialiasing, exclude_outside and keep_aspect_ratio_policy other than stretch are
// refused. Before opset 11 (no roi input, no coordinate modes) the coordinates are
// asymmetric and nearest rounds down, as Upsample does.
Result<void> lower_resize(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  const std::size_t rank = shape.size();
  const Attributes attributes(node);
  const bool early = context.opset() < 11;
  vok_compiler::Resize params;
  const std::string mode = text_attribute(attributes, "mode", "nearest");
  if (mode == "nearest") {
    params.mode = ResizeMode::Nearest;
  } else if (mode == "linear") {
    params.mode = ResizeMode::Linear;
  } else {
    return refuse(where(node) + "unsupported mode " + mode);
  }
  std::string coordinates =
      early ? "asymmetric" : text_attribute(attributes, "coordinate_transformation_mode", "half_pixel");
  if (coordinates == "tf_half_pixel_for_nn") coordinates = "tf_half_pixel_for_nearest";  // ONNX's spelling
  const std::optional<ResizeCoordinates> known_coordinates = vok_compiler::resize_coordinates_named(coordinates);
  if (!known_coordinates) return refuse(where(node) + "unsupported coordinate_transformation_mode " + coordinates);
  params.coordinates = *known_coordinates;
  const std::string rounding = early ? "floor" : text_attribute(attributes, "nearest_mode", "round_prefer_floor");
  const std::optional<ResizeRounding> known_rounding = vok_compiler::resize_rounding_named(rounding);
  if (!known_rounding) return refuse(where(node) + "unsupported nearest_mode " + rounding);
  params.rounding = *known_rounding;
  if (attributes.integer("antialias", 0) != 0) return refuse(where(node) + "unsupported antialias 1");
  if (attributes.integer("exclude_outside", 0) != 0) return refuse(where(node) + "unsupported exclude_outside 1");
  const std::string policy = text_attribute(attributes, "keep_aspect_ratio_policy", "stretch");
  if (policy != "stretch") return refuse(where(node) + "unsupported keep_aspect_ratio_policy " + policy);

  // The axes scales and sizes name (opset 18), every axis when not given.
  std::vector<std::size_t> axes;
  if (const std::optional<std::vector<std::int64_t>> given = attributes.integers("axes")) {
    for (const std::int64_t axis : *given) {
      const std::optional<std::size_t> found = axis_of(axis, rank);
      if (!found) return refuse(where(node) + "axes out of range");
      axes.push_back(*found);
    }
  } else {
    for (std::size_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
  }
  const int scales_index = early ? 1 : 2;
  std::vector<float> scales(rank, 1.0F);
  if (has_input(node, scales_index)) {
    Result<const Constant*> given = context.constant(node, scales_index);
    if (!given) return std::unexpected(given.error());
    if ((*given)->is_integer()) return refuse(where(node) + "scales must be floats");
    const std::vector<float>& values = (*given)->floats();
    if (!values.empty()) {
      if (values.size() != axes.size()) {
        return refuse(where(node) + "expected " + std::to_string(axes.size()) + " scales, got " +
                      std::to_string(values.size()));
      }
      for (std::size_t i = 0; i < axes.size(); ++i) scales[axes[i]] = values[i];
      if (Result<void> done = from_scales(node, shape, scales, params); !done) return done;
      return resized(context, node, shape, std::move(params));
    }
  }
  if (early || !has_input(node, 3)) return refuse(where(node) + "neither scales nor sizes are given");
  Result<std::vector<std::int64_t>> sizes = constant_integers(context, node, 3);
  if (!sizes) return std::unexpected(sizes.error());
  if (sizes->size() != axes.size()) {
    return refuse(where(node) + "expected " + std::to_string(axes.size()) + " sizes, got " +
                  std::to_string(sizes->size()));
  }
  params.sizes = shape;
  params.scales.assign(rank, 1.0);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::int64_t size = (*sizes)[i];
    if (size <= 0) return refuse(where(node) + "sizes must be positive");
    params.sizes[axes[i]] = static_cast<std::uint64_t>(size);
    params.scales[axes[i]] = static_cast<double>(size) / static_cast<double>(shape[axes[i]]);
  }
  return resized(context, node, shape, std::move(params));
}

// Upsample (deprecated since opset 10): nearest or linear (also named bilinear) with
// asymmetric coordinates, nearest rounding down; the scales are the attribute before
// opset 9, else the constant input 1.
Result<void> lower_upsample(LoweringContext& context, const Node& node) {
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  const Shape shape = (*input)->shape;
  const Attributes attributes(node);
  vok_compiler::Resize params;
  params.coordinates = ResizeCoordinates::Asymmetric;
  params.rounding = ResizeRounding::Floor;
  const std::string mode = text_attribute(attributes, "mode", "nearest");
  if (mode == "nearest") {
    params.mode = ResizeMode::Nearest;
  } else if (mode == "linear" || mode == "bilinear") {
    params.mode = ResizeMode::Linear;
  } else {
    return refuse(where(node) + "unsupported mode " + mode);
  }
  std::vector<float> scales;
  if (const onnx::AttributeProto* attribute = attributes.find("scales")) {
    scales.assign(attribute->floats().begin(), attribute->floats().end());
  } else {
    Result<const Constant*> given = context.constant(node, 1);
    if (!given) return std::unexpected(given.error());
    if ((*given)->is_integer()) return refuse(where(node) + "scales must be floats");
    scales = (*given)->floats();
  }
  if (Result<void> done = from_scales(node, shape, scales, params); !done) return done;
  return resized(context, node, shape, std::move(params));
}

}  // namespace vok_onnx::detail
