// LSTM, GRU and Einsum, composed of the graph's families: torch's exports (both
// directions, batch first, initial states, two layers; fixtures/make_recurrent.py) against
// torch's outputs, and small hand-made models for what torch does not export (LSTM
// peepholes, GRU without linear_before_reset) and for Einsum's equation forms.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixture_files.hpp"
#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

using vok_compiler::Result;

// The model's outputs on `inputs`, in the model's output order.
Result<std::vector<std::vector<float>>> run(const Result<ImportedModel>& imported,
                                            const std::map<std::string, std::vector<float>>& inputs) {
  // Takes the import's Result rather than the model, so a test can pass `import_proto(model)`
  // straight in. A failed import, unusable input values or a failed evaluation then all come back
  // as the one error that the caller's ASSERT_TRUE prints.
  if (!imported) return std::unexpected(imported.error());
  const Result<vok_compiler::TensorValues> values = model_values(*imported, inputs);
  if (!values) return std::unexpected(values.error());
  return vok_compiler::evaluate(imported->graph, *values);
}

TEST(Recurrent, TorchExportsMatchTorch) {
  // Declaring `name` as std::string turns each literal into a string, which the concatenation with
  // "recurrent/" below needs.
  for (const std::string name : {"lstm_bidirectional_initial", "lstm_two_layers_batch_first",
                                 "gru_bidirectional_batch_first_initial", "gru_forward",
                                 "einsum_attention_diagonal"}) {
    SCOPED_TRACE(name);
    const std::string base = fixture_path("recurrent/" + name);
    const Result<ImportedModel> imported = import_model_file(base + ".onnx");
    ASSERT_TRUE(imported) << imported.error();
    const Result<std::vector<std::vector<float>>> outputs = run(imported, read_arrays(base + ".input.json"));
    ASSERT_TRUE(outputs) << outputs.error();
    const std::map<std::string, std::vector<float>> expected = read_arrays(base + ".expected.json");
    // The loop indexes `imported->outputs` by the position of the evaluated output, so the counts
    // have to agree first; the name found there selects the expected array.
    ASSERT_EQ(outputs->size(), imported->outputs.size());
    for (std::size_t o = 0; o < outputs->size(); ++o) {
      const std::vector<float>& want = expected.at(imported->outputs[o].name);
      ASSERT_EQ((*outputs)[o].size(), want.size()) << imported->outputs[o].name;
      for (std::size_t i = 0; i < want.size(); ++i) {
        // The tolerance is an absolute difference, not scaled by the size of the expected value.
        EXPECT_NEAR((*outputs)[o][i], want[i], 2e-6F) << imported->outputs[o].name << " element " << i;
      }
    }
  }
}

float sigmoid(float x) { return 1.0F / (1.0F + std::exp(-x)); }

// One step, batch 1, input size 1. The tests feed x = 1, so each entry of W enters its gate's sum
// unchanged.
onnx::ModelProto one_step_model() { return model_with_input({1, 1, 1}); }

