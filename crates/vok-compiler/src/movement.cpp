// The data-movement kinds: pad, expand, strided_slice, gather, gather_elements and
// resize. Their names, shape rules, builder members and reference kernels live here
// together; graph.cpp's rule table and evaluate call in.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "index_walk.hpp"
#include "shape_rules.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/graph.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler {

namespace {

// The enumerator's numeric value is the index into the table. A value outside the table, such as
// one cast from an arbitrary integer, gives an empty view instead of reading past the end, and the
// shape rules below use that emptiness to detect an unknown mode.
template <class Enum, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

// The inverse of name_in: the position of the matching entry becomes the enum value. The match is
// exact and case-sensitive, and an unknown name gives nothing.
template <class Enum, std::size_t N>
std::optional<Enum> named_in(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// In these four tables the position of a name is the numeric value of its enumerator. Reordering a
// table or its enum alone would silently rename modes in both directions, and an enumerator
// without an entry would be refused as unknown by the shape rules.
constexpr std::array<std::string_view, 3> kPadModes{"constant", "reflect", "edge"};
constexpr std::array<std::string_view, 2> kResizeModes{"nearest", "linear"};
constexpr std::array<std::string_view, 5> kCoordinates{"half_pixel", "pytorch_half_pixel", "align_corners",
                                                       "asymmetric", "tf_half_pixel_for_nearest"};
constexpr std::array<std::string_view, 4> kRoundings{"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"};

// Returns the bare error wrapper, not a Result, so that one helper can serve a return statement
// whatever the Result holds. The message starts with the operation's name.
std::unexpected<CompileError> refuse(std::string_view name, const std::string& text) {
  return std::unexpected(CompileError::graph(std::string(name) + ": " + text));
}

std::string shape_text(const Shape& shape) {
  std::ostringstream text;
  write_shape(text, shape);
  return text.str();
}

// Row-major strides of a shape.
std::vector<std::uint64_t> strides_of(const Shape& shape) {
  // Filled from the last axis backwards: {2, 3, 4} gives {12, 4, 1}. The loop runs while axis > 1
  // so that axis - 2 cannot wrap, which leaves rank 0 with an empty list and rank 1 with {1}.
  std::vector<std::uint64_t> strides(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis > 1; --axis) strides[axis - 2] = strides[axis - 1] * shape[axis - 1];
  return strides;
}

std::uint64_t count_of(const Shape& shape) { return element_count(shape).value_or(0); }

// The position along a dimension `d` that index value `value` names (negative ones
// counted from the end), or nothing when it is not a whole number in [-d, d).
std::optional<std::uint64_t> index_at(float value, std::uint64_t d) {
  const auto length = static_cast<double>(d);
  const auto v = static_cast<double>(value);
  // The range test is written in negated form so that a NaN, which fails both comparisons, is
  // refused as well. With d = 4, -1 names position 3, -4 names position 0, and 4, -5 and 1.5 name
  // nothing.
  if (!(v >= -length && v < length) || std::trunc(v) != v) return std::nullopt;
  return static_cast<std::uint64_t>(v < 0 ? v + length : v);
}

}  // namespace

std::string_view pad_mode_name(PadMode mode) { return name_in(kPadModes, mode); }
std::optional<PadMode> pad_mode_named(std::string_view name) { return named_in<PadMode>(kPadModes, name); }
std::string_view resize_mode_name(ResizeMode mode) { return name_in(kResizeModes, mode); }
std::optional<ResizeMode> resize_mode_named(std::string_view name) {
  return named_in<ResizeMode>(kResizeModes, name);
}
std::string_view resize_coordinates_name(ResizeCoordinates coordinates) { return name_in(kCoordinates, coordinates); }
std::optional<ResizeCoordinates> resize_coordinates_named(std::string_view name) {
  return named_in<ResizeCoordinates>(kCoordinates, name);
}
std::string_view resize_rounding_name(ResizeRounding rounding) { return name_in(kRoundings, rounding); }
std::optional<ResizeRounding> resize_rounding_named(std::string_view name) {
  return named_in<ResizeRounding>(kRoundings, name);
}

namespace internal {

// Operand 1 is the index tensor because the builders pass {data, indices} in that order. Indices
// are stored as floats like other operands, so the kind and the operand's position are what tell
// them apart.
bool reads_indices(const OpKind& kind, std::size_t index) {
  return index == 1 && (std::holds_alternative<GatherRows>(kind) || std::holds_alternative<Gather>(kind) ||
                        std::holds_alternative<GatherElements>(kind));
}

// The pads list holds the leading pad of each axis first, then the trailing pads in the same axis
// order. Input {3, 4} with pads {1, 0, 2, 5} gives {1 + 3 + 2, 0 + 4 + 5} = {6, 9}.
Result<Shape> pad_shape(std::string_view name, const Shape& input, const Pad& params) {
  const std::size_t rank = input.size();
  if (params.pads.size() != 2 * rank) {
    return refuse(name, "pad needs 2 x rank " + std::to_string(rank) + " pads, got " +
                            std::to_string(params.pads.size()));
  }
  if (pad_mode_name(params.mode).empty()) return refuse(name, "unknown pad mode");
  // Checked for every mode, although only constant padding writes the value into the result.
  if (std::isnan(params.value)) return refuse(name, "pad value is nan");
  Shape result(rank);
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint64_t before = params.pads[axis];
    const std::uint64_t after = params.pads[rank + axis];
    if (params.mode == PadMode::Reflect) {
      // Reflection does not repeat the edge element, so a dimension of d has only d - 1 elements
      // to mirror. With d = 4 a pad of 3 reaches the opposite end, and a pad of 4 would make the
      // kernel's source position leave the axis. A zero pad reads nothing and passes for any
      // dimension.
      for (const std::uint64_t p : {before, after}) {
        if (p != 0 && p >= input[axis]) {
          return refuse(name, "reflect pad " + std::to_string(p) + " is not below dimension " +
                                  std::to_string(input[axis]));
        }
      }
    }
    // Two checked additions, because either one can overflow on its own; an empty first sum is
    // carried into the second, so a single test covers both.
    const std::optional<std::uint64_t> grown = checked_add(input[axis], before);
    const std::optional<std::uint64_t> total = grown ? checked_add(*grown, after) : std::nullopt;
    if (!total) return refuse(name, "padded dimension does not fit 64 bits");
    result[axis] = *total;
  }
  return result;
}

Result<Shape> expand_shape(std::string_view name, const Shape& input, const Expand& params) {
  if (std::find(params.shape.begin(), params.shape.end(), 0) != params.shape.end()) {
    return refuse(name, "expand to " + shape_text(params.shape) + " has a zero dimension");
  }
  // The result is the joint broadcast of both shapes, not simply the requested one. A 1 in the
  // request therefore keeps the input's dimension: {3, 1} expanded to {1, 4} gives {3, 4}.
  const std::array<Shape, 2> shapes{input, params.shape};
  std::optional<Shape> result = broadcast_shapes(shapes);
  if (!result) return refuse(name, "cannot expand " + shape_text(input) + " to " + shape_text(params.shape));
  return std::move(*result);
}

// Each axis is described by its first position, a signed step and the number of elements taken. As
// sizes are counts and not end positions, they are the result shape once every axis has been shown
// to stay inside the input.
Result<Shape> strided_slice_shape(std::string_view name, const Shape& input, const StridedSlice& params) {
  const std::size_t rank = input.size();
  if (params.starts.size() != rank || params.steps.size() != rank || params.sizes.size() != rank) {
    return refuse(name, "strided_slice needs starts, steps and sizes of rank " + std::to_string(rank));
  }
  for (std::size_t axis = 0; axis < rank; ++axis) {
    const std::uint64_t start = params.starts[axis];
    const std::int64_t step = params.steps[axis];
    const std::uint64_t size = params.sizes[axis];
    // These tests must come first: a positive size keeps size - 1 below from wrapping, and start <
    // d keeps d - start from wrapping. They also mean that an empty slice is refused.
    bool inside = step != 0 && size > 0 && start < input[axis];
    if (inside) {
      // The last element read is start + (size - 1) step, inside [0, d).
      const std::uint64_t span_steps = size - 1;
      // The negation is done in unsigned arithmetic because negating the smallest 64-bit signed
      // value would overflow; here it gives 2^63 as intended.
      const std::uint64_t magnitude = step > 0 ? static_cast<std::uint64_t>(step) : 0 - static_cast<std::uint64_t>(step);
      const std::optional<std::uint64_t> reach = checked_mul(span_steps, magnitude);
      // Forward with d = 10, start 1 and step 3, size 3 reaches 6 < 9 and passes, while size 4
      // reaches 9 and is refused, as it would read position 10. Backward from start 9 with step
      // -4, size 3 reaches 8 <= 9 and ends at position 1. An overflowing product counts as
      // outside.
      inside = reach.has_value() && (step > 0 ? *reach < input[axis] - start : *reach <= start);
    }
    if (!inside) {
      return refuse(name, "strided_slice axis " + std::to_string(axis) + " reads outside dimension " +
                              std::to_string(input[axis]));
    }
  }
  return params.sizes;
}

// The indexed axis is replaced by the whole shape of the indices: data {5, 6, 7} with indices {2,
// 3} on axis 1 gives {5, 2, 3, 7}. Only shapes are seen here; the index values are checked by the
// gather kernel when it reads them.
Result<Shape> gather_shape(std::string_view name, const Shape& data, const Shape& indices, const Gather& params) {
  if (params.axis >= data.size()) return refuse(name, "gather axis out of range");
  Shape result(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(params.axis));
  result.insert(result.end(), indices.begin(), indices.end());
  result.insert(result.end(), data.begin() + static_cast<std::ptrdiff_t>(params.axis) + 1, data.end());
  // One-dimensional data with rank 0 indices would leave no axes at all, so the single picked
  // element gets the shape {1}.
  if (result.empty()) result.push_back(1);
  return result;
}

Result<Shape> gather_elements_shape(std::string_view name, const Shape& data, const Shape& indices,
                                    const GatherElements& params) {
  if (params.axis >= data.size()) return refuse(name, "gather_elements axis out of range");
  if (indices.size() != data.size()) return refuse(name, "gather_elements indices must have data's rank");
  for (std::size_t a = 0; a < data.size(); ++a) {
    // Off the indexed axis the kernel reads data at the result's own coordinate, so indices may be
    // shorter there but not longer. Along the axis any length is fine, since elements can be
    // picked repeatedly. For data {3, 4} and axis 1, indices {2, 9} pass and {4, 1} are refused.
    if (a != params.axis && indices[a] > data[a]) {
      return refuse(name, "gather_elements indices " + shape_text(indices) + " exceed data " + shape_text(data));
    }
  }
  return indices;
}

// Sizes alone decide the result shape. Scales only enter the coordinate formulas in samples, and
// this rule does not compare the two lists with each other.
Result<Shape> resize_shape(std::string_view name, const Shape& input, const Resize& params) {
  const std::size_t rank = input.size();
  if (params.sizes.size() != rank || params.scales.size() != rank) {
    return refuse(name, "resize needs sizes and scales of rank " + std::to_string(rank));
  }
  // An unlisted value would match no case in the switches of samples and leave their defaults
  // standing, giving plausible but meaningless output. All three settings are checked, even the
  // rounding that linear mode does not use.
  if (resize_mode_name(params.mode).empty() || resize_coordinates_name(params.coordinates).empty() ||
      resize_rounding_name(params.rounding).empty()) {
    return refuse(name, "unknown resize mode");
  }
  if (std::find(params.sizes.begin(), params.sizes.end(), 0) != params.sizes.end()) {
    return refuse(name, "resize to " + shape_text(params.sizes) + " has a zero dimension");
  }
  for (const double scale : params.scales) {
    // The coordinate formulas divide by the scale, so zero, negative, infinite and NaN scales are
    // stopped here.
    if (!std::isfinite(scale) || !(scale > 0.0)) return refuse(name, "resize scales must be finite and positive");
  }
  return params.sizes;
}

}  // namespace internal

