// What the importer knows about each model value: a constant known at import, or a value
// the graph computes, possibly still pending (a product with a constant weight, which may
// yet absorb a bias or a batch normalisation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <vok_compiler/checked_arithmetic.hpp>
#include <vok_compiler/lib.hpp>

#include "weight_view.hpp"

namespace vok_onnx::detail {

using vok_compiler::Shape;
using vok_compiler::TensorId;

// The elements of a constant known at import: floats, or integers (shape arithmetic,
// indices, and booleans held as 1 and 0).
using Elements = std::variant<std::vector<float>, std::vector<std::int64_t>>;

// A tensor known at import, its elements row-major in `shape`. The floats of a tensor read
// from the model may be held as `lazy`, a view of the model's bytes, with no elements
// until something reads them: the lowering context's `value` and `constant` always give
// them decoded. A fold is written once for both element types with `visit` and `remade`.
struct Constant {
  Shape shape;
  Elements elements;
  std::optional<WeightView> lazy = {};

  [[nodiscard]] bool is_integer() const { return std::holds_alternative<std::vector<std::int64_t>>(elements); }
  // The elements of a float constant (empty while it is lazy) and of an integer one.
  [[nodiscard]] const std::vector<float>& floats() const { return std::get<std::vector<float>>(elements); }
  [[nodiscard]] std::vector<float>& floats() { return std::get<std::vector<float>>(elements); }
  [[nodiscard]] const std::vector<std::int64_t>& integers() const {
    return std::get<std::vector<std::int64_t>>(elements);
  }
  [[nodiscard]] std::size_t size() const {
    if (lazy) return static_cast<std::size_t>(lazy->count());
    return std::visit([](const auto& values) { return values.size(); }, elements);
  }
  // `f` called with the elements: a std::vector<float> or a std::vector<std::int64_t>.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), elements);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), elements);
  }
  // The constant of shape `to` and of this one's element type whose elements `make`
  // returns from this one's (a vector of the same type).
  template <class F>
  [[nodiscard]] Constant remade(Shape to, F&& make) const {
    return Constant{std::move(to), visit([&](const auto& values) -> Elements { return make(values); })};
  }
};

// The elements of `c`, which holds elements of type T (a caller that has checked it: the
// same type as another constant's that a fold combines it with).
template <class T>
const std::vector<T>& elements_of(const Constant& c) {
  return std::get<std::vector<T>>(c.elements);
}

// input (rows x inner, a graph tensor) times a constant weight (inner x columns, row
// major, a view of its values), plus a constant bias per column when `bias` is not empty;
// not yet in the graph.
// `made` is the graph tensor once the product has been built.
struct Linear {
  TensorId input;
  std::uint64_t rows = 0;
  std::uint64_t inner = 0;
  std::uint64_t columns = 0;
  WeightView weight;
  std::vector<float> bias;
  std::string name;
  std::optional<TensorId> made;
};

// A value the graph computes or will compute. A pending product is shared by every
// value that copies it (Identity, Reshape, Squeeze...), so that it is built once.
using Block = std::variant<TensorId, std::shared_ptr<Linear>>;

// The product a value holds while it is not yet in the graph, else nothing.
inline const Linear* pending(const Block& block) {
  const auto* linear = std::get_if<std::shared_ptr<Linear>>(&block);
  return linear != nullptr && !(*linear)->made ? linear->get() : nullptr;
}

// A model value. The graph tensor of a computed value holds the model's elements in
// row-major order; its graph shape is the model's shape (leading unit dimensions kept)
// for what transposes, batched products and softmax over an inner axis make, and may be
// another shape of the same elements where that is cheaper: a product, a model input or
// a normalisation is held as its matrix [rows, last dimension], a Reshape only relabels.
// Whoever needs the model's shape (or any other) asks for it (the lowering context's
// `shaped`), and the graph reshapes only when the shapes differ.
struct Value {
  Shape shape;  // the model's shape of the value
  std::variant<Constant, Block> form;
};

// The element count of what holds a value (its constant, its graph tensor in `graph` or
// its pending product): the count of its model shape wherever the value is recorded.
inline std::uint64_t held_elements(const std::variant<Constant, Block>& form, const vok_compiler::Graph& graph) {
  if (const auto* constant = std::get_if<Constant>(&form)) return constant->size();
  const Block& block = std::get<Block>(form);
  if (const auto* tensor = std::get_if<TensorId>(&block)) {
    return vok_compiler::element_count(graph.tensors[tensor->value].shape).value_or(0);
  }
  const Linear& linear = *std::get<std::shared_ptr<Linear>>(block);
  return linear.rows * linear.columns;
}

}  // namespace vok_onnx::detail
