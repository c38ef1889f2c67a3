#include <string>
#include <vector>

#include "lowering.hpp"

namespace vok_onnx::detail {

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
  if (!(*indices)->integer) return refuse(where(node) + "input " + node.input(1) + " must hold integers");
  const std::vector<std::int64_t> picks = (*indices)->ints;
  const Shape index_shape = (*indices)->shape;
  const auto rank = static_cast<std::int64_t>(data_shape.size());
  std::int64_t axis = Attributes(node).integer("axis", 0);
  if (axis < -rank || axis >= rank) return refuse(where(node) + "axis out of range");
  if (axis < 0) axis += rank;
  const auto length = static_cast<std::int64_t>(data_shape[static_cast<std::size_t>(axis)]);
  if (picks.empty()) return refuse(where(node) + "no indices");
  if (picks.size() > 4096) return refuse(where(node) + "too many indices of a computed tensor");
  Result<TensorId> tensor = context.shaped(node.input(0), data_shape, node);
  if (!tensor) return std::unexpected(tensor.error());
  std::vector<TensorId> rows;
  for (std::int64_t index : picks) {
    if (index < 0) index += length;
    if (index < 0 || index >= length) return refuse(where(node) + "index out of range");
    const auto start = static_cast<std::uint64_t>(index);
    Result<TensorId> row = context.graph().slice(context.fresh(node.name() + (picks.size() == 1 ? "" : ".row")), *tensor,
                                                 static_cast<std::uint64_t>(axis), start, start + 1);
    if (!row) return refuse(where(node) + row.error().message);
    rows.push_back(*row);
  }
  TensorId out = rows[0];
  if (rows.size() > 1) {
    Result<TensorId> joined = context.graph().concat(context.fresh(node.name()), rows, static_cast<std::uint64_t>(axis));
    if (!joined) return refuse(where(node) + joined.error().message);
    out = *joined;
  }
  Shape shape(data_shape.begin(), data_shape.begin() + axis);
  shape.insert(shape.end(), index_shape.begin(), index_shape.end());
  shape.insert(shape.end(), data_shape.begin() + axis + 1, data_shape.end());
  return context.set(node, Value{shape, Block{out}});
}

}  // namespace vok_onnx::detail
