// The reductions ReduceSum, ReduceMean, ReduceMax, ReduceMin, ReduceProd, ReduceL1,
// ReduceL2, ReduceLogSum, ReduceLogSumExp and ReduceSumSquare: the graph's reduce over
// the node's axes, folded on a constant with the kernel the graph runs.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::ReduceFunction;

// Lowers a whole family of reductions through one path: the operator's name picks a function from
// a table, the axes are read from wherever the opset puts them, and the result shape is computed
// here. A constant input is then folded at once, while a computed one becomes a graph operation.
// Both branches use the same table entry, axes and keep_dims, so they must agree with the shape
// worked out before them.
struct ReduceOperator {
  std::string_view op;
  ReduceFunction function;
};

constexpr std::array<ReduceOperator, 10> kReduceOperators = {{
    {"ReduceSum", ReduceFunction::Sum},
    {"ReduceMean", ReduceFunction::Mean},
    {"ReduceMax", ReduceFunction::Max},
    {"ReduceMin", ReduceFunction::Min},
    {"ReduceProd", ReduceFunction::Prod},
    {"ReduceL1", ReduceFunction::L1},
    {"ReduceL2", ReduceFunction::L2},
    {"ReduceLogSum", ReduceFunction::LogSum},
    {"ReduceLogSumExp", ReduceFunction::LogSumExp},
    {"ReduceSumSquare", ReduceFunction::SumSquare},
}};

// The node's axes as written: the attribute before the opset that moved them to an
// optional second input (13 for ReduceSum, 18 for the others); nothing when absent.
Result<std::vector<std::int64_t>> written_axes(LoweringContext& context, const Node& node) {
  // At opset 13, for example, ReduceSum already takes its axes from input 1 while ReduceMean still
  // reads the attribute.
  const bool as_input = context.opset() >= (node.op_type() == "ReduceSum" ? 13 : 18);
  if (!as_input) return Attributes(node).integers("axes").value_or(std::vector<std::int64_t>{});
  // An optional input can be left out or given an empty name; both yield the same empty list as a
  // missing attribute, so the caller handles one case. Axes that are present must be constant,
  // because the result shape depends on their values.
  if (node.input_size() < 2 || node.input(1).empty()) return std::vector<std::int64_t>{};
  Result<const Constant*> axes = context.constant(node, 1);
  if (!axes) return std::unexpected(axes.error());
  if (!(*axes)->is_integer()) return refuse(where(node) + "axes must be integers");
  return (*axes)->integers();
}

}  // namespace

// An empty axes list means every axis from the shape loop onward, and it is handed on empty to the
// kernel or the graph. The no-op case therefore has to return before that, passing the input value
// through unchanged, whatever its element type.
Result<void> lower_reduce(LoweringContext& context, const Node& node) {
  const auto entry = std::find_if(kReduceOperators.begin(), kReduceOperators.end(),
                                  [&](const ReduceOperator& r) { return r.op == node.op_type(); });
  if (entry == kReduceOperators.end()) return refuse(where(node) + "unsupported operator " + node.op_type());
  if (node.input_size() == 0) return refuse(where(node) + node.op_type() + " needs an input");
  Result<std::vector<std::int64_t>> written = written_axes(context, node);
  if (!written) return std::unexpected(written.error());
  const Attributes attributes(node);
  const bool keep_dims = attributes.integer("keepdims", 1) != 0;
  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  // Empty axes reduce every axis, or none with noop_with_empty_axes.
  if (written->empty() && attributes.integer("noop_with_empty_axes", 0) != 0) return context.set(node, **input);

  const Shape& shape = (*input)->shape;
  Shape axes;
  for (const std::int64_t axis : *written) {
    const std::optional<std::size_t> at = axis_of(axis, shape.size());
    if (!at) return refuse(where(node) + "axis " + std::to_string(axis) + " out of range for rank " + std::to_string(shape.size()));
    axes.push_back(*at);
  }
  // Both the duplicate check and the binary_search below rely on this order.
  std::sort(axes.begin(), axes.end());
  if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) return refuse(where(node) + "repeated axis");
  Shape result_shape;
  for (std::size_t axis = 0; axis < shape.size(); ++axis) {
    // For shape {2, 3, 4} and axes {1} the result is {2, 1, 4} with keep_dims and {2, 4} without;
    // with no axes and no keep_dims it is the empty shape of a scalar.
    const bool reduced = axes.empty() || std::binary_search(axes.begin(), axes.end(), axis);
    if (!reduced) result_shape.push_back(shape[axis]);
    else if (keep_dims) result_shape.push_back(1);
  }
  // A graph tensor has at least one dimension: a scalar is held as [1].
  const Shape graph_shape = shape.empty() ? Shape{1} : shape;

  if (std::holds_alternative<Constant>((*input)->form)) {
    Result<const Constant*> constant = context.constant(node, 0);
    if (!constant) return std::unexpected(constant.error());
    if ((*constant)->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(0));
    // The kernel is given graph_shape, but the value is recorded under result_shape, so a folded
    // scalar keeps its rank of 0 in the model's terms.
    std::vector<float> folded = vok_compiler::reduce(entry->function, (*constant)->floats(), graph_shape, axes, keep_dims);
    // An empty vector from the kernel is taken as a refusal, so no constant without elements is
    // recorded.
    if (folded.empty()) return refuse(where(node) + "unsupported reduction of an empty tensor");
    return context.set(node, Value{result_shape, Constant{result_shape, std::move(folded)}});
  }
  Result<TensorId> tensor = context.shaped(node.input(0), graph_shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  Result<TensorId> out = context.graph().reduce(context.fresh(node.name()), entry->function, *tensor, axes, keep_dims);
  if (!out) return refuse(where(node) + out.error().message);
  // The value carries the model's shape, which for a scalar has no dimensions although the graph
  // tensor behind it has at least one.
  return context.set(node, Value{result_shape, Block{*out}});
}

}  // namespace vok_onnx::detail
