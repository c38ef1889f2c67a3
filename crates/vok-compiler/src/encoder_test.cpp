/*
 * Checks the encoder graph builders in three ways: against a hand-written table of expected
 * tensors, against exact error values, and by evaluating graphs numerically beside
 * encoder_reference. Table rows and graph tensors are walked in step, with shape letters turned
 * into sizes for the configuration under test and operation variants turned into names. The stack
 * test finds layers by index arithmetic on the same table layout. The per-head tests feed one set
 * of named weights to two graphs and compare both outputs with the reference.
 */
#include "vok_compiler/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_compiler/evaluate.hpp"

namespace vok_compiler::tests {
namespace {

// One row of the encoder's tensor table. Dimensions are symbolic so that one table
// serves every configuration: 'S', 'H' and 'F' stand for sequence, hidden, feed_forward.
struct Row {
  const char* name;
  TensorKind kind;
  const char* shape;                // two of S, H, F
  int op;                           // producing op position, -1 for none
  // Tensor ids in operand order, which are also row positions in the table: {13, 10} is
  // attention_softmax times v.
  std::vector<std::uint64_t> inputs;
  const char* op_kind;              // operation name of the producer
};

// Row i describes tensor id i, so a row inserted in the middle shifts every later id, including
// those in the inputs lists and the fixed indices used by the tests below. The first 7 rows have
// no producer; from there on, row i is made by op i - 7, which ends at op 14 for row 21.
const std::vector<Row>& encoder_table() {
  using K = TensorKind;
  static const std::vector<Row> rows = {
      {"input", K::Input, "SH", -1, {}, ""},
      {"wq", K::Weight, "HH", -1, {}, ""},
      {"wk", K::Weight, "HH", -1, {}, ""},
      {"wv", K::Weight, "HH", -1, {}, ""},
      {"wo", K::Weight, "HH", -1, {}, ""},
      {"w1", K::Weight, "HF", -1, {}, ""},
      {"w2", K::Weight, "FH", -1, {}, ""},
      {"norm1", K::Intermediate, "SH", 0, {0}, "layer_norm"},
      {"q", K::Intermediate, "SH", 1, {7, 1}, "matmul"},
      {"k", K::Intermediate, "SH", 2, {7, 2}, "matmul"},
      {"v", K::Intermediate, "SH", 3, {7, 3}, "matmul"},
      {"k_transpose", K::Intermediate, "HS", 4, {9}, "transpose"},
      {"attention_scores", K::Intermediate, "SS", 5, {8, 11}, "matmul"},
      {"attention_softmax", K::Intermediate, "SS", 6, {12}, "softmax"},
      {"attention_context", K::Intermediate, "SH", 7, {13, 10}, "matmul"},
      {"attention_projection", K::Intermediate, "SH", 8, {14, 4}, "matmul"},
      {"attention_residual", K::Intermediate, "SH", 9, {0, 15}, "add"},
      {"norm2", K::Intermediate, "SH", 10, {16}, "layer_norm"},
      {"ffn_up", K::Intermediate, "SF", 11, {17, 5}, "matmul"},
      {"ffn_gelu", K::Intermediate, "SF", 12, {18}, "gelu"},
      {"ffn_down", K::Intermediate, "SH", 13, {19, 6}, "matmul"},
      {"ffn_residual", K::Output, "SH", 14, {16, 20}, "add"},
  };
  return rows;
}

// A letter other than S or H selects feed_forward. With sequence 5, hidden 6 and feed_forward 7,
// "HF" becomes {6, 7}.
Shape expected_shape(const char* symbols, const EncoderConfig& config) {
  Shape shape;
  for (const char* c = symbols; *c != '\0'; ++c) {
    shape.push_back(*c == 'S' ? config.sequence : *c == 'H' ? config.hidden : config.feed_forward);
  }
  return shape;
}

// The variant's index picks the name, so the array must follow the order of OpKind's alternatives,
// and only kinds with an index below 8 may be passed.
std::string kind_name(const OpKind& kind) {
  static const char* names[] = {"matmul", "add", "mul", "reshape", "transpose",
                                "layer_norm", "softmax", "gelu"};
  return names[kind.index()];
}

void expect_encoder_table(const Graph& graph, const EncoderConfig& config) {
  const std::vector<Row>& table = encoder_table();
  // The two size assertions guard the indexing below: a failed ASSERT returns from this helper
  // before a missing tensor or op is read.
  ASSERT_EQ(graph.tensors.size(), table.size());
  ASSERT_EQ(graph.ops.size(), 15U);
  EXPECT_EQ(graph.outputs, (std::vector<TensorId>{TensorId{21}}));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    const Tensor& tensor = graph.tensors[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tensor.id, TensorId{i});
    EXPECT_EQ(tensor.name, row.name);
    EXPECT_EQ(tensor.kind, row.kind);
    EXPECT_EQ(tensor.shape, expected_shape(row.shape, config));
    // Leaving here also keeps the -1 from being cast to an unsigned op index.
    if (row.op < 0) {
      EXPECT_FALSE(tensor.producer.has_value());
      continue;
    }
    ASSERT_EQ(tensor.producer, OpId{static_cast<std::uint64_t>(row.op)});
    const Op& op = graph.ops[static_cast<std::size_t>(row.op)];
    EXPECT_EQ(op.name, row.name);
    EXPECT_EQ(op.output, TensorId{i});
    EXPECT_EQ(kind_name(op.kind), row.op_kind);
    std::vector<TensorId> inputs;
    for (const std::uint64_t input : row.inputs) inputs.push_back(TensorId{input});
    EXPECT_EQ(op.inputs, inputs);
  }
  // kind_name compares only which alternative an op holds, so the parameters are checked here.
  // Softmax along axis 1 normalises each row of the S by S scores.
  EXPECT_EQ(graph.ops[0].kind, OpKind(LayerNorm{1e-5F}));
  EXPECT_EQ(graph.ops[10].kind, OpKind(LayerNorm{1e-5F}));
  EXPECT_EQ(graph.ops[4].kind, OpKind(Transpose{{1, 0}}));
  EXPECT_EQ(graph.ops[6].kind, OpKind(Softmax{1}));
}

TEST(EncoderGraph, MatchesTheTableForSeveralConfigurations) {
  // The second configuration has three different sizes, so swapped dimensions show up: "SH" is {5,
  // 6} but "HS" is {6, 5}. The last one is the smallest with no zero dimension.
  const std::vector<EncoderConfig> configs = {
      EncoderConfig{},
      EncoderConfig{.sequence = 5, .hidden = 6, .heads = 3, .feed_forward = 7},
      EncoderConfig{.sequence = 1, .hidden = 1, .heads = 1, .feed_forward = 1},
  };
  for (const EncoderConfig& config : configs) {
    SCOPED_TRACE(std::to_string(config.sequence) + "x" + std::to_string(config.hidden));
    const Result<Graph> graph = encoder_graph(config);
    ASSERT_TRUE(graph.has_value()) << graph.error();
    expect_encoder_table(*graph, config);
    EXPECT_TRUE(graph->validate().has_value());
  }
}

TEST(EncoderGraph, DefaultShapesAreTheDocumentedOnes) {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->tensors[5].shape, (Shape{64, 256}));
  // 32 * 32 attention scores, and below 32 * 256 elements for ffn_up.
  EXPECT_EQ(graph->tensors[12].elements(), 1024U);
  EXPECT_EQ(graph->tensors[18].elements(), 8192U);
}

