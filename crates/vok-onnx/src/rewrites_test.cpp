// Each rewrite on its own: its pattern is found, and each near miss (a constant one ulp
// or one unit off, an extra reader, another operand, another axis, another domain) is
// left alone for the node-by-node mapping to take or refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include <algorithm>
#include <bit>
#include <limits>

#include "patterns.hpp"
#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {
namespace {

// The patterns found in a copy of `graph`, read as the importer reads a file's graph.
Patterns patterns_of(const onnx::GraphProto& graph, const ScalarOf& scalar,
                     const std::set<std::string, std::less<>>& disabled = {}) {
  onnx::GraphProto copy = graph;
  return find_patterns(ModelGraph::take(copy), scalar, disabled);
}

struct Model {
  onnx::GraphProto graph;
  std::map<std::string, float> scalars;

  onnx::NodeProto& node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output) {
    onnx::NodeProto* made = graph.add_node();
    made->set_op_type(op);
    made->set_name("/" + output);
    for (const std::string& input : inputs) made->add_input(input);
    made->add_output(output);
    return *made;
  }
  onnx::NodeProto* find(const std::string& output) {
    for (onnx::NodeProto& n : *graph.mutable_node()) {
      if (n.output(0) == output) return &n;
    }
    return nullptr;
  }
  Patterns patterns() const {
    return patterns_of(graph, [this](const std::string& name) -> std::optional<float> {
      const auto found = scalars.find(name);
      return found == scalars.end() ? std::nullopt : std::optional<float>(found->second);
    });
  }
};