// ---- Builder members ------------------------------------------------------------------

Result<TensorId> Graph::pad(std::string_view name, TensorId input, const Pad& params) {
  return op(name, params, {input});
}

Result<TensorId> Graph::expand(std::string_view name, TensorId input, const Shape& shape) {
  return op(name, Expand{shape}, {input});
}

Result<TensorId> Graph::strided_slice(std::string_view name, TensorId input, const StridedSlice& params) {
  return op(name, params, {input});
}

Result<TensorId> Graph::gather(std::string_view name, TensorId data, TensorId indices, std::uint64_t axis) {
  // The operand order is relied on by reads_indices, which takes operand 1 as the indices;
  // gather_elements below keeps the same order.
  return op(name, Gather{axis}, {data, indices});
}

Result<TensorId> Graph::gather_elements(std::string_view name, TensorId data, TensorId indices,
                                        std::uint64_t axis) {
  return op(name, GatherElements{axis}, {data, indices});
}

Result<TensorId> Graph::resize(std::string_view name, TensorId input, const Resize& params) {
  return op(name, params, {input});
}

// ---- Reference kernels ----------------------------------------------------------------

std::vector<float> pad(std::span<const float> input, const Shape& input_shape, const Pad& params) {
  // The kernels that take operation parameters rerun the shape rule themselves, so they can be
  // called without a graph. An empty vector reports refused parameters or an input with fewer
  // elements than its shape needs.
  const Result<Shape> shape = internal::pad_shape("pad", input_shape, params);
  if (!shape || input.size() < count_of(input_shape)) return {};
  const std::size_t rank = input_shape.size();
  const std::vector<std::uint64_t> strides = strides_of(input_shape);
  std::vector<float> result;
  result.reserve(count_of(*shape));
  // The coordinates of the current result element, advanced like an odometer at the end of each
  // round so that elements are produced in row-major order.
  std::vector<std::uint64_t> counter(rank, 0);
  const std::uint64_t total = count_of(*shape);
  for (std::uint64_t e = 0; e < total; ++e) {
    std::uint64_t position = 0;
    bool inside = true;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      const std::uint64_t d = input_shape[axis];
      const std::uint64_t before = params.pads[axis];
      const std::uint64_t c = counter[axis];
      // Inside the leading pad this subtraction wraps, which is harmless because the branch below
      // replaces the value before it is used.
      std::uint64_t source = c - before;
      if (c < before) {
        const std::uint64_t distance = before - c;  // 1 for the element next to the first
        if (params.mode == PadMode::Constant) inside = false;
        // With d = 4 and a leading pad of 2, reflect maps result coordinates 0 and 1 to source
        // positions 2 and 1, while edge maps both to 0. For constant mode the source does not
        // matter, since the element is no longer inside.
        source = params.mode == PadMode::Reflect ? distance : 0;
      } else if (source >= d) {
        const std::uint64_t distance = source - d + 1;  // 1 for the element next to the last
        if (params.mode == PadMode::Constant) inside = false;
        // Continuing that example, result coordinate 6 has source 4 and distance 1: reflect reads
        // position 4 - 1 - 1 = 2 and edge reads position 3.
        source = params.mode == PadMode::Reflect ? d - 1 - distance : d - 1;
      }
      position += source * strides[axis];
    }
    result.push_back(inside ? input[position] : params.value);
    // The last axis moves fastest; an axis that reaches its end returns to 0 and carries into the
    // one before it.
    for (std::size_t axis = rank; axis > 0; --axis) {
      if (++counter[axis - 1] < (*shape)[axis - 1]) break;
      counter[axis - 1] = 0;
    }
  }
  return result;
}