TEST(EncoderGraph, RejectsBadDimensions) {
  // Each row breaks one rule: 64 % 3 leaves 1, heads is zero, sequence is zero, hidden is zero,
  // and 8 heads do not fit in 4 columns. Zero hidden needs a check of its own, because 0 % 4 is 0
  // and passes a divisibility test.
  const std::vector<EncoderConfig> rejected = {
      {.sequence = 32, .hidden = 64, .heads = 3, .feed_forward = 256},
      {.sequence = 32, .hidden = 64, .heads = 0, .feed_forward = 256},
      {.sequence = 0, .hidden = 64, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 0, .heads = 4, .feed_forward = 256},
      {.sequence = 32, .hidden = 4, .heads = 8, .feed_forward = 256},
  };
  for (const EncoderConfig& config : rejected) {
    SCOPED_TRACE(std::to_string(config.hidden) + "/" + std::to_string(config.heads));
    const Result<Graph> graph = encoder_graph(config);
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error(), CompileError::graph("invalid encoder dimensions"));
  }
}

TEST(EncoderGraph, HeadsDoNotChangeTheGraphAndBuildsRepeat) {
  // Both 1 and 16 divide the hidden size of 16, so both builds are accepted although their heads
  // would be 16 columns and 1 column wide.
  const Result<Graph> one = encoder_graph({.sequence = 8, .hidden = 16, .heads = 1, .feed_forward = 32});
  const Result<Graph> all = encoder_graph({.sequence = 8, .hidden = 16, .heads = 16, .feed_forward = 32});
  const Result<Graph> again = encoder_graph({.sequence = 8, .hidden = 16, .heads = 1, .feed_forward = 32});
  ASSERT_TRUE(one && all && again);
  EXPECT_EQ(*one, *all);
  EXPECT_EQ(*one, *again);
}

