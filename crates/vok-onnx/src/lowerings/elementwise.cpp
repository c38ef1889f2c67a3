// Add, Sub, Mul and Div: folded on two constants; a constant with a computed value is a
// bias absorbed by a pending product or a weight of the constant's own shape broadcast by
// the graph; two computed values are one element-wise operation, the smaller one
// broadcast onto the other. Operands that no such form takes (both broadcast, or a
// constant divided by a computed value) are the graph's binary of the same arithmetic.
#include <bit>
#include <limits>
#include <optional>
#include <type_traits>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"

namespace vok_onnx::detail {

namespace {

vok_compiler::BinaryFunction binary_function(const std::string& op) {
  if (op == "Sub") return vok_compiler::BinaryFunction::Sub;
  if (op == "Div") return vok_compiler::BinaryFunction::Div;
  if (op == "Mul") return vok_compiler::BinaryFunction::Mul;
  return vok_compiler::BinaryFunction::Add;
}

// The graph operation of an element-wise node on (left, right), `right` broadcast onto
// `left`: Sub and Div as they are (IEEE subtraction and division), Add and Mul as
// their broadcasting forms (which are the plain ones on equal shapes).
Result<TensorId> combine(LoweringContext& context, const std::string& op, const std::string& name, TensorId left, TensorId right) {
  if (op == "Sub") return context.graph().sub(name, left, right);
  if (op == "Div") return context.graph().div(name, left, right);
  if (op == "Mul") return context.graph().mul_broadcast(name, left, right);
  return context.graph().add_broadcast(name, left, right);
}

// Two computed operands: equal element counts (each read in the other's graph shape), or
// one broadcast onto the other (the smaller at its own shape, leading units dropped). A
// smaller left operand is swapped to the right only for Add and Mul.
Result<void> computed_pair(LoweringContext& context, const Node& node, const Shape& ls, const Shape& rs, const Shape& shape) {
  const std::string& op = node.op_type();
  const bool left_whole = vok_compiler::element_count(ls) == vok_compiler::element_count(shape);
  const bool right_whole = vok_compiler::element_count(rs) == vok_compiler::element_count(shape);
  if (left_whole && right_whole) {
    Result<TensorId> x = context.tensor_of(node.input(0), "node " + node.name());
    if (!x) return std::unexpected(x.error());
    const Shape graph_shape = context.graph().tensors[x->value].shape;
    Result<TensorId> y = context.shaped(node.input(1), graph_shape, node);
    if (!y) return std::unexpected(y.error());
    Result<TensorId> result = op == "Mul"   ? context.graph().mul(context.fresh(node.name()), *x, *y)
                              : op == "Add" ? context.graph().add(context.fresh(node.name()), *x, *y)
                                            : combine(context, op, context.fresh(node.name()), *x, *y);
    if (!result) return refuse(where(node) + result.error().message);
    return context.set(node, Value{shape, Block{*result}});
  }
  const bool commutes = op == "Add" || op == "Mul";
  if (!left_whole && !(right_whole && commutes)) return lower_binary_as(context, node, binary_function(op));
  const int whole = left_whole ? 0 : 1;
  const std::string& whole_name = node.input(whole);
  const std::string& part_name = node.input(1 - whole);
  Result<TensorId> x = context.shaped(whole_name, shape, node);
  if (!x) return std::unexpected(x.error());
  Result<TensorId> y = context.shaped(part_name, squeezed(whole == 0 ? rs : ls), node);
  if (!y) return std::unexpected(y.error());
  Result<TensorId> result = combine(context, op, context.fresh(node.name()), *x, *y);
  if (!result) return refuse(where(node) + result.error().message);
  return context.set(node, Value{shape, Block{*result}});
}

// x op y for Add, Sub, Mul and Div: IEEE arithmetic on floats; on integers nothing when
// the result overflows or the divisor is 0.
template <class T>
std::optional<T> apply(const std::string& op, T x, T y) {
  if constexpr (std::is_floating_point_v<T>) {
    return op == "Add" ? x + y : op == "Sub" ? x - y : op == "Mul" ? x * y : x / y;
  } else {
    T out = 0;
    bool overflow = false;
    if (op == "Add") overflow = __builtin_add_overflow(x, y, &out);
    if (op == "Sub") overflow = __builtin_sub_overflow(x, y, &out);
    if (op == "Mul") overflow = __builtin_mul_overflow(x, y, &out);
    if (op == "Div") {
      if (y == 0 || (y == -1 && x == std::numeric_limits<T>::min())) overflow = true;
      else out = x / y;
    }
    if (overflow) return std::nullopt;
    return out;
  }
}

// Two constants of one element type, broadcast together and combined element by element.
Result<void> fold(LoweringContext& context, const Node& node, const Constant& a, const Constant& b, const Shape& shape) {
  if (Result<std::uint64_t> count = folded_count(node, shape, a.size() + b.size()); !count) {
    return std::unexpected(count.error());
  }
  if (a.is_integer() != b.is_integer()) return refuse(where(node) + "non-float tensor mixed with floats");
  const std::string& op = node.op_type();
  bool overflow = false;
  Constant result = a.remade(shape, [&]<class T>(const std::vector<T>& left) {
    const std::vector<T> x = broadcast_to(left, a.shape, shape);
    const std::vector<T> y = broadcast_to(elements_of<T>(b), b.shape, shape);
    std::vector<T> out;
    out.reserve(x.size());
    for (std::size_t i = 0; i < x.size() && !overflow; ++i) {
      const std::optional<T> value = apply(op, x[i], y[i]);
      if (value) out.push_back(*value);
      else overflow = true;
    }
    return out;
  });
  if (overflow) return refuse(where(node) + "integer overflow or division by zero");
  return context.set(node, Value{shape, std::move(result)});
}

// A computed value and a constant that broadcasts to it: the constant joins a pending
// product as its bias when it holds one value per column; otherwise it becomes a weight
// of its own shape (leading units dropped) that the graph broadcasts onto the value: a
// bias or a gain [n] onto the value's rows, a mask [S, S] onto attention scores
// [.., H, S, S]. A constant on the left of Sub is taken as -x + c; a constant divided by
// a computed value is refused.
Result<void> broadcast_constant(LoweringContext& context, const Node& node, bool constant_right, const Shape& shape) {
  const std::string& op = node.op_type();
  const std::string& computed_name = node.input(constant_right ? 0 : 1);
  Result<const Value*> computed_value = context.value(node, constant_right ? 0 : 1);
  if (!computed_value) return std::unexpected(computed_value.error());
  const Value& computed = **computed_value;
  Result<const Constant*> constant = context.constant(node, constant_right ? 1 : 0);
  if (!constant) return std::unexpected(constant.error());
  const Constant c = **constant;
  if (c.is_integer()) return refuse(where(node) + "non-float tensor " + node.input(constant_right ? 1 : 0));
  if (vok_compiler::element_count(computed.shape) != vok_compiler::element_count(shape) ||
      (!constant_right && op == "Div")) {
    return lower_binary_as(context, node, binary_function(op));
  }
  const bool is_sum = op == "Add" || op == "Sub";
  const bool negate_computed = !constant_right && op == "Sub";

  // A bias for a pending product (rewrites/bias_into_product).
  if (const auto* block = std::get_if<Block>(&computed.form); block != nullptr && is_sum && !negate_computed) {
    if (const Linear* product = pending(*block)) {
      Constant summand = c;
      if (op == "Sub") {
        for (float& element : summand.floats()) element = -element;
      }
      if (std::optional<std::vector<float>> bias =
              bias_for_product(summand, product->columns, !product->bias.empty(), shape)) {
        auto biased = std::make_shared<Linear>(*product);
        biased->bias = std::move(*bias);
        biased->name = node.name();
        return context.set(node, Value{shape, Block{std::move(biased)}});
      }
    }
  }

  // The computed value in a graph shape the constant broadcasts onto as the model
  // broadcasts it: its rows when the constant runs along the last axis only (a scalar,
  // a bias, a gain), else the result's model shape.
  const Shape constant_shape = squeezed(c.shape);
  const bool along_rows = constant_shape.size() == 1 && (constant_shape[0] == 1 || constant_shape[0] == shape.back());
  Result<TensorId> tensor = along_rows ? context.rows_of(computed_name, node) : context.shaped(computed_name, shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  std::vector<float> values = c.floats();
  std::string kind = op;
  if (op == "Div") {
    // Division by a constant as the product with its reciprocals where that gives exactly
    // the quotient (rewrites/div_by_constant), else the division itself.
    if (std::optional<std::vector<float>> exact = exact_reciprocals(c.floats())) {
      values = std::move(*exact);
      kind = "Mul";
    }
  }
  Result<TensorId> constant_tensor = context.constant_weight(node.name() + ".constant", constant_shape, std::move(values));
  if (!constant_tensor) return std::unexpected(constant_tensor.error());
  if (negate_computed) {
    // c - x as (x * -1) + c: the negation is exact, so the sum is the difference.
    Result<TensorId> minus = context.constant_weight(node.name() + ".minus_one", {1}, std::vector<float>{-1.0F});
    if (!minus) return std::unexpected(minus.error());
    Result<TensorId> negated = context.graph().mul_broadcast(context.fresh(node.name() + ".negate"), *tensor, *minus);
    if (!negated) return refuse(where(node) + negated.error().message);
    tensor = *negated;
    kind = "Add";
  }
  Result<TensorId> out = combine(context, kind, context.fresh(node.name()), *tensor, *constant_tensor);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{shape, Block{*out}});
}

}  // namespace


Result<void> lower_elementwise(LoweringContext& context, const Node& node) {
  Result<const Value*> left = context.value(node, 0);
  Result<const Value*> right = context.value(node, 1);
  if (!left) return std::unexpected(left.error());
  if (!right) return std::unexpected(right.error());
  const std::optional<Shape> shape = broadcast_shape((*left)->shape, (*right)->shape);
  if (!shape) {
    return refuse(where(node) + "shapes " + shape_text((*left)->shape) + " and " + shape_text((*right)->shape) +
                  " do not broadcast");
  }
  const auto* a = std::get_if<Constant>(&(*left)->form);
  const auto* b = std::get_if<Constant>(&(*right)->form);
  if (a != nullptr && b != nullptr) return fold(context, node, *a, *b, *shape);
  if (a != nullptr || b != nullptr) return broadcast_constant(context, node, b != nullptr, *shape);
  return computed_pair(context, node, (*left)->shape, (*right)->shape, *shape);
}

}  // namespace vok_onnx::detail