std::vector<float> expand(std::span<const float> input, const Shape& input_shape, const Shape& result_shape) {
  const std::array<Shape, 2> shapes{input_shape, result_shape};
  const std::optional<Shape> broadcast = broadcast_shapes(shapes);
  // Here result_shape must already be the final shape. The request {1, 4} for an input of {3, 1},
  // which expand_shape turns into {3, 4}, is refused by this kernel because the broadcast differs
  // from it.
  if (!broadcast || *broadcast != result_shape || input.size() < count_of(input_shape)) return {};
  const std::uint64_t total = count_of(result_shape);
  std::vector<float> result(total);
  const std::vector<std::vector<std::uint64_t>> steps{internal::broadcast_steps(input_shape, result_shape)};
  internal::IndexWalk walk(result_shape, steps);
  for (std::uint64_t e = 0; e < total; ++e, walk.next()) result[e] = input[walk.position(0)];
  return result;
}

std::vector<float> strided_slice(std::span<const float> input, const Shape& input_shape,
                                 const StridedSlice& params) {
  const Result<Shape> shape = internal::strided_slice_shape("strided_slice", input_shape, params);
  if (!shape || input.size() < count_of(input_shape)) return {};
  const std::vector<std::uint64_t> strides = strides_of(input_shape);
  std::uint64_t base = 0;
  std::vector<std::vector<std::uint64_t>> steps(1, std::vector<std::uint64_t>(strides.size()));
  for (std::size_t axis = 0; axis < strides.size(); ++axis) {
    // The starts add up to one constant offset, so the walk itself can begin at zero and needs
    // only the scaled steps.
    base += params.starts[axis] * strides[axis];
    // A negative step wraps modulo 2^64; the walk's sums come back inside the array.
    steps[0][axis] = static_cast<std::uint64_t>(params.steps[axis]) * strides[axis];
  }
  const std::uint64_t total = count_of(*shape);
  std::vector<float> result(total);
  internal::IndexWalk walk(*shape, steps);
  // For shape {10}, start 9, step -4 and size 3, base is 9 and the walk gives 0, 2^64 - 4 and 2^64
  // - 8; the unsigned sums wrap back to elements 9, 5 and 1.
  for (std::uint64_t e = 0; e < total; ++e, walk.next()) result[e] = input[base + walk.position(0)];
  return result;
}

