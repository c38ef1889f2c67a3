// MatMul: a computed value times a constant weight [k, n] is a pending product over the
// value's rows (the product of its leading dimensions); two computed values are a matmul
// of matrices or one batch_matmul over their leading dimensions (attention's heads and
// batch).
#include <algorithm>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

// The product of two computed tensors: a matmul of matrices, else one batch_matmul over
// the leading dimensions (the heads and the batch of attention), which must be the same
// on both sides once the shorter shape is padded with leading 1s; a rank-2 right operand
// is shared by every batch.
Result<void> batched_product(LoweringContext& context, const Node& node, const Shape& ls, const Shape& rs) {
  const auto incompatible = [&] {
    return refuse(where(node) + "incompatible matmul " + shape_text(ls) + " x " + shape_text(rs));
  };
  if (ls.size() < 2 || rs.size() < 2) return refuse(where(node) + "unsupported product shapes");
  if (ls.back() != rs[rs.size() - 2]) return incompatible();
  const std::uint64_t m = ls[ls.size() - 2];
  const std::uint64_t n = rs.back();
  if (ls.size() == 2 && rs.size() == 2) {
    Result<TensorId> x = context.shaped(node.input(0), ls, node);
    if (!x) return std::unexpected(x.error());
    Result<TensorId> y = context.shaped(node.input(1), rs, node);
    if (!y) return std::unexpected(y.error());
    Result<TensorId> product = context.graph().matmul(context.fresh(node.name()), *x, *y);
    if (!product) return refuse(where(node) + product.error().message);
    return context.set(node, Value{{m, n}, Block{*product}});
  }
  const std::size_t rank = std::max(ls.size(), rs.size());
  Shape left = ls;
  Shape right = rs;
  left.insert(left.begin(), rank - ls.size(), 1);
  const bool shared_right = rs.size() == 2;
  if (!shared_right) right.insert(right.begin(), rank - rs.size(), 1);
  if (!shared_right && !std::equal(left.begin(), left.end() - 2, right.begin())) {
    return refuse(where(node) + "unsupported broadcast of batch dimensions " + shape_text(ls) + " x " +
                  shape_text(rs));
  }
  Shape shape(left.begin(), left.end() - 2);
  shape.push_back(m);
  shape.push_back(n);
  Result<TensorId> x = context.shaped(node.input(0), left, node);
  if (!x) return std::unexpected(x.error());
  Result<TensorId> y = context.shaped(node.input(1), right, node);
  if (!y) return std::unexpected(y.error());
  Result<TensorId> product = context.graph().batch_matmul(context.fresh(node.name()), *x, *y);
  if (!product) return refuse(where(node) + product.error().message);
  return context.set(node, Value{shape, Block{*product}});
}

// x [..., k] times a weight B [k, n] stored as the transpose of another weight A [n, k]
// (a tied weight): (A x^T)^T, so that the graph holds A once. Each element is the same
// sum of the same products in the same order as x B, so the numbers do not change.
Result<void> tied_product(LoweringContext& context, const Node& node, const Value& left, const std::string& twin,
                          std::uint64_t n) {
  const Shape matrix = matrix_shape(left.shape);
  Result<TensorId> rows = context.shaped(node.input(0), matrix, node);
  if (!rows) return std::unexpected(rows.error());
  Result<TensorId> table = context.tensor_of(twin, "node " + node.name());
  if (!table) return std::unexpected(table.error());
  Graph& graph = context.graph();
  Result<TensorId> columns = graph.transpose(context.fresh(node.name() + ".input_t"), *rows, {1, 0});
  if (!columns) return refuse(where(node) + columns.error().message);
  Result<TensorId> product_t = graph.matmul(context.fresh(node.name() + ".product_t"), *table, *columns);
  if (!product_t) return refuse(where(node) + product_t.error().message);
  Result<TensorId> product = graph.transpose(context.fresh(node.name()), *product_t, {1, 0});
  if (!product) return refuse(where(node) + product.error().message);
  Shape shape = left.shape;
  shape.back() = n;
  return context.set(node, Value{shape, Block{*product}});
}

}  // namespace

Result<void> lower_matmul(LoweringContext& context, const Node& node) {
  Result<const Value*> left = context.value(node, 0, LoweringContext::Floats::AsHeld);
  Result<const Value*> right = context.value(node, 1, LoweringContext::Floats::AsHeld);
  if (!left) return std::unexpected(left.error());
  if (!right) return std::unexpected(right.error());
  if (const auto* weight_value = std::get_if<Constant>(&(*right)->form)) {
    // Of two constants it is folded at import (folding.cpp), through this same product on
    // a scratch graph; where the result is too large to fold, the graph computes it.
    if ((*right)->shape.size() == 2 && (*left)->shape.size() >= 2 && (*left)->shape.back() == (*right)->shape[0]) {
      if (std::optional<std::string> twin = context.transposed_twin(node.input(1))) {
        return tied_product(context, node, **left, *twin, (*right)->shape[1]);
      }
    }
    Shape dims = (*right)->shape;
    while (dims.size() > 2 && dims.front() == 1) dims.erase(dims.begin());
    if (dims.size() == 1) dims.push_back(1);
    if (dims.size() != 2 || weight_value->is_integer()) return refuse(where(node) + "unsupported weight shape " + shape_text((*right)->shape));
    Shape shape = (*left)->shape;
    if (shape.empty() || shape.back() != dims[0]) {
      return refuse(where(node) + "incompatible matmul " + shape_text(shape) + " x " + shape_text((*right)->shape));
    }
    if ((*right)->shape.size() == 1) shape.pop_back();
    else shape.back() = dims[1];
    // The weight's leading unit dimensions are batch dimensions: as numpy's matmul, the
    // result has as many as the longer of the two operands' (a vector has none).
    const std::size_t weight_batch = (*right)->shape.size() > 2 ? (*right)->shape.size() - 2 : 0;
    const std::size_t value_batch = (*left)->shape.size() > 2 ? (*left)->shape.size() - 2 : 0;
    if (weight_batch > value_batch) shape.insert(shape.begin(), weight_batch - value_batch, 1);
    Result<TensorId> rows = context.shaped(node.input(0), matrix_shape((*left)->shape), node);
    if (!rows) return std::unexpected(rows.error());
    return context.set_product(node, *rows, context.constant_view(node.input(1)).as({dims[0], dims[1]}), dims[0], dims[1],
                               {}, shape);
  }
  if (std::holds_alternative<Constant>((*left)->form)) return refuse(where(node) + "unsupported product of a constant and a computed tensor");
  return batched_product(context, node, (*left)->shape, (*right)->shape);
}

}  // namespace vok_onnx::detail
