// The operators of the graph's binary family: Max and Min (any number of operands, folded
// pairwise left to right), Mod, PRelu, the comparisons, And, Or and Xor, and Add, Sub,
// Mul, Div, Pow and Equal where their own lowerings do not apply. Folded when every
// operand is a constant, with the kernel the graph runs; otherwise one `binary` per pair,
// the operands broadcast together as the model broadcasts them.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::BinaryFunction;

struct BinaryOperator {
  std::string_view op;
  BinaryFunction function;
};

constexpr std::array<BinaryOperator, 17> kBinaryOperators = {{
    {"Add", BinaryFunction::Add},
    {"Sub", BinaryFunction::Sub},
    {"Mul", BinaryFunction::Mul},
    {"Div", BinaryFunction::Div},
    {"Pow", BinaryFunction::Pow},
    {"Max", BinaryFunction::Max},
    {"Min", BinaryFunction::Min},
    {"Mod", BinaryFunction::Mod},
    {"PRelu", BinaryFunction::Prelu},
    {"Equal", BinaryFunction::Equal},
    {"Less", BinaryFunction::Less},
    {"LessOrEqual", BinaryFunction::LessOrEqual},
    {"Greater", BinaryFunction::Greater},
    {"GreaterOrEqual", BinaryFunction::GreaterOrEqual},
    {"And", BinaryFunction::And},
    {"Or", BinaryFunction::Or},
    {"Xor", BinaryFunction::Xor},
}};

bool logical(BinaryFunction function) {
  return function == BinaryFunction::And || function == BinaryFunction::Or || function == BinaryFunction::Xor;
}

// Whether an integer constant may take part as floats: booleans (0 and 1) in the logical
// functions and Equal, whose other operand is a computed mask, and an integer exponent.
bool integers_as_floats(BinaryFunction function, int index) {
  return logical(function) || function == BinaryFunction::Equal || (function == BinaryFunction::Pow && index == 1);
}

// Integer constants folded: Max and Min, the comparisons and the logical functions
// (booleans are integers of 0 and 1 here), each giving integers.
bool folds_integers(BinaryFunction function) {
  return function == BinaryFunction::Max || function == BinaryFunction::Min || vok_compiler::binary_gives_truth(function);
}

std::int64_t integer_value(BinaryFunction function, std::int64_t x, std::int64_t y) {
  switch (function) {
    case BinaryFunction::Max: return std::max(x, y);
    case BinaryFunction::Min: return std::min(x, y);
    case BinaryFunction::Equal: return x == y ? 1 : 0;
    case BinaryFunction::Less: return x < y ? 1 : 0;
    case BinaryFunction::LessOrEqual: return x <= y ? 1 : 0;
    case BinaryFunction::Greater: return x > y ? 1 : 0;
    case BinaryFunction::GreaterOrEqual: return x >= y ? 1 : 0;
    case BinaryFunction::And: return (x != 0 && y != 0) ? 1 : 0;
    case BinaryFunction::Or: return (x != 0 || y != 0) ? 1 : 0;
    case BinaryFunction::Xor: return ((x != 0) != (y != 0)) ? 1 : 0;
    default: return 0;
  }
}

// Every operand a constant: folded pairwise left to right, each pair broadcast together.
// Floats give floats, or a boolean constant (integers 0 and 1) for a truth function.
Result<void> fold(LoweringContext& context, const Node& node, BinaryFunction function) {
  Result<const Constant*> first = context.constant(node, 0);
  if (!first) return std::unexpected(first.error());
  Constant result = **first;
  const bool integer = result.is_integer();
  if (integer && !folds_integers(function)) return refuse(where(node) + "unsupported " + node.op_type() + " of integers");
  // Truth values fold on floats until the last pair; a boolean result is integers.
  bool truth_result = false;
  for (int index = 1; index < node.input_size(); ++index) {
    Result<const Constant*> next = context.constant(node, index);
    if (!next) return std::unexpected(next.error());
    const Constant& b = **next;
    if (b.is_integer() != integer) return refuse(where(node) + "operands of different element types");
    const std::optional<Shape> shape = broadcast_shape(result.shape, b.shape);
    if (!shape) return refuse(where(node) + "shapes do not broadcast");
    if (Result<std::uint64_t> count = folded_count(node, *shape, result.size() + b.size()); !count) {
      return std::unexpected(count.error());
    }
    const std::vector<std::uint64_t> from_a = source_positions(result.shape, *shape);
    const std::vector<std::uint64_t> from_b = source_positions(b.shape, *shape);
    truth_result = vok_compiler::binary_gives_truth(function);
    if (integer) {
      const std::vector<std::int64_t>& x = result.integers();
      const std::vector<std::int64_t>& y = b.integers();
      std::vector<std::int64_t> combined;
      combined.reserve(from_a.size());
      for (std::size_t i = 0; i < from_a.size(); ++i) combined.push_back(integer_value(function, x[from_a[i]], y[from_b[i]]));
      result = Constant{*shape, std::move(combined)};
    } else {
      const std::vector<float>& x = result.floats();
      const std::vector<float>& y = b.floats();
      std::vector<float> combined;
      combined.reserve(from_a.size());
      for (std::size_t i = 0; i < from_a.size(); ++i) {
        combined.push_back(vok_compiler::binary_value(function, x[from_a[i]], y[from_b[i]]));
      }
      result = Constant{*shape, std::move(combined)};
    }
  }
  if (truth_result && !result.is_integer()) {
    std::vector<std::int64_t> truths;
    truths.reserve(result.floats().size());
    for (const float value : result.floats()) truths.push_back(value != 0.0F ? 1 : 0);
    result = Constant{result.shape, std::move(truths)};
  }
  const Shape shape = result.shape;
  return context.set(node, Value{shape, std::move(result)});
}