std::vector<float> gather(std::span<const float> data, const Shape& data_shape, std::span<const float> indices,
                          const Shape& indices_shape, std::uint64_t axis) {
  const Result<Shape> shape = internal::gather_shape("gather", data_shape, indices_shape, Gather{axis});
  const std::uint64_t picks = count_of(indices_shape);
  if (!shape || data.size() < count_of(data_shape) || indices.size() < picks) return {};
  // Valid only after the shape check above, which has established that axis is below data's rank.
  const std::uint64_t length = data_shape[axis];
  std::uint64_t outer = 1;
  std::uint64_t inner = 1;
  for (std::size_t a = 0; a < axis; ++a) outer *= data_shape[a];
  for (std::size_t a = axis + 1; a < data_shape.size(); ++a) inner *= data_shape[a];
  // Indices are resolved once, before any output is made, because the same rows are reused for
  // every outer block. One bad index empties the whole result.
  std::vector<std::uint64_t> rows(picks);
  for (std::uint64_t i = 0; i < picks; ++i) {
    const std::optional<std::uint64_t> row = index_at(indices[i], length);
    if (!row) return {};
    rows[i] = *row;
  }
  std::vector<float> result;
  result.reserve(count_of(*shape));
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (const std::uint64_t row : rows) {
      // Each pick copies a contiguous run of inner elements. For data {2, 3, 2}, axis 1 and
      // indices {2, 0}, inner is 2 and the runs begin at 4, 0, 10 and 6; the third is (1 * 3 + 2)
      // * 2.
      const auto first = data.begin() + static_cast<std::ptrdiff_t>((o * length + row) * inner);
      result.insert(result.end(), first, first + static_cast<std::ptrdiff_t>(inner));
    }
  }
  return result;
}

