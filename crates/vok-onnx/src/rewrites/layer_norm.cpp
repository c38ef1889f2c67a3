#include <cmath>
#include <vector>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// (x - mean(x)) / sqrt(mean((x - mean(x))^2) + epsilon) over the last axis, as the layer
// normalisation of opsets before 17 is exported: ReduceMean, Sub, Pow 2, ReduceMean, Add
// epsilon, Sqrt, Div. The gain and bias that follow stay element-wise operations.
void match_layer_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar,
                      int div_index, Patterns& found) {
  const Node& div = graph.node(div_index);
  if (div.input_size() != 2 || div.output_size() != 1) return;
  int sub_index = -1, mean_index = -1, root_index = -1, shift_index = -1, variance_index = -1,
      power_index = -1;
  const Node* sub = uses.made_by(input_of(div, 0), "Sub", &sub_index);
  const Node* root = uses.made_by(input_of(div, 1), "Sqrt", &root_index);
  if (sub == nullptr || root == nullptr || sub->input_size() != 2 || root->input_size() != 1) return;
  const std::string x = input_of(*sub, 0);
  const Node* mean = uses.made_by(input_of(*sub, 1), "ReduceMean", &mean_index);
  if (mean == nullptr || input_of(*mean, 0) != x) return;
  const Node* shift = uses.made_by(input_of(*root, 0), "Add", &shift_index);
  if (shift == nullptr || shift->input_size() != 2) return;
  const std::optional<float> epsilon = scalar(input_of(*shift, 1));
  const Node* variance = uses.made_by(input_of(*shift, 0), "ReduceMean", &variance_index);
  if (!epsilon || variance == nullptr) return;
  const Node* power = uses.made_by(input_of(*variance, 0), "Pow", &power_index);
  if (power == nullptr || power->input_size() != 2 || input_of(*power, 0) != output_of(*sub, 0) ||
      !exactly(scalar(input_of(*power, 1)), 2.0)) {
    return;
  }
  const std::optional<std::int64_t> axis = kept_mean_axis(*mean);
  if (!axis || kept_mean_axis(*variance) != axis) return;
  // The difference is read by the Pow and the Div only; the rest by one node each.
  if (uses.readers(output_of(*sub, 0)) != 2 || uses.readers(output_of(*mean, 0)) != 1 ||
      uses.readers(output_of(*power, 0)) != 1 || uses.readers(output_of(*variance, 0)) != 1 ||
      uses.readers(output_of(*shift, 0)) != 1 || uses.readers(output_of(*root, 0)) != 1) {
    return;
  }
  found.inner.insert({sub_index, mean_index, root_index, shift_index, variance_index, power_index});
  found.ends[div_index] = Fused{Fused::Kind::LayerNorm, x, scoped(div, "layer_norm"), *epsilon, *axis};
}

}  // namespace vok_onnx::detail