// One step of hidden size 1 worked out by hand: LSTM with peepholes, bias and both
// initial states; GRU with and without linear_before_reset.
TEST(Recurrent, OneStepWorkedOutByHand) {
  {
    SCOPED_TRACE("LSTM with peepholes");
    onnx::ModelProto model = one_step_model();
    add_floats(model, "W", {1, 4, 1}, {0.5F, -0.5F, 0.25F, 1.0F});  // i, o, f, c
    add_floats(model, "R", {1, 4, 1}, {0.1F, 0.2F, 0.3F, 0.4F});
    // B holds the four input biases, then the four recurrence biases, each in the order i, o, f,
    // c. The 0.1 is therefore the input bias of i and the 0.2 the recurrence bias of c, so both
    // halves are exercised.
    add_floats(model, "B", {1, 8}, {0.1F, 0, 0, 0, 0, 0, 0, 0.2F});
    add_floats(model, "h0", {1, 1, 1}, {0.5F});
    add_floats(model, "c0", {1, 1, 1}, {-1.0F});
    add_floats(model, "P", {1, 3}, {0.3F, -0.2F, 0.6F});  // i, o, f
    // The operator reads its inputs by position: h0, c0 and P must stay sixth, seventh and eighth,
    // so the fifth slot, for sequence lengths, has to be present.
    onnx::NodeProto& node = add_node(model, "LSTM", {"x", "W", "R", "B", "", "h0", "c0", "P"}, "y");
    node.add_output("h");
    node.add_output("c");
    model.mutable_graph()->add_output()->set_name("h");
    model.mutable_graph()->add_output()->set_name("c");
    set_int(node, "hidden_size", 1);
    // The sums are input + recurrence * h0 + peephole * c0 + bias. Here that is 0.5 + 0.05 - 0.3 +
    // 0.1 = 0.35; for f below it is 0.25 + 0.15 - 0.6 = -0.2.
    const float i = sigmoid(0.5F + 0.1F * 0.5F + 0.3F * -1.0F + 0.1F);
    const float f = sigmoid(0.25F + 0.3F * 0.5F + 0.6F * -1.0F);
    const float g = std::tanh(1.0F + 0.4F * 0.5F + 0.2F);
    const float c = f * -1.0F + i * g;
    // The output gate's peephole reads the new cell state c, about 0.069, while i and f read c0 =
    // -1. That is why o can only be computed after c.
    const float o = sigmoid(-0.5F + 0.2F * 0.5F + -0.2F * c);
    const float h = o * std::tanh(c);
    const Result<std::vector<std::vector<float>>> outputs = run(import_proto(model), {{"x", {1.0F}}});
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), 3U);
    // With a single step, the sequence of hidden states and the last hidden state hold the same
    // value, so outputs 0 and 1 are both compared with h.
    EXPECT_NEAR((*outputs)[0].at(0), h, 1e-6F);
    EXPECT_NEAR((*outputs)[1].at(0), h, 1e-6F);
    EXPECT_NEAR((*outputs)[2].at(0), c, 1e-6F);
  }
  for (const int linear_before_reset : {0, 1}) {
    SCOPED_TRACE("GRU, linear_before_reset " + std::to_string(linear_before_reset));
    onnx::ModelProto model = one_step_model();
    add_floats(model, "W", {1, 3, 1}, {0.5F, -1.0F, 2.0F});  // z, r, h
    add_floats(model, "R", {1, 3, 1}, {0.3F, 0.7F, -0.4F});
    // Input biases for z, r, h, then recurrence biases in the same order. The 0.2 for h must not
    // be zero: without it the two settings of linear_before_reset would compute the same value and
    // the test could not tell them apart.
    add_floats(model, "B", {1, 6}, {0, 0, 0.1F, 0, 0, 0.2F});
    add_floats(model, "h0", {1, 1, 1}, {0.8F});
    onnx::NodeProto& node = add_node(model, "GRU", {"x", "W", "R", "B", "", "h0"}, "y");
    set_int(node, "hidden_size", 1);
    set_int(node, "linear_before_reset", linear_before_reset);
    const float z = sigmoid(0.5F + 0.3F * 0.8F);
    const float r = sigmoid(-1.0F + 0.7F * 0.8F);
    // With r about 0.392, resetting after the linear step scales the recurrence bias too: 2.1 + r
    // * (-0.32 + 0.2) is about 2.053. Resetting the state first leaves the bias whole: 2.1 - 0.32
    // * r + 0.2 is about 2.175.
    const float n = linear_before_reset != 0 ? std::tanh(2.0F + 0.1F + r * (0.8F * -0.4F + 0.2F))
                                             : std::tanh(2.0F + 0.1F + (r * 0.8F) * -0.4F + 0.2F);
    const Result<std::vector<std::vector<float>>> outputs = run(import_proto(model), {{"x", {1.0F}}});
    ASSERT_TRUE(outputs) << outputs.error();
    // z weights the old state 0.8 and 1 - z the candidate n, so a z near 1 keeps the state.
    EXPECT_NEAR((*outputs)[0].at(0), (1 - z) * n + z * 0.8F, 1e-6F);
  }
}

TEST(Recurrent, UnsupportedFormsAreRefusedByName) {
  struct Refused {
    std::string what;
    std::function<void(onnx::NodeProto&)> change;
    std::string message;
  };
  // Each change spoils one attribute of an otherwise plain LSTM. The messages are compared whole,
  // so rewording one in the importer means changing it here.
  const std::vector<Refused> cases = {
      {"activations", [](onnx::NodeProto& n) {
         onnx::AttributeProto* a = n.add_attribute();
         a->set_name("activations");
         a->set_type(onnx::AttributeProto::STRINGS);
         // One function each for the gates, the cell input and the output; only the first departs
         // from the defaults Sigmoid, Tanh, Tanh.
         for (const char* f : {"Relu", "Tanh", "Tanh"}) a->add_strings(f);
       }, "node /y: unsupported activations other than the defaults"},
      {"clip", [](onnx::NodeProto& n) { set_float(n, "clip", 1.0F); }, "node /y: unsupported clip"},
      {"input_forget", [](onnx::NodeProto& n) { set_int(n, "input_forget", 1); }, "node /y: unsupported input_forget"},
      {"direction", [](onnx::NodeProto& n) { set_text(n, "direction", "sideways"); }, "node /y: unsupported direction sideways"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    onnx::ModelProto model = one_step_model();
    add_floats(model, "W", {1, 4, 1}, {1, 1, 1, 1});
    add_floats(model, "R", {1, 4, 1}, {1, 1, 1, 1});
    onnx::NodeProto& node = add_node(model, "LSTM", {"x", "W", "R"}, "y");
    c.change(node);
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, c.message);
  }
}