std::vector<float> gather_elements(std::span<const float> data, const Shape& data_shape,
                                   std::span<const float> indices, const Shape& indices_shape, std::uint64_t axis) {
  const Result<Shape> shape =
      internal::gather_elements_shape("gather_elements", data_shape, indices_shape, GatherElements{axis});
  const std::uint64_t total = count_of(indices_shape);
  if (!shape || data.size() < count_of(data_shape) || indices.size() < total) return {};
  const std::vector<std::uint64_t> strides = strides_of(data_shape);
  // Every axis but `axis` reads at the result's own coordinate, which must lie in data.
  std::vector<std::vector<std::uint64_t>> steps(1, strides);
  // With a zero step on the indexed axis, the walk yields the position contributed by the other
  // axes alone, and the index value supplies the rest. For data {2, 3}, axis 1 and indices {{2,
  // 0}, {-1, 1}}, the elements read are 2, 0, 5 and 4.
  steps[0][axis] = 0;
  std::vector<float> result(total);
  internal::IndexWalk walk(indices_shape, steps);
  for (std::uint64_t e = 0; e < total; ++e, walk.next()) {
    const std::optional<std::uint64_t> at = index_at(indices[e], data_shape[axis]);
    if (!at) return {};
    result[e] = data[walk.position(0) + *at * strides[axis]];
  }
  return result;
}

