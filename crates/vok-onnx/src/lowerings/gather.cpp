#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/indices.hpp"

namespace vok_onnx::detail {

namespace {

// The model shape of a gather: the data's dimensions before `axis`, the indices' shape in
// the axis' place, then the data's dimensions after it.
Shape gathered_shape(const Shape& data, const Shape& indices, std::size_t axis) {
  Shape shape(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(axis));
  shape.insert(shape.end(), indices.begin(), indices.end());
  shape.insert(shape.end(), data.begin() + static_cast<std::ptrdiff_t>(axis) + 1, data.end());
  return shape;
}

}  // namespace

// Gather of `data` by indices that are a graph tensor (a computed tensor, an integer model
// input) or a constant of more positions than slices are made for: one graph gather of
// the data in its model shape. Constant data becomes a weight, constant indices one too
// (whole numbers, exact in floats up to 2^24). A scalar index is held as [1]; the result
// is held in the graph shape the indices' held shape gives, with the model's elements.
Result<void> lower_gather_tensor(LoweringContext& context, const Node& node) {
  Result<GatherOperands> operands = gather_operands(context, node);
  if (!operands) return std::unexpected(operands.error());
  const auto& [data_shape, table, indices, index_shape, axis] = *operands;
  const Shape held = index_shape.empty() ? Shape{1} : index_shape;
  Result<TensorId> index_tensor = std::unexpected(CompileError::graph(""));
  if (const auto* constant = std::get_if<Constant>(&indices->form)) {
    index_tensor = index_weight(context, node, *constant, held);
  } else {
    // The indices as they are held (an integer model input as the matrix of its rows):
    // any shape of the same elements in the same order gives the same result elements.
    index_tensor = context.tensor_of(node.input(1), "node " + node.name());
  }
  if (!index_tensor) return std::unexpected(index_tensor.error());
  Result<TensorId> out = context.graph().gather(context.fresh(node.name()), table, *index_tensor, axis);
  if (!out) return refuse(where(node) + out.error().message);
  const Shape shape = gathered_shape(data_shape, index_shape, axis);
  return context.set(node, Value{shape, Block{*out}});
}

// Gather of a computed tensor by constant indices (the class token's row): one slice of
// one position per index, joined along the axis when there are several. The indices'
// shape takes the axis' place in the model shape; the graph keeps the axis, which holds
// the same elements in the same order.
Result<void> lower_gather_computed(LoweringContext& context, const Node& node) {
  Result<const Value*> data = context.value(node, 0);
  if (!data) return std::unexpected(data.error());
  const Shape data_shape = (*data)->shape;
  Result<const Constant*> indices = context.constant(node, 1);
  if (!indices) return std::unexpected(indices.error());
  if (!(*indices)->is_integer()) return refuse(where(node) + "input " + node.input(1) + " must hold integers");
  const std::vector<std::int64_t> picks = (*indices)->integers();
  const Shape index_shape = (*indices)->shape;
  const std::optional<std::size_t> found_axis = axis_of(Attributes(node).integer("axis", 0), data_shape.size());
  if (!found_axis) return refuse(where(node) + "axis out of range");
  const std::size_t axis = *found_axis;
  const auto length = static_cast<std::int64_t>(data_shape[axis]);
  if (picks.empty()) return refuse(where(node) + "no indices");
  if (picks.size() > 4096) return lower_gather_tensor(context, node);
  Result<TensorId> tensor = context.shaped(node.input(0), data_shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  std::vector<TensorId> rows;
  for (std::int64_t index : picks) {
    if (index < 0) index += length;
    if (index < 0 || index >= length) return refuse(where(node) + "index out of range");
    const auto start = static_cast<std::uint64_t>(index);
    Result<TensorId> row = context.graph().slice(context.fresh(node.name() + (picks.size() == 1 ? "" : ".row")), *tensor,
                                                 axis, start, start + 1);
    if (!row) return refuse(where(node) + row.error().message);
    rows.push_back(*row);
  }
  TensorId out = rows[0];
  if (rows.size() > 1) {
    Result<TensorId> joined = context.graph().concat(context.fresh(node.name()), rows, axis);
    if (!joined) return refuse(where(node) + joined.error().message);
    out = *joined;
  }
  const Shape shape = gathered_shape(data_shape, index_shape, axis);
  return context.set(node, Value{shape, Block{out}});
}

// Gather on constants, folded; of a computed tensor by constant indices, or of a constant
// float table [V, d] along axis 0 by integer model ids, as below; any other computed
// operand, as one graph gather.
Result<void> lower_gather(LoweringContext& context, const Node& node) {
  Result<bool> data_computed = computed(context, node, 0);
  if (!data_computed) return std::unexpected(data_computed.error());
  Result<bool> ids_computed = computed(context, node, 1);
  if (!ids_computed) return std::unexpected(ids_computed.error());
  if (*data_computed) return *ids_computed ? lower_gather_tensor(context, node) : lower_gather_computed(context, node);
  if (*ids_computed) {
    Result<const Value*> table = context.value(node, 0, LoweringContext::Floats::AsHeld);
    if (!table) return std::unexpected(table.error());
    const auto* rows = std::get_if<Constant>(&(*table)->form);
    Result<TensorId> ids = context.tensor_of(node.input(1), "node " + node.name());
    if (!ids) return std::unexpected(ids.error());
    // A float model input is no index (ONNX's indices are integers); a float tensor an
    // operation computes holds whole numbers that evaluate checks.
    const vok_compiler::Tensor& held = context.graph().tensors[ids->value];
    if (!held.producer && vok_compiler::is_float(held.dtype)) {
      return refuse(where(node) + "unsupported Gather by computed float indices (only integer model inputs are ids)");
    }
    const bool table_rows = rows != nullptr && !rows->is_integer() && rows->shape.size() == 2 &&
                            axis_of(Attributes(node).integer("axis", 0), 2) == std::optional<std::size_t>(0) &&
                            context.graph().tensors[ids->value].dtype == vok_compiler::DType::I32;
    return table_rows ? lower_gather_rows(context, node) : lower_gather_tensor(context, node);
  }
  Result<const Constant*> data = context.constant(node, 0);
  if (!data) return std::unexpected(data.error());
  Result<const Constant*> index_constant = context.constant(node, 1);
  if (!index_constant) return std::unexpected(index_constant.error());
  Result<std::vector<std::int64_t>> indices = constant_integers(context, node, 1);
  if (!indices) return std::unexpected(indices.error());
  const Constant& source = **data;
  const std::optional<std::size_t> axis = axis_of(Attributes(node).integer("axis", 0), source.shape.size());
  if (!axis) return refuse(where(node) + "axis out of range");
  const Shape index_shape = (*index_constant)->shape;
  const std::uint64_t length = source.shape[*axis];
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < *axis; ++i) outer *= source.shape[i];
  for (std::size_t i = *axis + 1; i < source.shape.size(); ++i) inner *= source.shape[i];
  const Shape shape = gathered_shape(source.shape, index_shape, *axis);
  // The result may be far larger than the source (an index repeated): its size is checked
  // first.
  const Result<std::uint64_t> count = folded_count(node, shape, source.size() + indices->size());
  if (!count) return std::unexpected(count.error());
  std::vector<std::uint64_t> positions;
  positions.reserve(*count);
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::int64_t index : *indices) {
      if (index < 0) index += static_cast<std::int64_t>(length);
      if (index < 0 || static_cast<std::uint64_t>(index) >= length) return refuse(where(node) + "index out of range");
      for (std::uint64_t i = 0; i < inner; ++i) {
        positions.push_back((o * length + static_cast<std::uint64_t>(index)) * inner + i);
      }
    }
  }
  return context.set(node, Value{shape, gather_elements(source, shape, positions)});
}

}  // namespace vok_onnx::detail
