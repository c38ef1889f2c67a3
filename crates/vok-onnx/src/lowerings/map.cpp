/*
 * Lowers a family of one-input element-wise operators through a single table that gives each its
 * function, the source of its two parameters and its listing entry. A node is found by operator
 * name, its alpha and beta are settled, and then its input decides the path: a float constant is
 * computed at once into a new constant, anything else becomes one map operation in the graph. Clip
 * departs from this, since its bounds may be attributes or inputs, and computed bounds leave for a
 * separate lowering. The listing of supported operators is derived from the same table, so the two
 * cannot drift apart.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include "lowering.hpp"
#include "lowerings/compose.hpp"

namespace vok_onnx::detail {

namespace {

using vok_compiler::MapFunction;

// An operator of the map family: its function, how its two parameters are read (an
// attribute name and its default; an empty name is a parameter the operator fixes) and
// its entry in the list of supported operators. A new function of the family that ONNX
// names is one line here: the importer's table takes every operator of this one.
struct MapOperator {
  // Compared whole and case-sensitively with the node's operator type; the first match wins, so a
  // name should appear once.
  std::string_view op;
  MapFunction function;
  // Names the attribute that fills the first parameter slot, whatever the operator calls it:
  // Shrink puts bias here and lambd in the second.
  std::string_view alpha_name;
  // Used when the attribute is absent, and passed on unchanged when the name above is empty.
  float alpha;
  std::string_view beta_name;
  float beta;
  // What `vokc ops` lists: the opsets whose definition the lowering follows, and a note.
  int first_opset;
  // Both opset limits go only into the listing; lower_map does not consult them when it picks an
  // entry.
  int last_opset;
  std::string_view note;
};

// Selu's defaults for alpha and gamma, used when the node does not carry the attributes.
constexpr float kSeluAlpha = 1.67326319217681884765625F;
constexpr float kSeluGamma = 1.05070102214813232421875F;

// The count is part of the type: a new line needs it raised, as one entry too many does not
// compile, while a count too high leaves blank entries that map_operators would list.
constexpr std::array<MapOperator, 32> kMapOperators = {{
    {"Abs", MapFunction::Abs, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Exp", MapFunction::Exp, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Log", MapFunction::Log, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Sqrt", MapFunction::Sqrt, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Reciprocal", MapFunction::Reciprocal, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Erf", MapFunction::Erf, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Floor", MapFunction::Floor, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Ceil", MapFunction::Ceil, "", 0, "", 0, 6, 22, "element-wise, folded on constants"},
    {"Round", MapFunction::Round, "", 0, "", 0, 11, 22, "element-wise, folded on constants; halves to even"},
    {"Sign", MapFunction::Sign, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Sin", MapFunction::Sin, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Cos", MapFunction::Cos, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Tan", MapFunction::Tan, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Asin", MapFunction::Asin, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Acos", MapFunction::Acos, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Atan", MapFunction::Atan, "", 0, "", 0, 7, 22, "element-wise, folded on constants"},
    {"Sinh", MapFunction::Sinh, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Cosh", MapFunction::Cosh, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Asinh", MapFunction::Asinh, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Acosh", MapFunction::Acosh, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Atanh", MapFunction::Atanh, "", 0, "", 0, 9, 22, "element-wise, folded on constants"},
    {"Softplus", MapFunction::Softplus, "", 0, "", 0, 1, 22, "element-wise, folded on constants"},
    {"Softsign", MapFunction::Softsign, "", 0, "", 0, 1, 22, "element-wise, folded on constants"},
    {"Elu", MapFunction::Elu, "alpha", 1.0F, "", 0, 6, 22, "element-wise, folded on constants; alpha"},
    {"Selu", MapFunction::Selu, "alpha", kSeluAlpha, "gamma", kSeluGamma, 6, 22,
     "element-wise, folded on constants; alpha, gamma"},
    {"Celu", MapFunction::Celu, "alpha", 1.0F, "", 0, 12, 22, "element-wise, folded on constants; alpha"},
    {"HardSigmoid", MapFunction::HardSigmoid, "alpha", 0.2F, "beta", 0.5F, 6, 22,
     "element-wise, folded on constants; alpha, beta"},
    {"HardSwish", MapFunction::HardSwish, "", 0, "", 0, 14, 22, "element-wise, folded on constants"},
    {"Mish", MapFunction::Mish, "", 0, "", 0, 18, 22, "element-wise, folded on constants"},
    {"ThresholdedRelu", MapFunction::ThresholdedRelu, "alpha", 1.0F, "", 0, 10, 22,
     "element-wise, folded on constants; alpha"},
    {"Shrink", MapFunction::Shrink, "bias", 0.0F, "lambd", 0.5F, 9, 22,
     "element-wise, folded on constants; bias, lambd"},
    {"Clip", MapFunction::Clip, "min", -std::numeric_limits<float>::infinity(), "max",
     std::numeric_limits<float>::infinity(), 6, 22,
     "element-wise, folded on constants; bounds as attributes before opset 11, inputs from it on (computed: max, then min)"},
}};

// Clip's bounds: attributes before opset 11, optional one-element inputs from it on (an
// absent bound is open).
Result<std::pair<float, float>> clip_bounds(LoweringContext& context, const Node& node, const MapOperator& entry) {
  const Attributes attributes(node);
  if (context.opset() < 11) {
    return std::pair{attributes.real(std::string(entry.alpha_name), entry.alpha),
                     attributes.real(std::string(entry.beta_name), entry.beta)};
  }
  // Starts from the open bounds, minus and plus infinity, so a skipped input leaves its side
  // unlimited. With inputs x, an empty name and 6, the result is minus infinity and 6.
  std::array<float, 2> bounds{entry.alpha, entry.beta};
  for (int index = 1; index <= 2; ++index) {
    if (node.input_size() <= index || node.input(index).empty()) continue;
    Result<const Constant*> bound = context.constant(node, index);
    if (!bound) return std::unexpected(bound.error());
    // Checks the element count and not the rank, so a scalar and a tensor of shape [1] are both
    // accepted.
    if ((*bound)->is_integer() || (*bound)->size() != 1) {
      return refuse(where(node) + "input " + node.input(index) + " must be one float");
    }
    // Input 0 is the data, hence the shift: input 1 is the lower bound in slot 0, input 2 the
    // upper in slot 1.
    bounds[static_cast<std::size_t>(index - 1)] = (*bound)->floats()[0];
  }
  return std::pair{bounds[0], bounds[1]};
}

}  // namespace

std::span<const SupportedOperator> map_operators() {
  // Built at compile time in table order. The static storage matters: the returned span points
  // into this array, which must outlive the call.
  static constexpr std::array<SupportedOperator, kMapOperators.size()> kListed = [] {
    std::array<SupportedOperator, kMapOperators.size()> listed{};
    for (std::size_t i = 0; i < kMapOperators.size(); ++i) {
      const MapOperator& entry = kMapOperators[i];
      listed[i] = {entry.op, entry.first_opset, entry.last_opset, entry.note};
    }
    return listed;
  }();
  return kListed;
}

// An element-wise function of the map family. Of a float constant it is folded at import
// with the same kernel the graph runs; of a computed tensor it is one `map`.
Result<void> lower_map(LoweringContext& context, const Node& node) {
  const auto entry = std::find_if(kMapOperators.begin(), kMapOperators.end(),
                                  [&](const MapOperator& m) { return m.op == node.op_type(); });
  if (entry == kMapOperators.end()) return refuse(where(node) + "unsupported operator " + node.op_type());
  float alpha = entry->alpha;
  float beta = entry->beta;
  // Must come before clip_bounds, which reads both bounds as constants. One computed bound is
  // enough to send the whole node to lower_clip_computed, even if the other is constant.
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
    // An empty name skips the lookup and keeps the table's value. A Shrink node with only lambd =
    // 1.5 thus gets alpha 0 and beta 1.5.
    if (!entry->alpha_name.empty()) alpha = attributes.real(std::string(entry->alpha_name), alpha);
    if (!entry->beta_name.empty()) beta = attributes.real(std::string(entry->beta_name), beta);
  }

  Result<const Value*> input = context.value(node, 0);
  if (!input) return std::unexpected(input.error());
  // The form of the input picks the path: a constant is folded here and adds no operation to the
  // graph.
  if (const auto* constant = std::get_if<Constant>(&(*input)->form)) {
    if (constant->is_integer()) return refuse(where(node) + "non-float tensor " + node.input(0));
    Result<const Constant*> decoded = context.constant(node, 0);
    if (!decoded) return std::unexpected(decoded.error());
    const std::vector<float>& values = (*decoded)->floats();
    std::vector<float> mapped;
    mapped.reserve(values.size());
    // Takes the same function, alpha and beta as the graph operation below, so folding a node does
    // not change its meaning.
    for (const float x : values) mapped.push_back(vok_compiler::map_value(entry->function, x, alpha, beta));
    const Shape shape = (*decoded)->shape;
    return context.set(node, Value{shape, Constant{shape, std::move(mapped)}});
  }
  const MapFunction function = entry->function;
  // The callback captures copies of the three settings, so it does not depend on this function's
  // locals; lower_unary supplies the graph, the name and the input tensor.
  return lower_unary(context, node, [function, alpha, beta](Graph& graph, const std::string& name, TensorId x) {
    return graph.map(name, x, function, alpha, beta);
  });
}

}  // namespace vok_onnx::detail