namespace {

// One result coordinate of a resized axis: the source positions it reads (clamped into
// the axis) and the weight of the second; a single position when `second` is absent.
struct Sample {
  std::uint64_t first = 0;
  // Set only for linear sampling between two positions. Otherwise it keeps its default, so a
  // reader must test ratio before using it.
  std::uint64_t second = 0;
  double ratio = 0.0;  // the weight of `second`; 0 reads `first` alone
};

// Both bounds are tested before the conversion, because converting a negative or too large double
// to an unsigned integer is undefined. With length 4, -1 gives 0, 2 gives 2 and 7 gives 3. Callers
// pass whole positions, so the conversion drops no fraction.
std::uint64_t clamped(double position, std::uint64_t length) {
  if (position <= 0.0) return 0;
  const auto last = static_cast<double>(length - 1);
  return position >= last ? length - 1 : static_cast<std::uint64_t>(position);
}

// Builds the table for one axis. A source coordinate depends only on its own axis, so resize
// computes these tables once and combines them for each element instead of repeating the formulas.
std::vector<Sample> samples(const Resize& params, std::uint64_t in, std::uint64_t out, double scale) {
  std::vector<Sample> axis(out);
  const double length_in = static_cast<double>(in);
  // The unrounded scaled length, which can differ from `out`: 5 elements at scale 0.5 give 2.5.
  // The special cases for a length of one below compare this value, not the result dimension.
  const double length_out = scale * length_in;
  for (std::uint64_t x = 0; x < out; ++x) {
    const double xr = static_cast<double>(x);
    double c = 0.0;
    switch (params.coordinates) {
      // Treats elements as cells and maps centre to centre. At scale 2, result coordinate 0 maps
      // to -0.25 and coordinate 3 to 1.25, so coordinates may fall slightly outside the axis and
      // are clamped later.
      case ResizeCoordinates::HalfPixel: c = (xr + 0.5) / scale - 0.5; break;
      case ResizeCoordinates::PytorchHalfPixel: c = length_out == 1.0 ? -0.5 : (xr + 0.5) / scale - 0.5; break;
      case ResizeCoordinates::AlignCorners:
        // Maps the first and last elements onto each other: from 4 to 7 elements, coordinate 6
        // gives 6 * 3 / 6 = 3. A scaled length of one is handled apart because the divisor would
        // be zero.
        c = length_out == 1.0 ? 0.0 : xr * (length_in - 1.0) / (length_out - 1.0);
        break;
      case ResizeCoordinates::Asymmetric: c = xr / scale; break;
      case ResizeCoordinates::TfHalfPixelForNearest: c = (xr + 0.5) / scale; break;
    }
    const double low = std::floor(c);
    const double ratio = c - low;
    Sample& sample = axis[x];
    // A coordinate that falls exactly on an element needs neither rounding nor weighing. Without
    // this exit, Ceil would move a coordinate of 2.0 up to position 3.
    if (ratio == 0.0) {
      sample.first = clamped(low, in);
      continue;
    }
    if (params.mode == ResizeMode::Nearest) {
      bool up = false;
      // For a coordinate of 1.5, RoundPreferFloor and Floor choose 1, while RoundPreferCeil and
      // Ceil choose 2. The two preferences differ only at a ratio of exactly one half.
      switch (params.rounding) {
        case ResizeRounding::RoundPreferFloor: up = ratio > 0.5; break;
        case ResizeRounding::RoundPreferCeil: up = ratio >= 0.5; break;
        case ResizeRounding::Floor: up = false; break;
        case ResizeRounding::Ceil: up = true; break;
      }
      sample.first = clamped(up ? low + 1.0 : low, in);
      continue;
    }
    // The positions are clamped but the ratio is not. At -0.25 the positions -1 and 0 both become
    // 0, and the weights 0.25 and 0.75 add up to that edge element.
    sample.first = clamped(low, in);
    sample.second = clamped(low + 1.0, in);
    sample.ratio = ratio;
  }
  return axis;
}

}  // namespace