TEST(EncoderGraph, ZeroFeedForwardFailsValidationAtW1) {
  // Unlike the other dimensions, a zero feed_forward gets past the builder and is caught by
  // validation. Both w1 {64, 0} and w2 {0, 64} have an empty axis; the error names w1, which has
  // the smaller id.
  const Result<Graph> graph = encoder_graph({.sequence = 32, .hidden = 64, .heads = 4, .feed_forward = 0});
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(graph->validate().error(), CompileError::graph("invalid tensor w1"));
  EXPECT_EQ(compile(*graph, CompilerOptions{}).error(), CompileError::graph("invalid tensor w1"));
}

TEST(EncoderStack, OneLayerIsTheBlockAndLayersChainWithOwnWeights) {
  const EncoderConfig config{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16};
  EXPECT_EQ(encoder_stack_graph(config, 1).value(), encoder_graph(config).value());

  const Result<Graph> stack = encoder_stack_graph(config, 3);
  ASSERT_TRUE(stack.has_value()) << stack.error();
  // Each layer adds 6 weights and 15 results, while the input exists once: 1 + 3 * 21 = 64
  // tensors. Layer 1 therefore starts at tensor 22 and at op 15.
  EXPECT_EQ(stack->tensors.size(), 1U + 3 * 21);
  EXPECT_EQ(stack->ops.size(), 3U * 15);
  EXPECT_EQ(stack->tensors[0].name, "input");
  EXPECT_EQ(stack->tensors[1].name, "layer0.wq");
  EXPECT_EQ(stack->tensors[22].name, "layer1.wq");
  // Layer 1 normalises layer 0's result and adds it back in its first residual.
  const Op& norm1 = stack->ops[15];
  EXPECT_EQ(norm1.name, "layer1.norm1");
  EXPECT_EQ(stack->tensors[norm1.inputs[0].value].name, "layer0.ffn_residual");
  // Op 9 of a block is its attention residual, so layer 1 has it at 15 + 9 = 24. Its first operand
  // must be the same tensor that norm1 reads, not the normalised result.
  EXPECT_EQ(stack->ops[24].name, "layer1.attention_residual");
  EXPECT_EQ(stack->ops[24].inputs[0], norm1.inputs[0]);
  ASSERT_EQ(stack->outputs.size(), 1U);
  EXPECT_EQ(stack->tensors[stack->outputs[0].value].name, "layer2.ffn_residual");
  EXPECT_EQ(stack->tensors[stack->outputs[0].value].kind, TensorKind::Output);
  // A lone block marks ffn_residual as Output; inside a stack only the last layer's may keep that
  // kind.
  EXPECT_EQ(stack->tensors[norm1.inputs[0].value].kind, TensorKind::Intermediate);
  EXPECT_TRUE(stack->validate().has_value());

  EXPECT_EQ(encoder_stack_graph(config, 0).error(), CompileError::graph("invalid encoder layers"));
  EXPECT_EQ(encoder_stack_graph({.sequence = 4, .hidden = 8, .heads = 3, .feed_forward = 16}, 2).error(),
            CompileError::graph("invalid encoder dimensions"));
}

}  // namespace
// The per-head graph evaluates to encoder_reference; the plain block graph does not, on
// inputs whose rows differ after normalisation (on an affine ramp, where every row
// normalises to the same values, every attention weight is uniform and the two agree).
TEST(EncoderHeadsGraph, EvaluatesToTheReferencePassAndThePlainGraphDoesNot) {
  struct Case {
    const char* what;
    EncoderConfig config;
    bool exact;  // the head size is a power of 4: the scale is exact
  };
  const std::vector<Case> cases = {
      {"self-test dimensions, heads of 4 columns", {.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16}, true},
      {"heads of 2 columns", {.sequence = 5, .hidden = 8, .heads = 4, .feed_forward = 12}, false},
      {"one head", {.sequence = 3, .hidden = 6, .heads = 1, .feed_forward = 8}, false},
      {"default", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EncoderConfig& config = c.config;
    std::vector<float> input(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) {
      // The remainder lies in 0..12, so values run from -0.75 to 0.75 in steps of 1/8, which
      // floats hold exactly. For i = 3, (21 + 3) % 13 = 11 gives 0.625. The cast to int comes
      // before the subtraction, since an unsigned 0 - 6 would wrap.
      input[i] = static_cast<float>(static_cast<int>((7 * i + i * i / 3) % 13) - 6) / 8.0F;
    }
    const EncoderWeights weights = EncoderWeights::deterministic(config);
    const Result<std::vector<float>> reference = encoder_reference(config, input, weights);
    ASSERT_TRUE(reference) << reference.error();

    std::map<std::string, std::vector<float>> named = {{"input", input}, {"wq", weights.wq}, {"wk", weights.wk},
                                                       {"wv", weights.wv}, {"wo", weights.wo}, {"w1", weights.w1},
                                                       {"w2", weights.w2}};
    // Captures named by reference, so a later call sees entries added in between. It uses EXPECT
    // because a failing ASSERT returns void, which a lambda returning a vector does not allow.
    const auto evaluated = [&](const Graph& graph) {
      const Result<TensorValues> values = values_by_name(graph, named);
      EXPECT_TRUE(values) << values.error();
      const Result<std::vector<std::vector<float>>> outputs = evaluate(graph, *values);
      EXPECT_TRUE(outputs) << outputs.error();
      return outputs->at(0);
    };
    const Result<Graph> plain = encoder_graph(config);
    ASSERT_TRUE(plain) << plain.error();
    // The plain graph must be evaluated before the constants join named: values_by_name refuses a
    // name the graph lacks, such as attention_scale.
    const std::vector<float> plain_output = evaluated(*plain);

    const Result<Graph> heads = encoder_heads_graph(config);
    ASSERT_TRUE(heads) << heads.error();
    EXPECT_TRUE(heads->validate()) << heads->validate().error();
    const Result<std::map<std::string, std::vector<float>>> constants = encoder_heads_constants(config);
    ASSERT_TRUE(constants) << constants.error();
    // One column selector per head plus the shared attention_scale: 5 entries for 4 heads.
    EXPECT_EQ(constants->size(), config.heads + 1);
    named.insert(constants->begin(), constants->end());
    const std::vector<float> heads_output = evaluated(*heads);

    ASSERT_EQ(heads_output.size(), reference->size());
    float plain_difference = 0;
    for (std::size_t i = 0; i < reference->size(); ++i) {
      const float expected = (*reference)[i];
      // Heads of 4 or 16 columns have scales of 1/2 and 1/4, exact in binary, so equality is
      // required. For 2 or 6 columns the scale is rounded, and the tolerance is 1e-5, relative
      // once the expected magnitude exceeds 1.
      if (c.exact) {
        EXPECT_EQ(heads_output[i], expected) << i;
      } else {
        EXPECT_NEAR(heads_output[i], expected, 1e-5F * std::max(1.0F, std::fabs(expected))) << i;
      }
      plain_difference = std::max(plain_difference, std::fabs(plain_output[i] - expected));
    }
    // Shows that this input tells the two graphs apart; without it, the match above could also
    // come from a graph that ignores heads.
    EXPECT_GT(plain_difference, 1e-2F);
  }
}

TEST(EncoderHeadsGraph, NamesItsPartsAndCompiles) {
  const EncoderConfig config;  // 4 heads of 16 columns
  const Result<Graph> graph = encoder_heads_graph(config);
  ASSERT_TRUE(graph) << graph.error();
  std::map<std::string, Shape> shapes;
  for (const Tensor& tensor : graph->tensors) shapes[tensor.name] = tensor.shape;
  EXPECT_EQ(shapes.at("head3.columns"), (Shape{64, 16}));
  EXPECT_EQ(shapes.at("attention_scale"), (Shape{32, 32}));
  EXPECT_EQ(shapes.at("head0.scores"), (Shape{32, 32}));
  EXPECT_EQ(shapes.at("attention_context"), (Shape{32, 64}));
  ASSERT_EQ(graph->outputs.size(), 1U);
  EXPECT_EQ(graph->tensors.at(graph->outputs[0].value).name, "ffn_residual");
  EXPECT_TRUE(compile(*graph, CompilerOptions{}));
  const Result<std::map<std::string, std::vector<float>>> constants = encoder_heads_constants(config);
  ASSERT_TRUE(constants) << constants.error();
  // 1 / sqrt(16) for heads of 16 columns.
  EXPECT_EQ(constants->at("attention_scale").front(), 0.25F);
  const std::vector<float>& columns = constants->at("head1.columns");
  ASSERT_EQ(columns.size(), 64U * 16U);
  for (std::size_t row = 0; row < 64; ++row) {
    for (std::size_t column = 0; column < 16; ++column) {
      // A selector holds a single 1 per column, placed so that multiplying a 64-column matrix by
      // it on the right copies out columns 16 to 31 for head 1. For column 2, the 1 is in row 18.
      EXPECT_EQ(columns[row * 16 + column], row == 16 + column ? 1.0F : 0.0F) << row << ", " << column;
    }
  }
  // The remaining fields keep their defaults, so 3 heads fail on 64 columns. Graph and constants
  // are built by separate calls, and both must refuse the same configurations.
  for (const EncoderConfig bad : {EncoderConfig{.heads = 3}, EncoderConfig{.sequence = 0}}) {
    EXPECT_EQ(encoder_heads_graph(bad).error(), CompileError::graph("invalid encoder dimensions"));
    EXPECT_EQ(encoder_heads_constants(bad).error(), CompileError::graph("invalid encoder dimensions"));
  }
}

}  // namespace vok_compiler::tests
