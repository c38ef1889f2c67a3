// Shapes, broadcasting and axes as the importer uses them, one function per job: shapes
// as messages write them, the matrix a value is held as and the size check of a constant
// built at import; the shape that two shapes broadcast to, the source element that each
// element of a broadcast (or of a transpose, a slice or a gather) reads and the values so
// read; an axis attribute normalised, and the map from a computed value's model axes to
// the axes of its graph tensor.
//
// A computed value's graph tensor holds its elements in the model's row-major order but
// not always in the model's shape: graph inputs and products drop leading unit
// dimensions ([1, 8, 32] is a graph [8, 32]). When the two shapes agree once their leading
// unit dimensions are dropped, model axis `a` (not one of those units) is graph axis
// a - model units + graph units and the tensor is used as it is; otherwise it is reshaped
// to the model's shape first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

// ---- shapes ---------------------------------------------------------------------------------

inline std::string shape_text(const Shape& shape) {
  std::ostringstream out;
  vok_compiler::write_shape(out, shape);
  return out.str();
}

// The rank-2 shape a model shape is held in as a matrix: every dimension but the last as
// rows (one row for a vector or a scalar).
inline Shape matrix_shape(const Shape& shape) {
  if (shape.empty()) return {1, 1};
  const std::uint64_t columns = shape.back();
  if (columns == 0) return {0, 0};
  return {vok_compiler::element_count(shape).value_or(0) / columns, columns};
}

// The element count of `shape`, the constant that `node` builds at import from operands
// holding `operands` elements in all, or a refusal of the node: a count past 64 bits, and
// a count above the importer's limit that is more than the operands hold (a fold that
// only combines or rearranges the elements it reads, however many, is bounded by them;
// one that repeats them, or builds from a shape, is not).
inline Result<std::uint64_t> folded_count(const Node& node, const Shape& shape, std::uint64_t operands = 0) {
  const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
  if (!count) return refuse(where(node) + "tensor too large");
  if (*count > kMaxElements && *count > operands) {
    return refuse(where(node) + "the constant it builds would hold " + std::to_string(*count) +
                  " elements, more than the importer's limit of " + std::to_string(kMaxElements));
  }
  return *count;
}

// The shape that `a` and `b` broadcast to, or nothing.
inline std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  Shape result(std::max(a.size(), b.size()), 1);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const std::uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    result[result.size() - 1 - i] = x == 1 ? y : x;
  }
  return result;
}

// The number of leading dimensions of `shape` that are 1.
inline std::size_t leading_units(const Shape& shape) {
  std::size_t units = 0;
  while (units < shape.size() && shape[units] == 1) ++units;
  return units;
}

// `shape` with its leading unit dimensions dropped ([1] for one value): the shape a
// constant's weight has when the graph broadcasts it onto a computed value, and the shape
// two graph shapes of the same elements agree on.
inline Shape squeezed(const Shape& shape) {
  Shape result(shape.begin() + static_cast<std::ptrdiff_t>(leading_units(shape)), shape.end());
  if (result.empty()) result.push_back(1);
  return result;
}

// ---- values ---------------------------------------------------------------------------------

