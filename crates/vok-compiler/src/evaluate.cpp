#include "vok_compiler/evaluate.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler {

namespace {

std::uint64_t product(std::span<const std::uint64_t> dimensions) {
  std::uint64_t result = 1;
  for (const std::uint64_t dimension : dimensions) result *= dimension;
  return result;
}

// Whether `op`'s operands and result have the shapes its kind gives them: the builder's
// rules, checked again because a graph's records may have been edited directly. On a
// validated graph every id names a tensor and every element count fits 64 bits.
bool shapes_agree(const Graph& graph, const Op& op) {
  struct Rules {
    const Graph& graph;
    const Op& op;
    const Shape& result;
    std::size_t count;
    const Shape& operand(std::size_t i) const { return graph.tensors[op.inputs[i].value].shape; }
    bool operator()(const MatMul&) const {
      if (count != 2) return false;
      const Shape& a = operand(0);
      const Shape& b = operand(1);
      return a.size() == 2 && b.size() == 2 && a[1] == b[0] && result == Shape{a[0], b[1]};
    }
    bool operator()(const Add&) const { return elementwise(); }
    bool operator()(const Mul&) const { return elementwise(); }
    bool operator()(const Reshape& reshape) const {
      return count == 1 && result == reshape.shape && product(result) == product(operand(0));
    }
    bool operator()(const Transpose& transpose) const {
      if (count != 1) return false;
      const Shape& source = operand(0);
      const Shape& permutation = transpose.permutation;
      if (permutation.size() != source.size() || result.size() != source.size()) return false;
      std::vector<bool> seen(source.size(), false);
      for (std::size_t i = 0; i < permutation.size(); ++i) {
        const std::uint64_t axis = permutation[i];
        if (axis >= source.size() || seen[axis] || result[i] != source[axis]) return false;
        seen[axis] = true;
      }
      return true;
    }
    bool operator()(const LayerNorm&) const { return count == 1 && operand(0) == result; }
    bool operator()(const Softmax& softmax) const {
      return count == 1 && operand(0) == result && softmax.axis < result.size();
    }
    bool operator()(const Gelu&) const { return count == 1 && operand(0) == result; }
    bool elementwise() const { return count == 2 && operand(0) == result && operand(1) == result; }
  };
  return std::visit(Rules{graph, op, graph.tensors[op.output.value].shape, op.inputs.size()}, op.kind);
}

std::vector<float> elementwise(std::span<const float> left, std::span<const float> right,
                               bool multiply) {
  std::vector<float> result(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    result[i] = multiply ? left[i] * right[i] : left[i] + right[i];
  }
  return result;
}

std::vector<float> transposed(std::span<const float> source, const Shape& shape,
                              const Shape& permutation) {
  const std::size_t rank = shape.size();
  std::vector<std::uint64_t> stride(rank, 1);
  for (std::size_t axis = rank; axis > 1; --axis) stride[axis - 2] = stride[axis - 1] * shape[axis - 1];
  // Walks the result in row-major order with a counter per result axis; the source
  // position moves by the stride of the source axis each result axis names.
  std::vector<std::uint64_t> counter(rank, 0);
  std::vector<float> result(source.size());
  std::uint64_t from = 0;
  for (float& element : result) {
    element = source[from];
    for (std::size_t i = rank; i > 0; --i) {
      const std::uint64_t axis = permutation[i - 1];
      if (++counter[i - 1] < shape[axis]) {
        from += stride[axis];
        break;
      }
      from -= (shape[axis] - 1) * stride[axis];
      counter[i - 1] = 0;
    }
  }
  return result;
}

std::vector<float> softmax_along(std::span<const float> source, const Shape& shape,
                                 std::uint64_t axis) {
  const std::uint64_t length = shape[axis];
  const std::uint64_t inner = product(std::span(shape).subspan(axis + 1));
  const std::uint64_t outer = product(std::span(shape).first(axis));
  std::vector<float> result(source.begin(), source.end());
  if (inner == 1) {
    softmax_rows(result, outer, length);
    return result;
  }
  // Each lane along the axis is gathered into one row, normalised, and put back.
  std::vector<float> row(length);
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::uint64_t i = 0; i < inner; ++i) {
      const std::uint64_t start = o * length * inner + i;
      for (std::uint64_t k = 0; k < length; ++k) row[k] = result[start + k * inner];
      softmax_rows(row, 1, length);
      for (std::uint64_t k = 0; k < length; ++k) result[start + k * inner] = row[k];
    }
  }
  return result;
}