std::vector<float> resize(std::span<const float> input, const Shape& input_shape, const Resize& params) {
  const Result<Shape> shape = internal::resize_shape("resize", input_shape, params);
  if (!shape || input.size() < count_of(input_shape)) return {};
  const std::size_t rank = input_shape.size();
  const std::vector<std::uint64_t> strides = strides_of(input_shape);
  std::vector<std::vector<Sample>> axes;
  axes.reserve(rank);
  for (std::size_t a = 0; a < rank; ++a) axes.push_back(samples(params, input_shape[a], params.sizes[a], params.scales[a]));
  const std::uint64_t total = count_of(*shape);
  std::vector<float> result(total);
  std::vector<std::uint64_t> counter(rank, 0);
  // The value at result coordinates `counter` from axis `a` on, the earlier axes having
  // fixed `offset`: each axis weighs the values of its two positions, the later axes'
  // sums made first.
  const std::function<double(std::size_t, std::uint64_t)> value = [&](std::size_t a, std::uint64_t offset) -> double {
    if (a == rank) return static_cast<double>(input[offset]);
    const Sample& sample = axes[a][counter[a]];
    const double first = value(a + 1, offset + sample.first * strides[a]);
    // Stopping here means that only axes with a fractional coordinate double the reads, so two
    // such axes read four elements. It also keeps an unrelated infinity or NaN at the unused
    // second position from spoiling the result.
    if (sample.ratio == 0.0) return first;
    const double second = value(a + 1, offset + sample.second * strides[a]);
    return (1.0 - sample.ratio) * first + sample.ratio * second;
  };
  for (std::uint64_t e = 0; e < total; ++e) {
    // Nearest mode copies one input element directly, so it needs neither the recursion nor any
    // arithmetic on the value. Linear mode sums in double and rounds to float once at the end.
    if (params.mode == ResizeMode::Nearest) {
      std::uint64_t offset = 0;
      for (std::size_t a = 0; a < rank; ++a) offset += axes[a][counter[a]].first * strides[a];
      result[e] = input[offset];
    } else {
      result[e] = static_cast<float>(value(0, 0));
    }
    // The counter may advance only after the element is stored, because `value` reads it by
    // reference.
    for (std::size_t a = rank; a > 0; --a) {
      if (++counter[a - 1] < (*shape)[a - 1]) break;
      counter[a - 1] = 0;
    }
  }
  return result;
}

}  // namespace vok_compiler