// A sequence longer than the importer unrolls is refused before any step is built.
TEST(Recurrent, LongSequencesAreRefused) {
  // The first dimension is the sequence length, here one step above the limit of 65536.
  onnx::ModelProto model = model_with_input({65537, 1, 1});
  add_floats(model, "W", {1, 3, 1}, {1, 1, 1});
  add_floats(model, "R", {1, 3, 1}, {1, 1, 1});
  add_node(model, "GRU", {"x", "W", "R"}, "y");
  const Result<ImportedModel> imported = import_proto(model);
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error().message, "node /y: unsupported sequence of 65537 steps (at most 65536 are unrolled)");
}

struct EinsumCase {
  std::string equation;
  std::vector<std::int64_t> x_shape;
  std::vector<float> x;
  std::vector<std::int64_t> w_shape;  // empty: x is the only operand
  std::vector<float> w;
  std::vector<float> expected;  // numpy.einsum's
};

// 1 to n in row-major order: counting(9) as a 3x3 matrix has the diagonal 1, 5, 9, hence the trace
// of 15 below.
std::vector<float> counting(int n) {
  std::vector<float> values;
  for (int i = 1; i <= n; ++i) values.push_back(static_cast<float>(i));
  return values;
}

TEST(Einsum, EquationFormsMatchNumpy) {
  const std::vector<EinsumCase> cases = {
      {"ij->ji", {2, 3}, counting(6), {}, {}, {1, 4, 2, 5, 3, 6}},
      {"ij,jk", {2, 3}, counting(6), {3, 2}, {1, 0, 0, 1, 1, 1}, {4, 5, 10, 11}},  // implicit output ik
      {"ii", {3, 3}, counting(9), {}, {}, {15}},                                     // trace
      {"ij->", {2, 3}, counting(6), {}, {}, {21}},
      {"i,j->ij", {2}, {1, 2}, {3}, {1, 10, 100}, {1, 10, 100, 2, 20, 200}},
      {"...ij,...jk->...ik", {2, 1, 2}, counting(4), {2, 2, 1}, {1, 1, 2, 3}, {3, 18}},
      {"iij->ij", {2, 2, 3}, counting(12), {}, {}, {1, 2, 3, 10, 11, 12}},
      {"iii->i", {2, 2, 2}, counting(8), {}, {}, {1, 8}},
      {"ij,ij->i", {2, 3}, counting(6), {2, 3}, {1, 0, 1, 0, 1, 0}, {4, 5}},
      {"ji,jk->ki", {2, 2}, {1, 2, 3, 4}, {2, 3}, {1, 0, 2, 0, 1, 1}, {1, 2, 3, 4, 5, 8}},
  };
  for (const EinsumCase& c : cases) {
    SCOPED_TRACE(c.equation);
    onnx::ModelProto model = model_with_input(c.x_shape);
    model.mutable_opset_import(0)->set_version(14);
    std::vector<std::string> inputs = {"x"};
    // An empty shape means no second operand, so this table cannot express a scalar one.
    if (!c.w_shape.empty()) {
      add_floats(model, "w", c.w_shape, c.w);
      inputs.push_back("w");
    }
    set_text(add_node(model, "Einsum", inputs, "y"), "equation", c.equation);
    const Result<std::vector<std::vector<float>>> outputs = run(import_proto(model), {{"x", c.x}});
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ((*outputs)[0].size(), c.expected.size());
    // Exact equality works because the operands and sums are small whole numbers, which a float
    // holds exactly.
    for (std::size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ((*outputs)[0][i], c.expected[i]) << "element " << i;
  }
}

TEST(Einsum, BroadcastAndMalformedEquationsAreRefused) {
  struct Refused {
    std::string equation;
    std::vector<std::int64_t> w_shape;
    std::string message;
  };
  // In order: j is 3 in x but 1 in w; output label z occurs in no operand; output label i is
  // repeated; three labels are given for the two-dimensional x; one term is given for two inputs.
  const std::vector<Refused> cases = {
      {"ij,jk->ik", {1, 2}, "node /y: unsupported broadcast of label j (sizes 3 and 1)"},
      {"ij,jk->iz", {3, 2}, "node /y: invalid equation ij,jk->iz"},
      {"ij,jk->ii", {3, 2}, "node /y: invalid equation ij,jk->ii"},
      {"ijk,jk->i", {3, 2}, "node /y: invalid equation ijk,jk->i"},
      {"ij->", {3, 2}, "node /y: equation ij-> does not match its 2 inputs"},
  };
  for (const auto& [equation, w_shape, message] : cases) {
    SCOPED_TRACE(equation);
    onnx::ModelProto model = model_with_input({2, 3});
    // The element count multiplies exactly two dimensions, so each w_shape in the table must have
    // two.
    add_floats(model, "w", w_shape, std::vector<float>(static_cast<std::size_t>(w_shape[0] * w_shape[1]), 1.0F));
    set_text(add_node(model, "Einsum", {"x", "w"}, "y"), "equation", equation);
    const Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error().message, message);
  }
}

}  // namespace
}  // namespace vok_onnx::tests
