// What the importer knows about each model value: a constant known at import, or values
// the graph computes, possibly still pending (a product with a constant weight whose
// columns may yet be sliced) or split into attention heads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

// A matrix the graph computes or will compute. A pending product is shared by every
// value that copies it (Identity, Reshape, Squeeze...), so that it is built once.
using Block = std::variant<TensorId, std::shared_ptr<Linear>>;

// One attention head: a matrix, read transposed when `transposed`.
struct Piece {
  Block block;
  bool transposed = false;
};

// A model value of shape [H, A, B] (leading unit dimensions aside) held as H matrices
// of A x B, one per head.
struct Heads {
  std::vector<Piece> pieces;
};

// A model value of shape [A, H, B] or [A, H x B]: H matrices of A x B side by side as
// the column blocks of one A x (H x B) matrix.
struct HeadColumns {
  std::vector<Piece> pieces;
  std::uint64_t rows = 0;
};

struct Value {
  Shape shape;  // the model's shape of the value
  std::variant<Constant, Block, Heads, HeadColumns> form;
};

}  // namespace vok_onnx::detail
