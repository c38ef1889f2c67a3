#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <utility>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::MapFunction;

// An operator of the map family: its function and how its two parameters are read (an
// attribute name and its default; an empty name is a parameter the operator fixes).
struct MapOperator {
  std::string_view op;
  MapFunction function;
  std::string_view alpha_name;
  float alpha;
  std::string_view beta_name;
  float beta;
};

constexpr float kSeluAlpha = 1.67326319217681884765625F;
constexpr float kSeluGamma = 1.05070102214813232421875F;

constexpr std::array<MapOperator, 32> kMapOperators = {{
    {"Abs", MapFunction::Abs, "", 0, "", 0},
    {"Exp", MapFunction::Exp, "", 0, "", 0},
    {"Log", MapFunction::Log, "", 0, "", 0},
    {"Sqrt", MapFunction::Sqrt, "", 0, "", 0},
    {"Reciprocal", MapFunction::Reciprocal, "", 0, "", 0},
    {"Erf", MapFunction::Erf, "", 0, "", 0},
    {"Floor", MapFunction::Floor, "", 0, "", 0},
    {"Ceil", MapFunction::Ceil, "", 0, "", 0},
    {"Round", MapFunction::Round, "", 0, "", 0},
    {"Sign", MapFunction::Sign, "", 0, "", 0},
    {"Sin", MapFunction::Sin, "", 0, "", 0},
    {"Cos", MapFunction::Cos, "", 0, "", 0},
    {"Tan", MapFunction::Tan, "", 0, "", 0},
    {"Asin", MapFunction::Asin, "", 0, "", 0},
    {"Acos", MapFunction::Acos, "", 0, "", 0},
    {"Atan", MapFunction::Atan, "", 0, "", 0},
    {"Sinh", MapFunction::Sinh, "", 0, "", 0},
    {"Cosh", MapFunction::Cosh, "", 0, "", 0},
    {"Asinh", MapFunction::Asinh, "", 0, "", 0},
    {"Acosh", MapFunction::Acosh, "", 0, "", 0},
    {"Atanh", MapFunction::Atanh, "", 0, "", 0},
    {"Softplus", MapFunction::Softplus, "", 0, "", 0},
    {"Softsign", MapFunction::Softsign, "", 0, "", 0},
    {"Elu", MapFunction::Elu, "alpha", 1.0F, "", 0},
    {"Selu", MapFunction::Selu, "alpha", kSeluAlpha, "gamma", kSeluGamma},
    {"Celu", MapFunction::Celu, "alpha", 1.0F, "", 0},
    {"HardSigmoid", MapFunction::HardSigmoid, "alpha", 0.2F, "beta", 0.5F},
    {"HardSwish", MapFunction::HardSwish, "", 0, "", 0},
    {"Mish", MapFunction::Mish, "", 0, "", 0},
    {"ThresholdedRelu", MapFunction::ThresholdedRelu, "alpha", 1.0F, "", 0},
    {"Shrink", MapFunction::Shrink, "bias", 0.0F, "lambd", 0.5F},
    {"Clip", MapFunction::Clip, "min", -std::numeric_limits<float>::infinity(), "max",
     std::numeric_limits<float>::infinity()},
}};

// Clip's bounds: attributes before opset 11, optional one-element inputs from it on (an
// absent bound is open).
Result<std::pair<float, float>> clip_bounds(LoweringContext& context, const Node& node, const MapOperator& entry) {
  const Attributes attributes(node);
  if (context.opset() < 11) {
    return std::pair{attributes.real(std::string(entry.alpha_name), entry.alpha),
                     attributes.real(std::string(entry.beta_name), entry.beta)};
  }
  std::array<float, 2> bounds{entry.alpha, entry.beta};
  for (int index = 1; index <= 2; ++index) {
    if (node.input_size() <= index || node.input(index).empty()) continue;
    Result<const Constant*> bound = context.constant(node, index);
    if (!bound) return std::unexpected(bound.error());
    if ((*bound)->is_integer() || (*bound)->size() != 1) {
      return refuse(where(node) + "input " + node.input(index) + " must be one float");
    }
    bounds[static_cast<std::size_t>(index - 1)] = (*bound)->floats()[0];
  }
  return std::pair{bounds[0], bounds[1]};
}

}  // namespace

// An element-wise function of the map family. Of a float constant it is folded at import
// with the same kernel the graph runs; of a computed tensor it is one `map`.
Result<void> lower_map(LoweringContext& context, const Node& node) {
  const auto entry = std::find_if(kMapOperators.begin(), kMapOperators.end(),
                                  [&](const MapOperator& m) { return m.op == node.op_type(); });
  if (entry == kMapOperators.end()) return refuse(where(node) + "unsupported operator " + node.op_type());
  float alpha = entry->alpha;
  float beta = entry->beta;
  if (entry->function == MapFunction::Clip && context.opset() >= 11) {
    for (int index = 1; index <= 2 && index < node.input_size(); ++index) {
      if (node.input(index).empty()) continue;
      Result<bool> computed_input = is_computed(context, node, index);
      if (!computed_input) return std::unexpected(computed_input.error());
      if (*computed_input) return lower_clip_computed(context, node);
    }
  }
  if (entry->function == MapFunction::Clip) {
    Result<std::pair<float, float>> bounds = clip_bounds(context, node, *entry);
    if (!bounds) return std::unexpected(bounds.error());
    std::tie(alpha, beta) = *bounds;
  } else {
    const Attributes attributes(node);
    if (!entry->alpha_name.empty()) alpha = attributes.real(std::string(entry->alpha_name), alpha);
    if (!entry->beta_name.empty()) beta = attributes.real(std::string(entry->beta_name), beta);
  }

  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  if (const auto* constant = std::get_if<Constant>(&(*input)->form)) {
    if (constant->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(0));
    Result<const Constant*> decoded = context.constant(node, 0);
    if (!decoded) return std::unexpected(decoded.error());
    const std::vector<float>& values = (*decoded)->floats();
    std::vector<float> mapped;
    mapped.reserve(values.size());
    for (const float x : values) mapped.push_back(vok_compiler::map_value(entry->function, x, alpha, beta));
    const Shape shape = (*decoded)->shape;
    return context.set(node, Value{shape, Constant{shape, std::move(mapped)}});
  }
  const MapFunction function = entry->function;
  return lower_unary(context, node, [function, alpha, beta](Graph& graph, const std::string& name, TensorId x) {
    return graph.map(name, x, function, alpha, beta);
  });
}

}  // namespace vok_onnx::detail
