// What the constant-only lowerings (ConstantOfShape, Equal, Where, Expand) share: the
// numpy broadcast of constants' shapes and the element of a constant that each element
// of a broadcast result reads. Every size is checked before anything of that size is
// allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {


// The elements of `values` at `positions`, in order.
template <class T>
std::vector<T> gather_positions(const std::vector<T>& values, const std::vector<std::uint64_t>& positions) {
  std::vector<T> result;
  result.reserve(positions.size());
  for (const std::uint64_t position : positions) result.push_back(values[position]);
  return result;
}

// The shape that `a` and `b` broadcast to, or nothing.
inline std::optional<Shape> broadcast_both(const Shape& a, const Shape& b) {
  Shape result(std::max(a.size(), b.size()), 1);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const std::uint64_t x = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t y = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (x != y && x != 1 && y != 1) return std::nullopt;
    result[result.size() - 1 - i] = x == 1 ? y : x;
  }
  return result;
}

// The element count of `shape` when it is within the limit, else a refusal of `node`.
inline Result<std::uint64_t> folded_count(const Node& node, const Shape& shape) {
  const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
  if (!count || *count > kMaxElements) return refuse(where(node) + "tensor too large");
  return *count;
}

// Source position of every element of shape `to` for values of shape `from` that
// broadcast to it (or, with `permutation`, whose dimension i of `to` is dimension
// permutation[i] of `from`).
inline std::vector<std::uint64_t> source_positions(const Shape& from, const Shape& to,
                                            const Shape* permutation = nullptr) {
  const std::size_t rank = to.size();
  std::vector<std::uint64_t> stride_of_from(from.size(), 1);
  for (std::size_t i = from.size(); i > 1; --i) stride_of_from[i - 2] = stride_of_from[i - 1] * from[i - 1];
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

// The constant `c` broadcast to `to`.
inline Constant broadcast_constant_to(const Constant& c, const Shape& to) {
  Constant result{to, c.integer, {}, {}};
  for (const std::uint64_t position : source_positions(c.shape, to)) {
    if (c.integer) result.ints.push_back(c.ints[position]);
    else result.floats.push_back(c.floats[position]);
  }
  return result;
}

// A constant operand that the lowering of `op` requires, refused by name when the model
// computes it.
inline Result<const Constant*> constant_operand(LoweringContext& context, const Node& node, int index,
                                                const char* op) {
  Result<const Value*> value = context.value(node, index);
  if (!value) return std::unexpected(value.error());
  const Constant* constant = std::get_if<Constant>(&(*value)->form);
  if (constant == nullptr) return refuse(where(node) + "unsupported " + op + " of a computed tensor");
  return constant;
}

}  // namespace vok_onnx::detail
