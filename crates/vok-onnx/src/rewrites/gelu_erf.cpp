#include <cmath>
#include <vector>

#include "rewrites/rewrite.hpp"

namespace vok_onnx::detail {

// x * (1 + erf(x / sqrt 2)) * 0.5, as PyTorch exports nn.GELU(): Div by sqrt 2 (or Mul
// by its reciprocal), Erf, Add 1, Mul by x, Mul 0.5.
void match_gelu_erf(const ModelGraph& graph, const Uses& uses, const ScalarOf& scalar,
                    int erf_index, Patterns& found) {
  const Node& erf = graph.node(erf_index);
  if (erf.input_size() != 1 || erf.output_size() != 1) return;
  int scale_index = -1;
  const Node* scale = uses.made_by(input_of(erf, 0), "Div", &scale_index);
  if (scale != nullptr && !(scale->input_size() == 2 && exactly(scalar(input_of(*scale, 1)), std::sqrt(2.0)))) {
    return;
  }
  if (scale == nullptr) {
    // x * (1 / sqrt 2), the constant second as PyTorch writes it.
    scale = uses.made_by(input_of(erf, 0), "Mul", &scale_index);
    if (scale == nullptr || scale->input_size() != 2 || !exactly(scalar(input_of(*scale, 1)), std::sqrt(0.5))) {
      return;
    }
  }
  const std::string x = input_of(*scale, 0);
  if (uses.readers(output_of(*scale, 0)) != 1) return;
  const std::optional<GeluTail> tail = match_gelu_tail(uses, scalar, output_of(erf, 0), x);
  if (!tail) return;
  found.inner.insert({scale_index, erf_index, tail->add_index, tail->mul_index});
  found.ends[tail->half_index] = Fused{Fused::Kind::GeluErf, x, scoped(erf, "gelu")};
}

}  // namespace vok_onnx::detail