Model gelu_erf() {
  Model m;
  m.scalars = {{"root2", static_cast<float>(std::sqrt(2.0))}, {"one", 1.0F}, {"half", 0.5F}};
  m.node("Div", {"x", "root2"}, "d");
  m.node("Erf", {"d"}, "e");
  m.node("Add", {"e", "one"}, "a");
  m.node("Mul", {"x", "a"}, "m");
  m.node("Mul", {"m", "half"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

Model gelu_tanh() {
  Model m;
  m.scalars = {{"c", 0.044715F}, {"k", static_cast<float>(std::sqrt(2.0 / M_PI))}, {"one", 1.0F}, {"half", 0.5F},
               {"three", 3.0F}};
  m.node("Pow", {"x", "three"}, "cube");
  m.node("Mul", {"cube", "c"}, "sc");
  m.node("Add", {"x", "sc"}, "s");
  m.node("Mul", {"s", "k"}, "t0");
  m.node("Tanh", {"t0"}, "t");
  m.node("Add", {"t", "one"}, "a");
  m.node("Mul", {"x", "a"}, "m");
  m.node("Mul", {"m", "half"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

Model silu() {
  Model m;
  m.node("Sigmoid", {"x"}, "s");
  m.node("Mul", {"s", "x"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

void set_axes(onnx::NodeProto& node, std::int64_t axis) {
  onnx::AttributeProto* axes = node.add_attribute();
  axes->set_name("axes");
  axes->set_type(onnx::AttributeProto::INTS);
  axes->add_ints(axis);
}

Model layer_norm() {
  Model m;
  m.scalars = {{"two", 2.0F}, {"eps", 1e-5F}};
  set_axes(m.node("ReduceMean", {"x"}, "mean"), -1);
  m.node("Sub", {"x", "mean"}, "d");
  m.node("Pow", {"d", "two"}, "p");
  set_axes(m.node("ReduceMean", {"p"}, "var"), -1);
  m.node("Add", {"var", "eps"}, "v");
  m.node("Sqrt", {"v"}, "r");
  m.node("Div", {"d", "r"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

Model conv_batch_norm() {
  Model m;
  m.node("Conv", {"x", "w", "b"}, "c");
  m.node("BatchNormalization", {"c", "gain", "shift", "mean", "variance"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

struct NearMiss {
  const char* label;
  std::function<void(Model&)> change;
};

float ulp_up(float value) { return std::nextafter(value, INFINITY); }

// The rewrite matches `base` once, ending at "y" and starting from "x" (with every
// domain spelled "ai.onnx" too), and no near miss matches.
void check_rewrite(const std::function<Model()>& base, Fused::Kind kind, const std::vector<NearMiss>& misses) {
  for (const bool spelled : {false, true}) {
    Model model = base();
    if (spelled) {
      for (onnx::NodeProto& n : *model.graph.mutable_node()) n.set_domain("ai.onnx");
    }
    const Patterns found = model.patterns();
    ASSERT_EQ(found.ends.size(), 1U);
    const int last = model.graph.node_size() - 1;
    ASSERT_TRUE(found.ends.contains(last));
    EXPECT_EQ(found.ends.at(last).kind, kind);
    EXPECT_EQ(found.ends.at(last).input, "x");
    EXPECT_EQ(found.inner.size(), static_cast<std::size_t>(last));
  }
  for (const NearMiss& miss : misses) {
    SCOPED_TRACE(miss.label);
    Model model = base();
    miss.change(model);
    const Patterns found = model.patterns();
    EXPECT_TRUE(found.ends.empty());
    EXPECT_TRUE(found.inner.empty());
  }
}

TEST(Rewrites, GeluErf) {
  check_rewrite(gelu_erf, Fused::Kind::GeluErf,
                {
                    {"sqrt 2 one ulp off", [](Model& m) { m.scalars["root2"] = ulp_up(m.scalars["root2"]); }},
                    {"add 2 instead of 1", [](Model& m) { m.scalars["one"] = 2.0F; }},
                    {"half one ulp off", [](Model& m) { m.scalars["half"] = ulp_up(0.5F); }},
                    {"scaled value read elsewhere", [](Model& m) { m.node("Identity", {"d"}, "other"); }},
                    {"erf read elsewhere", [](Model& m) { m.graph.add_output()->set_name("e"); }},
                    {"product with another value", [](Model& m) { m.find("m")->set_input(0, "z"); }},
                    {"erf of another domain", [](Model& m) { m.find("e")->set_domain("com.example"); }},
                    {"divisor not a scalar", [](Model& m) { m.scalars.erase("root2"); }},
                    {"constant first in the division", [](Model& m) {
                       m.find("d")->set_input(0, "root2");
                       m.find("d")->set_input(1, "x");
                     }},
                });
}

TEST(Rewrites, GeluTanh) {
  check_rewrite(gelu_tanh, Fused::Kind::Gelu,
                {
                    {"0.044715 one ulp off", [](Model& m) { m.scalars["c"] = ulp_up(0.044715F); }},
                    {"sqrt(2/pi) one ulp off", [](Model& m) { m.scalars["k"] = ulp_up(m.scalars["k"]); }},
                    {"square instead of cube", [](Model& m) { m.scalars["three"] = 2.0F; }},
                    {"cube of another value", [](Model& m) { m.find("cube")->set_input(0, "z"); }},
                    {"sum read elsewhere", [](Model& m) { m.node("Identity", {"s"}, "other"); }},
                    {"tanh of another domain", [](Model& m) { m.find("t")->set_domain("com.example"); }},
                    {"add 0 instead of 1", [](Model& m) { m.scalars["one"] = 0.0F; }},
                });
}

TEST(Rewrites, Silu) {
  check_rewrite(silu, Fused::Kind::Silu,
                {
                    {"product with another value", [](Model& m) { m.find("y")->set_input(1, "z"); }},
                    {"sigmoid read elsewhere", [](Model& m) { m.graph.add_output()->set_name("s"); }},
                    {"sum instead of product", [](Model& m) { m.find("y")->set_op_type("Add"); }},
                    {"sigmoid of another domain", [](Model& m) { m.find("s")->set_domain("com.example"); }},
                    {"square of the sigmoid", [](Model& m) { m.find("y")->set_input(1, "s"); }},
                });
}

TEST(Rewrites, DecomposedLayerNorm) {
  check_rewrite(layer_norm, Fused::Kind::LayerNorm,
                {
                    {"variance over another axis", [](Model& m) {
                       m.find("var")->mutable_attribute(0)->set_ints(0, 0);
                     }},
                    {"cube instead of square", [](Model& m) { m.scalars["two"] = 3.0F; }},
                    {"mean not kept", [](Model& m) {
                       onnx::AttributeProto* keep = m.find("mean")->add_attribute();
                       keep->set_name("keepdims");
                       keep->set_i(0);
                     }},
                    {"mean read elsewhere", [](Model& m) { m.graph.add_output()->set_name("mean"); }},
                    {"difference of another value", [](Model& m) { m.find("d")->set_input(0, "z"); }},
                    {"sqrt of another domain", [](Model& m) { m.find("r")->set_domain("com.example"); }},
                    {"epsilon not a constant", [](Model& m) { m.scalars.erase("eps"); }},
                });
  // The epsilon is the model's.
  EXPECT_EQ(layer_norm().patterns().ends.begin()->second.epsilon, 1e-5F);
}

// A BatchNormalization folds into the convolution it reads, only in inference form and
// only when nothing else reads the convolution or the normalisation's statistics.
TEST(Rewrites, ConvBatchNorm) {
  check_rewrite(conv_batch_norm, Fused::Kind::ConvBatchNorm,
                {
                    {"convolution read elsewhere", [](Model& m) { m.graph.add_output()->set_name("c"); }},
                    {"convolution read by another node", [](Model& m) { m.node("Relu", {"c"}, "other"); }},
                    {"training mode", [](Model& m) {
                       onnx::AttributeProto* training = m.find("y")->add_attribute();
                       training->set_name("training_mode");
                       training->set_type(onnx::AttributeProto::INT);
                       training->set_i(1);
                     }},
                    {"running mean read", [](Model& m) {
                       m.find("y")->add_output("running_mean");
                       m.graph.add_output()->set_name("running_mean");
                     }},
                    {"after a product, not a convolution", [](Model& m) { m.find("c")->set_op_type("Gemm"); }},
                    {"convolution of another domain", [](Model& m) { m.find("c")->set_domain("com.example"); }},
                    {"normalisation of another domain", [](Model& m) { m.find("y")->set_domain("com.example"); }},
                    {"normalisation of another value", [](Model& m) { m.find("y")->set_input(0, "x"); }},
                    {"variance missing", [](Model& m) { m.find("y")->mutable_input()->RemoveLast(); }},
                });
  // The epsilon is the model's, 1e-5 when it gives none, and the Conv node is the one
  // folded.
  EXPECT_EQ(conv_batch_norm().patterns().ends.begin()->second.epsilon, 1e-5F);
  EXPECT_EQ(conv_batch_norm().patterns().parts.begin()->second, std::vector<int>{0});
}

// Applying a match replaces its nodes by one fused node that reads what the pattern read
// from outside (the value it starts from first) and writes what its last node wrote;
// the nodes around it stay, in order.
TEST(Rewrites, ApplyingAPatternLeavesOneFusedNodeInItsPlace) {
  Model m = gelu_erf();
  m.node("Relu", {"y"}, "z");
  onnx::GraphProto proto = m.graph;
  ModelGraph graph = ModelGraph::take(proto);
  const auto scalar = [&m](const std::string& name) -> std::optional<float> {
    const auto found = m.scalars.find(name);
    return found == m.scalars.end() ? std::nullopt : std::optional<float>(found->second);
  };
  ASSERT_EQ(rewrite_patterns(graph, scalar), 1U);
  ASSERT_EQ(graph.node_size(), 2);
  const Node& fused = graph.node(0);
  ASSERT_NE(fused.fused(), nullptr);
  EXPECT_EQ(fused.fused()->kind, Fused::Kind::GeluErf);
  EXPECT_EQ(fused.domain(), kFusedDomain);
  EXPECT_EQ(fused.name(), "/y");
  EXPECT_EQ(fused.input(), (std::vector<std::string>{"x", "root2", "one", "half"}));
  EXPECT_EQ(fused.output(), std::vector<std::string>{"y"});
  ASSERT_EQ(fused.parts().size(), 5U);
  EXPECT_EQ(fused.parts().front().op_type(), "Div");
  EXPECT_EQ(graph.node(1).op_type(), "Relu");
  EXPECT_EQ(graph.node(1).fused(), nullptr);
  // Nothing is left to rewrite: a second pass changes nothing.
  EXPECT_EQ(rewrite_patterns(graph, scalar), 0U);
  EXPECT_EQ(graph.node_size(), 2);
}

// Names are unique before anything reads them: unnamed nodes are named from their
// operator and position, a repeated name gets the position of the repeat.
TEST(Rewrites, ReadingAGraphNamesEveryNodeUniquely) {
  onnx::GraphProto proto;
  for (const char* name : {"", "a", "a", "", "Relu#0"}) {
    onnx::NodeProto* node = proto.add_node();
    node->set_op_type("Relu");
    node->set_name(name);
  }
  const ModelGraph graph = ModelGraph::take(proto);
  std::vector<std::string> names;
  for (const Node& node : graph.nodes()) names.push_back(node.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Relu#0", "a", "a#2", "Relu#3", "Relu#0#4"}));
  EXPECT_EQ(proto.node_size(), 0);
}

TEST(Rewrites, DriverRunsTheTableAndSkipsDisabledRewrites) {
  const std::vector<std::string_view> names = pattern_rewrite_names();
  const std::vector<std::pair<std::string, std::function<Model()>>> models = {
      {"gelu_erf", gelu_erf}, {"gelu_tanh", gelu_tanh}, {"layer_norm", layer_norm}, {"silu", silu},
      {"conv_batch_norm", conv_batch_norm}};
  for (const auto& [name, make] : models) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::find(names.begin(), names.end(), name), names.end());
    const Model model = make();
    const auto scalar = [&model](const std::string& value) -> std::optional<float> {
      const auto found = model.scalars.find(value);
      return found == model.scalars.end() ? std::nullopt : std::optional<float>(found->second);
    };
    // Disabled, the rewrite leaves its nodes to the node-by-node mapping.
    const Patterns off = patterns_of(model.graph, scalar, {name});
    EXPECT_TRUE(off.ends.empty());
    EXPECT_TRUE(off.inner.empty());
    // Disabling every other rewrite changes nothing.
    std::set<std::string, std::less<>> others;
    for (const std::string_view other : names) {
      if (other != name) others.emplace(other);
    }
    EXPECT_EQ(patterns_of(model.graph, scalar, others).ends.size(), 1U);
  }
}

// Two GELUs of the erf form in a row, the second reading the first's result: both match
// (the end of one pattern may be the start of the next), each once.
TEST(Rewrites, DriverMatchesEveryDisjointPatternOnce) {
  Model model = gelu_erf();
  model.node("Div", {"y", "root2"}, "d2");
  model.node("Erf", {"d2"}, "e2");
  model.node("Add", {"e2", "one"}, "a2");
  model.node("Mul", {"y", "a2"}, "m2");
  model.node("Mul", {"m2", "half"}, "y2");
  model.graph.mutable_output(0)->set_name("y2");
  const Patterns found = model.patterns();
  EXPECT_EQ(found.ends.size(), 2U);
  EXPECT_EQ(found.inner.size(), 8U);
  EXPECT_EQ(found.ends.at(9).input, "y");
}

// Division by a constant as a product with the reciprocal only where every x gives the
// same float either way.
TEST(Rewrites, DivByConstantOnlyWhereTheReciprocalIsExact) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> xs = {1.0F, -3.0F, 0.1F, 7e-39F, 1e-45F, 3.4e38F, -0.0F, inf, 123456.7F};
  const std::vector<std::pair<const char*, std::vector<float>>> exact = {
      {"powers of two", {2.0F, 0.5F, 8.0F, -4.0F, 1024.0F}},
      {"smallest normal and largest power", {std::ldexp(1.0F, -126), std::ldexp(1.0F, 127)}},
      {"zero, infinities, NaN", {0.0F, -0.0F, inf, -inf, nan}},
  };
  for (const auto& [label, divisors] : exact) {
    SCOPED_TRACE(label);
    const std::optional<std::vector<float>> reciprocals = exact_reciprocals(divisors);
    ASSERT_TRUE(reciprocals);
    for (std::size_t i = 0; i < divisors.size(); ++i) {
      for (const float x : xs) {
        const float quotient = x / divisors[i];
        const float product = x * (*reciprocals)[i];
        EXPECT_TRUE(std::bit_cast<std::uint32_t>(quotient) == std::bit_cast<std::uint32_t>(product) ||
                    (std::isnan(quotient) && std::isnan(product)))
            << x << " / " << divisors[i];
      }
    }
  }
  const std::vector<std::pair<const char*, std::vector<float>>> misses = {
      {"3", {3.0F}},
      {"2 one ulp up", {ulp_up(2.0F)}},
      {"0.5 one ulp down", {std::nextafter(0.5F, 0.0F)}},
      {"sqrt 8 as attention scales by", {static_cast<float>(std::sqrt(8.0))}},
      {"reciprocal overflows", {std::ldexp(1.0F, -149)}},
      {"one inexact element among exact ones", {2.0F, 4.0F, 10.0F}},
  };
  for (const auto& [label, divisors] : misses) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(exact_reciprocals(divisors));
  }
}

// A constant added to a pending product becomes its bias only when it is one value per
// column along the last axis.
TEST(Rewrites, BiasAbsorbedIntoAProduct) {
  const Constant per_column{{3}, std::vector<float>{1, 2, 3}};
  const Constant leading_units{{1, 1, 3}, std::vector<float>{1, 2, 3}};
  const Constant scalar{{}, std::vector<float>{5}};
  const Constant unit{{1, 1}, std::vector<float>{5}};
  EXPECT_EQ(bias_for_product(per_column, 3, false, {4, 3}), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(bias_for_product(leading_units, 3, false, {1, 4, 3}), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(bias_for_product(scalar, 3, false, {4, 3}), (std::vector<float>{5, 5, 5}));
  EXPECT_EQ(bias_for_product(unit, 3, false, {4, 3}), (std::vector<float>{5, 5, 5}));

  struct Miss {
    const char* label;
    Constant c;
    std::uint64_t columns;
    bool has_bias;
    Shape result;
  };
  const std::vector<Miss> misses = {
      {"broadcast the other way, one per row", {{4, 1}, std::vector<float>{1, 2, 3, 4}}, 4, false, {4, 4}},
      {"one value per column of another width", {{4}, std::vector<float>{1, 2, 3, 4}}, 3, false, {4, 3}},
      {"product already has a bias", per_column, 3, true, {4, 3}},
      {"values along another axis too", {{2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}}, 3, false, {2, 3}},
      {"result of another width", per_column, 3, false, {3, 4}},
      {"integer constant", {{3}, std::vector<std::int64_t>{1, 2, 3}}, 3, false, {4, 3}},
      {"per column with a trailing unit axis", {{3, 1}, std::vector<float>{1, 2, 3}}, 3, false, {3, 3}},
  };
  for (const Miss& miss : misses) {
    SCOPED_TRACE(miss.label);
    EXPECT_FALSE(bias_for_product(miss.c, miss.columns, miss.has_bias, miss.result));
  }
}

// A slice of a product along its last axis is a block of its columns (made as a slice of
// the one product's result); any other slice is not.
TEST(Rewrites, PackedProjectionSlice) {
  const Shape shape = {1, 8, 96};  // a packed projection of 3 x 32 columns over 8 rows
  const auto whole = [](std::uint64_t dimension) { return SliceRange{0, 1, dimension}; };
  const std::vector<SliceRange> key = {whole(1), whole(8), {32, 1, 32}};
  EXPECT_EQ(packed_projection_slice(shape, 96, key), (ColumnBlock{32, 32}));
  // A unit axis taken "backwards" is still the whole axis.
  const std::vector<SliceRange> unit_reversed = {{0, -1, 1}, whole(8), {64, 1, 32}};
  EXPECT_EQ(packed_projection_slice(shape, 96, unit_reversed), (ColumnBlock{64, 32}));

  struct Miss {
    const char* label;
    Shape shape;
    std::uint64_t columns;
    std::vector<SliceRange> ranges;
  };
  const std::vector<Miss> misses = {
      {"columns with step 2", shape, 96, {whole(1), whole(8), {0, 2, 48}}},
      {"columns reversed", shape, 96, {whole(1), whole(8), {95, -1, 96}}},
      {"rows reversed", shape, 96, {whole(1), {7, -1, 8}, {0, 1, 32}}},
      {"rows left out", shape, 96, {whole(1), {1, 1, 7}, {0, 1, 32}}},
      {"another width than the product's", shape, 64, {whole(1), whole(8), {0, 1, 32}}},
      {"past the last column", shape, 96, {whole(1), whole(8), {80, 1, 32}}},
      {"ranges of another rank", shape, 96, {whole(8), {0, 1, 32}}},
  };
  for (const Miss& miss : misses) {
    SCOPED_TRACE(miss.label);
    EXPECT_FALSE(packed_projection_slice(miss.shape, miss.columns, miss.ranges));
  }
}

// RMSNorm as torch exports it: Pow 2, ReduceMean over the last axis kept, Add epsilon,
// Sqrt, Div of 1 by the root, times x.
Model rms_norm() {
  Model m;
  m.scalars = {{"two", 2.0F}, {"eps", 1e-6F}, {"one", 1.0F}};
  m.node("Pow", {"x", "two"}, "p");
  set_axes(m.node("ReduceMean", {"p"}, "mean"), -1);
  m.node("Add", {"mean", "eps"}, "a");
  m.node("Sqrt", {"a"}, "r");
  m.node("Div", {"one", "r"}, "q");
  m.node("Mul", {"x", "q"}, "y");
  m.graph.add_output()->set_name("y");
  return m;
}

TEST(Rewrites, RmsNorm) {
  check_rewrite(rms_norm, Fused::Kind::RmsNorm,
                {
                    {"cube instead of square", [](Model& m) { m.scalars["two"] = 3.0F; }},
                    {"exponent one ulp off 2", [](Model& m) { m.scalars["two"] = ulp_up(2.0F); }},
                    {"mean over two axes", [](Model& m) { m.find("mean")->mutable_attribute(0)->add_ints(0); }},
                    {"mean not kept", [](Model& m) {
                       onnx::AttributeProto* keep = m.find("mean")->add_attribute();
                       keep->set_name("keepdims");
                       keep->set_i(0);
                     }},
                    {"epsilon not a constant", [](Model& m) { m.scalars.erase("eps"); }},
                    {"epsilon added after the root", [](Model& m) {
                       m.find("a")->set_op_type("Identity");
                       m.find("a")->mutable_input()->RemoveLast();
                       m.find("q")->set_input(1, "r2");
                       m.node("Add", {"r", "eps"}, "r2");
                     }},
                    {"2 over the root", [](Model& m) { m.scalars["one"] = 2.0F; }},
                    {"one one ulp off", [](Model& m) { m.scalars["one"] = ulp_up(1.0F); }},
                    {"root divided by 1", [](Model& m) {
                       m.find("q")->set_input(0, "r");
                       m.find("q")->set_input(1, "one");
                     }},
                    {"product with another value", [](Model& m) { m.find("y")->set_input(0, "z"); }},
                    {"square of another value", [](Model& m) { m.find("p")->set_input(0, "z"); }},
                    {"mean read elsewhere", [](Model& m) { m.graph.add_output()->set_name("mean"); }},
                    {"reciprocal read elsewhere", [](Model& m) { m.node("Identity", {"q"}, "other"); }},
                    {"sqrt of another domain", [](Model& m) { m.find("r")->set_domain("com.example"); }},
                    {"sum instead of product", [](Model& m) { m.find("y")->set_op_type("Add"); }},
                });
  const Patterns found = rms_norm().patterns();
  EXPECT_EQ(found.ends.begin()->second.epsilon, 1e-6F);
  EXPECT_EQ(found.ends.begin()->second.axis, -1);
}

// Reciprocal as the other spelling of the reciprocal.
TEST(Rewrites, RmsNormOtherSpellings) {
  check_rewrite(
      [] {
        Model m = rms_norm();
        onnx::NodeProto* q = m.find("q");
        q->set_op_type("Reciprocal");
        q->clear_input();
        q->add_input("r");
        return m;
      },
      Fused::Kind::RmsNorm, {{"reciprocal of another domain", [](Model& m) { m.find("q")->set_domain("x.y"); }}});
  // x divided by the root directly is left alone: with x a difference from the mean that
  // is the decomposed layer normalisation, whose own rewrite takes it.
  Model divided = rms_norm();
  divided.find("q")->set_input(0, "x");
  divided.graph.mutable_node()->RemoveLast();
  divided.graph.mutable_output(0)->set_name("q");
  EXPECT_TRUE(divided.patterns().ends.empty());
  const Patterns layer = layer_norm().patterns();
  ASSERT_EQ(layer.ends.size(), 1U);
  EXPECT_EQ(layer.ends.begin()->second.kind, Fused::Kind::LayerNorm);
  // Disabled by name, the pattern is left to the node-by-node mapping.
  const Model model = rms_norm();
  const Patterns off = patterns_of(
      model.graph,
      [&model](const std::string& value) -> std::optional<float> {
        const auto found = model.scalars.find(value);
        return found == model.scalars.end() ? std::nullopt : std::optional<float>(found->second);
      },
      {"rms_norm"});
  EXPECT_TRUE(off.ends.empty());
}

// A batch normalisation folded into the product before it: every column of the weight
// and the bias scaled by its channel's factor, the shift added to the bias.
TEST(Rewrites, BatchNormFoldsIntoAProduct) {
  const std::vector<float> scale = {2.0F, 1.0F}, bias = {1.0F, -1.0F}, mean = {0.5F, 0.0F}, variance = {3.0F, 0.0F};
  const std::optional<ChannelAffine> affine = batch_norm_affine(scale, bias, mean, variance, 1.0F);
  ASSERT_TRUE(affine);
  EXPECT_EQ(affine->factor, (std::vector<float>{1.0F, 1.0F}));  // 2 / sqrt(4), 1 / sqrt(1)
  EXPECT_EQ(affine->shift, (std::vector<float>{0.5F, -1.0F}));
  const ChannelAffine halves{{0.5F, -2.0F}, {1.0F, 3.0F}};
  // x [2, 3] times [3, 2] plus bias.
  const Linear product{TensorId{0}, 2, 3, 2, std::vector<float>{1, 2, 3, 4, 5, 6}, {4, 8}, "p", std::nullopt};
  const std::optional<Linear> folded = batch_norm_into_product(product, {2, 2}, halves);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->weight.decode(), (std::vector<float>{0.5F, -4.0F, 1.5F, -8.0F, 2.5F, -12.0F}));
  EXPECT_EQ(folded->bias, (std::vector<float>{3.0F, -13.0F}));
  Linear unbiased = product;
  unbiased.bias.clear();
  EXPECT_EQ(batch_norm_into_product(unbiased, {2, 2}, halves)->bias, halves.shift);
  // A convolution's weight [O, C, kh, kw] is scaled per row block of C * kh * kw.
  std::vector<float> conv(8, 1.0F);
  scale_channels(conv, 4, halves.factor);
  EXPECT_EQ(conv, (std::vector<float>{0.5F, 0.5F, 0.5F, 0.5F, -2.0F, -2.0F, -2.0F, -2.0F}));

  struct Miss {
    const char* label;
    Shape shape;
    ChannelAffine affine;
  };
  const std::vector<Miss> misses = {
      {"channels not the columns: [N, C, L]", {2, 2, 1}, halves},
      {"another channel count", {2, 3}, ChannelAffine{{1, 1, 1}, {0, 0, 0}}},
      {"a vector", {2}, halves},
  };
  for (const Miss& miss : misses) {
    SCOPED_TRACE(miss.label);
    EXPECT_FALSE(batch_norm_into_product(product, miss.shape, miss.affine));
  }
  EXPECT_FALSE(batch_norm_affine(scale, bias, mean, std::vector<float>{1.0F}, 1e-5F));
  EXPECT_FALSE(batch_norm_affine({}, {}, {}, {}, 1e-5F));
}


// The count the importer checks a recorded value against: what holds it, whichever form
// that is. A graph tensor of another element count than the model shape is caught.
TEST(ValueInvariant, HeldElementsAreWhatHoldsTheValue) {
  vok_compiler::Graph graph;
  const TensorId matrix = graph.input("x", {4, 3});
  EXPECT_EQ(held_elements(Block{matrix}, graph), 12U);
  EXPECT_EQ(held_elements(Constant{{2, 3}, std::vector<float>{1, 2, 3, 4, 5, 6}}, graph), 6U);
  EXPECT_EQ(held_elements(Constant{{2}, std::vector<std::int64_t>{7, 8}}, graph), 2U);
  const auto product = std::make_shared<Linear>(Linear{matrix, 4, 3, 5, WeightView::of(std::vector<float>(15)), {}, "p", {}});
  EXPECT_EQ(held_elements(Block{product}, graph), 20U);
}

}  // namespace
}  // namespace vok_onnx::detail