// The values of one operation's result from its operands' values, whose sizes match
// their shapes (checked by shapes_agree and by the caller).
std::vector<float> run(const Graph& graph, const Op& op,
                       const std::vector<std::span<const float>>& view) {
  const Tensor& output = graph.tensors[op.output.value];
  const std::span<const float> first = view[op.inputs[0].value];
  const Shape& first_shape = graph.tensors[op.inputs[0].value].shape;
  struct Kernels {
    const Graph& graph;
    const Op& op;
    const std::vector<std::span<const float>>& view;
    const Tensor& output;
    std::span<const float> first;
    const Shape& first_shape;
    std::vector<float> operator()(const MatMul&) const {
      return matmul(first, view[op.inputs[1].value], first_shape[0], first_shape[1],
                    output.shape[1]);
    }
    std::vector<float> operator()(const Add&) const {
      return elementwise(first, view[op.inputs[1].value], false);
    }
    std::vector<float> operator()(const Mul&) const {
      return elementwise(first, view[op.inputs[1].value], true);
    }
    std::vector<float> operator()(const Reshape&) const { return {first.begin(), first.end()}; }
    std::vector<float> operator()(const Transpose& transpose) const {
      return transposed(first, first_shape, transpose.permutation);
    }
    std::vector<float> operator()(const LayerNorm& norm) const {
      const std::uint64_t columns = first_shape.back();
      return layer_norm(first, first.size() / columns, columns, norm.epsilon);
    }
    std::vector<float> operator()(const Softmax& softmax) const {
      return softmax_along(first, first_shape, softmax.axis);
    }
    std::vector<float> operator()(const Gelu&) const {
      std::vector<float> result(first.size());
      std::transform(first.begin(), first.end(), result.begin(), gelu);
      return result;
    }
  };
  return std::visit(Kernels{graph, op, view, output, first, first_shape}, op.kind);
}

}  // namespace

Result<std::vector<std::vector<float>>> evaluate(const Graph& graph, const TensorValues& values) {
  if (Result<void> valid = graph.validate(); !valid) return std::unexpected(valid.error());

  // What every tensor holds so far: a view of the caller's value or of `computed`.
  const std::size_t count = graph.tensors.size();
  std::vector<std::span<const float>> view(count);
  std::vector<bool> written(count, false);
  std::vector<std::vector<float>> computed(count);
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    const auto found = values.find(tensor.id);
    if (found == values.end()) {
      return std::unexpected(CompileError::graph("missing value for tensor " + tensor.name));
    }
    if (found->second.size() != tensor.elements()) {
      return std::unexpected(CompileError::graph(
          "tensor " + tensor.name + " has " + std::to_string(found->second.size()) +
          " values, expected " + std::to_string(tensor.elements())));
    }
    view[tensor.id.value] = found->second;
    written[tensor.id.value] = true;
  }

  for (const Op& op : graph.ops) {
    for (const TensorId input : op.inputs) {
      if (!written[input.value]) {
        return std::unexpected(CompileError::graph("op " + op.name + " reads tensor " +
                                                   graph.tensors[input.value].name +
                                                   " before it is written"));
      }
    }
    if (op.inputs.empty() || !shapes_agree(graph, op)) {
      return std::unexpected(CompileError::graph("invalid op " + op.name));
    }
    const Tensor& output = graph.tensors[op.output.value];
    try {
      computed[output.id.value] = run(graph, op, view);
    } catch (const std::bad_alloc&) {
      return std::unexpected(CompileError::graph("tensor " + output.name + " is too large to evaluate"));
    } catch (const std::length_error&) {
      return std::unexpected(CompileError::graph("tensor " + output.name + " is too large to evaluate"));
    }
    view[output.id.value] = computed[output.id.value];
    written[output.id.value] = true;
  }

  std::vector<std::vector<float>> results;
  results.reserve(graph.outputs.size());
  for (const TensorId output : graph.outputs) {
    if (!written[output.value]) {
      return std::unexpected(CompileError::graph("output tensor " + graph.tensors[output.value].name +
                                                 " is never written"));
    }
    const std::span<const float> value = view[output.value];
    results.emplace_back(value.begin(), value.end());
  }
  return results;
}

Result<TensorValues> values_by_name(const Graph& graph,
                                    const std::map<std::string, std::vector<float>>& named) {
  std::map<std::string_view, std::vector<TensorId>> by_name;
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer) by_name[tensor.name].push_back(tensor.id);
  }
  TensorValues values;
  for (const auto& [name, value] : named) {
    const auto found = by_name.find(name);
    if (found == by_name.end()) return std::unexpected(CompileError::graph("unknown tensor " + name));
    if (found->second.size() != 1) {
      return std::unexpected(CompileError::graph("ambiguous tensor name " + name));
    }
    values.emplace(found->second.front(), value);
  }
  return values;
}

}  // namespace vok_compiler