// The graph tensor of operand `index`: a computed value in its model shape (a scalar as
// [1]), a constant as a weight of that shape.
Result<TensorId> operand(LoweringContext& context, const Node& node, int index, BinaryFunction function) {
  Result<const Value*> value = context.value(node, index);
  if (!value) return std::unexpected(value.error());
  const Shape shape = (*value)->shape.empty() ? Shape{1} : (*value)->shape;
  const std::string& name = node.input(index);
  if (!std::holds_alternative<Constant>((*value)->form)) return context.shaped(name, shape, node);
  Result<const Constant*> constant = context.constant(node, index);
  if (!constant) return std::unexpected(constant.error());
  std::vector<float> floats;
  if ((*constant)->is_integer()) {
    if (!integers_as_floats(function, index)) return refuse(where(node) + "non-float tensor " + name);
    floats.reserve((*constant)->integers().size());
    for (const std::int64_t value_at : (*constant)->integers()) floats.push_back(static_cast<float>(value_at));
  } else {
    floats = (*constant)->floats();
  }
  return context.constant_weight(node.name() + ".operand" + std::to_string(index), shape, std::move(floats));
}

}  // namespace

Result<void> lower_binary_as(LoweringContext& context, const Node& node, BinaryFunction function) {
  if (node.input_size() == 0) return refuse(where(node) + node.op_type() + " needs an operand");
  bool all_constant = true;
  std::optional<Shape> shape = Shape{};
  for (int index = 0; index < node.input_size(); ++index) {
    Result<const Value*> value = context.value(node, index);
    if (!value) return std::unexpected(value.error());
    all_constant = all_constant && std::holds_alternative<Constant>((*value)->form);
    if (shape) shape = broadcast_shape(*shape, (*value)->shape);
  }
  if (!shape) return refuse(where(node) + "shapes do not broadcast");
  // Equal of constants keeps its own folding (lowerings/equal.cpp).
  if (all_constant && function == BinaryFunction::Equal) return lower_equal(context, node);
  if (all_constant) return fold(context, node, function);
  if (node.input_size() == 1) {
    Result<const Value*> only = context.value(node, 0);
    if (!only) return std::unexpected(only.error());
    return context.set(node, **only);
  }
  Result<TensorId> result = operand(context, node, 0, function);
  if (!result) return std::unexpected(result.error());
  for (int index = 1; index < node.input_size(); ++index) {
    Result<TensorId> next = operand(context, node, index, function);
    if (!next) return std::unexpected(next.error());
    result = context.graph().binary(context.fresh(node.name()), function, *result, *next);
    if (!result) return refuse(where(node) + result.error().message);
  }
  return context.set(node, Value{*shape, Block{*result}});
}

Result<void> lower_binary(LoweringContext& context, const Node& node) {
  const auto entry = std::find_if(kBinaryOperators.begin(), kBinaryOperators.end(),
                                  [&](const BinaryOperator& b) { return b.op == node.op_type(); });
  if (entry == kBinaryOperators.end()) return refuse(where(node) + "unsupported operator " + node.op_type());
  const bool variadic = entry->function == BinaryFunction::Max || entry->function == BinaryFunction::Min;
  if (!variadic && node.input_size() != 2) {
    return refuse(where(node) + node.op_type() + " takes 2 inputs, got " + std::to_string(node.input_size()));
  }
  if (entry->function == BinaryFunction::Mod) {
    // fmod 0 is the integer remainder with the divisor's sign; on floats the operator
    // requires fmod 1, which is std::fmod.
    if (Attributes(node).integer("fmod", 0) != 1) {
      return refuse(where(node) + "Mod with fmod 0 (the remainder with the divisor's sign) is not supported");
    }
  }
  return lower_binary_as(context, node, entry->function);
}

}  // namespace vok_onnx::detail
