#include <string>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// x * rsqrt(mean(x^2) + epsilon) over one axis, as RMSNorm is exported: Pow 2, ReduceMean
// keeping the axis, Add epsilon, Sqrt, then the reciprocal (Div of 1 by it, or Reciprocal)
// times x. Every inner value is read by the next node alone. The gain that follows stays
// an element-wise product.
void match_rms_norm(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar, int pow_index,
                    Patterns& found) {
  const Node& power = graph.node(pow_index);
  if (power.input_size() != 2 || power.output_size() != 1 || !exactly(scalar(input_of(power, 1)), 2.0)) return;
  const std::string x = input_of(power, 0);
  int mean_index = -1, shift_index = -1, root_index = -1, last_index = -1;
  const Node* mean = uses.only_reader(output_of(power, 0), "ReduceMean", &mean_index);
  if (mean == nullptr) return;
  const std::optional<std::int64_t> axis = kept_mean_axis(*mean);
  if (!axis) return;
  const Node* shift = uses.only_reader(output_of(*mean, 0), "Add", &shift_index);
  if (shift == nullptr || shift->output_size() != 1) return;
  const std::optional<float> epsilon = scalar(other_operand(*shift, output_of(*mean, 0)).value_or(""));
  if (!epsilon) return;
  const Node* root = uses.only_reader(output_of(*shift, 0), "Sqrt", &root_index);
  if (root == nullptr || root->input_size() != 1 || root->output_size() != 1) return;
  const std::string& root_value = output_of(*root, 0);

  std::set<int> inner = {pow_index, mean_index, shift_index, root_index};
  int reciprocal_index = -1;
  if (const Node* divide = uses.only_reader(root_value, "Div", &last_index)) {
    // 1 / root, then times x. (x / root directly is left alone: with x a difference from
    // the mean it is the tail of a decomposed layer normalisation, which starts later.)
    if (divide->input_size() != 2 || divide->output_size() != 1 || input_of(*divide, 1) != root_value ||
        !exactly(scalar(input_of(*divide, 0)), 1.0)) {
      return;
    }
    reciprocal_index = last_index;
  } else if (const Node* reciprocal = uses.only_reader(root_value, "Reciprocal", &last_index)) {
    if (reciprocal->input_size() != 1 || reciprocal->output_size() != 1) return;
    reciprocal_index = last_index;
  } else {
    return;
  }
  const std::string& factor = output_of(graph.node(reciprocal_index), 0);
  const Node* product = uses.only_reader(factor, "Mul", &last_index);
  if (product == nullptr || product->output_size() != 1 || other_operand(*product, factor) != x) return;
  inner.insert(reciprocal_index);
  found.inner.insert(inner.begin(), inner.end());
  found.ends[last_index] = Fused{Fused::Kind::RmsNorm, x, scoped(*product, "rms_norm"), *epsilon, *axis};
}

}  // namespace vok_onnx::detail