// The distance in elements between neighbours along each axis of `shape`, row-major.
inline std::vector<std::uint64_t> row_major_strides(const Shape& shape) {
  std::vector<std::uint64_t> strides(shape.size(), 1);
  for (std::size_t i = shape.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape[i - 1];
  return strides;
}

// Source position of every element of shape `to` (row-major) for values of shape `from`
// that broadcast to it (or, with `permutation`, whose dimension i of `to` is dimension
// permutation[i] of `from`). `to` must be within the limit.
inline std::vector<std::uint64_t> source_positions(const Shape& from, const Shape& to,
                                                   const Shape* permutation = nullptr) {
  const std::size_t rank = to.size();
  const std::vector<std::uint64_t> stride_of_from = row_major_strides(from);
  // The source stride that each axis of `to` moves by.
  std::vector<std::uint64_t> step(rank, 0);
  for (std::size_t i = 0; i < rank; ++i) {
    if (permutation != nullptr) {
      step[i] = stride_of_from[(*permutation)[i]];
    } else if (i + from.size() >= rank) {
      const std::size_t axis = i + from.size() - rank;
      step[i] = from[axis] == 1 ? 0 : stride_of_from[axis];
    }
  }
  const std::uint64_t count = vok_compiler::element_count(to).value_or(0);
  std::vector<std::uint64_t> positions(count);
  std::vector<std::uint64_t> counter(rank, 0);
  std::uint64_t position = 0;
  for (std::uint64_t& out : positions) {
    out = position;
    for (std::size_t i = rank; i > 0; --i) {
      if (++counter[i - 1] < to[i - 1]) {
        position += step[i - 1];
        break;
      }
      position -= (to[i - 1] - 1) * step[i - 1];
      counter[i - 1] = 0;
    }
  }
  return positions;
}

// The elements of `values` at `positions`, in order.
template <class T>
std::vector<T> gather_positions(const std::vector<T>& values, const std::vector<std::uint64_t>& positions) {
  std::vector<T> result;
  result.reserve(positions.size());
  for (const std::uint64_t position : positions) result.push_back(values[position]);
  return result;
}

// The constant of `shape` whose elements are those of `source` at `positions`, in order.
inline Constant gather_elements(const Constant& source, Shape shape, const std::vector<std::uint64_t>& positions) {
  return source.remade(std::move(shape), [&](const auto& values) { return gather_positions(values, positions); });
}

// `values` of shape `from` broadcast to `to`.
template <class T>
std::vector<T> broadcast_to(const std::vector<T>& values, const Shape& from, const Shape& to) {
  return gather_positions(values, source_positions(from, to));
}

// The constant `c` broadcast to `to`.
inline Constant broadcast_to(const Constant& c, const Shape& to) {
  return gather_elements(c, to, source_positions(c.shape, to));
}

// ---- axes -----------------------------------------------------------------------------------

// An axis attribute as a position below `rank`, or nothing when out of range.
inline std::optional<std::size_t> axis_of(std::int64_t axis, std::size_t rank) {
  const auto signed_rank = static_cast<std::int64_t>(rank);
  if (axis < -signed_rank || axis >= signed_rank) return std::nullopt;
  return static_cast<std::size_t>(axis < 0 ? axis + signed_rank : axis);
}

// A computed value in the graph with the map from its model axes to the tensor's axes.
struct LaidOut {
  TensorId tensor;
  Shape graph_shape;
  std::size_t model_units = 0;  // leading unit dimensions of the model shape
  std::size_t graph_units = 0;  // leading unit dimensions of the graph shape
  // The graph axis of model axis `axis`, which is not one of the model's leading units.
  [[nodiscard]] std::size_t graph_axis(std::size_t axis) const { return axis - model_units + graph_units; }
};

// The value `name` of model shape `shape` as a graph tensor whose dimensions are the
// model's, leading unit dimensions aside: its tensor as it is when that holds, else the
// tensor reshaped to `shape`. A pending product is built first.
inline Result<LaidOut> laid_out(LoweringContext& context, const Node& node, const std::string& name,
                                const Shape& shape) {
  Result<TensorId> tensor = context.tensor_of(name, "node " + node.name());
  if (!tensor) return std::unexpected(tensor.error());
  const Shape graph_shape = context.graph().tensors[tensor->value].shape;
  if (squeezed(graph_shape) == squeezed(shape)) {
    return LaidOut{*tensor, graph_shape, leading_units(shape), leading_units(graph_shape)};
  }
  Result<TensorId> reshaped = context.shaped(name, shape, node);
  if (!reshaped) return std::unexpected(reshaped.error());
  return LaidOut{*reshaped, shape, 0, 0};
}

}  // namespace vok_onnx::detail
