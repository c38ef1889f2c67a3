// What the importer knows about each model value: a constant known at import, or a value
// the graph computes, possibly still pending (a product with a constant weight, which may
// yet absorb a bias or a batch normalisation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <vok_compiler/checked_arithmetic.hpp>
#include <vok_compiler/lib.hpp>

#include "weight_view.hpp"

namespace vok_onnx::detail {

using vok_compiler::Shape;
using vok_compiler::TensorId;

// A tensor known at import: floats, or integers for shape arithmetic. The floats of a
// tensor read from the model may be held as `lazy`, a view of the model's bytes (row-major
// in `shape`), with `floats` empty until something reads them: the lowering context's
// `value` and `constant` always give them decoded.
struct Constant {
  Shape shape;
  bool integer = false;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::optional<WeightView> lazy = {};
  [[nodiscard]] std::size_t size() const {
    return integer ? ints.size() : lazy ? static_cast<std::size_t>(lazy->count()) : floats.size();
  }
};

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
