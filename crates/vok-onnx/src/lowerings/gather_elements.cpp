#include <cstdint>
#include <string>
#include <vector>

#include "lowering.hpp"
#include "lowerings/broadcasting.hpp"
#include "lowerings/indices.hpp"

namespace vok_onnx::detail {

// GatherElements: one graph gather_elements of the data (computed, or a float constant
// as a weight) by the indices (computed, an integer model input, or a constant as a
// weight of whole numbers); the result has the indices' shape.
Result<void> lower_gather_elements(LoweringContext& context, const Node& node) {
  Result<GatherOperands> operands = gather_operands(context, node);
  if (!operands) return std::unexpected(operands.error());
  const auto& [data_shape, table, indices, index_shape, axis] = *operands;
  Result<TensorId> index_tensor = std::unexpected(CompileError::graph(""));
  if (const auto* constant = std::get_if<Constant>(&indices->form)) {
    index_tensor = index_weight(context, node, *constant, index_shape);
  } else {
    // An integer model input is held in its model shape already (and cannot be reshaped).
    index_tensor = context.tensor_of(node.input(1), "node " + node.name());
    if (index_tensor && context.graph().tensors[index_tensor->value].shape != index_shape) {
      if (!vok_compiler::is_float(context.graph().tensors[index_tensor->value].dtype)) {
        return refuse(where(node) + "unsupported GatherElements by integer indices of rank " +
                      std::to_string(index_shape.size()) + " (only rank 2)");
      }
      index_tensor = context.shaped(node.input(1), index_shape, node);
    }
  }
  if (!index_tensor) return std::unexpected(index_tensor.error());
  Result<TensorId> out = context.graph().gather_elements(context.fresh(node.name()), table, *index_tensor, axis);
  if (!out) return refuse(where(node) + out.error().message);
  return context.set(node, Value{index_shape, Block{*out}});
}

}  // namespace vok_onnx::detail
