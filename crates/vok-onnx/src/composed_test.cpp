// Operators the importer composes of the graph's families, where the composition has a
// subtlety: ties, the statistics outputs, windows that run into padding, weights turned
// for a transposed convolution, computed operands. Each case is one small model with
// values worked out by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_models.hpp"

namespace vok_onnx::tests {
namespace {

// One row of the table. The test makes a model whose input x has input_shape, lets build add the
// rest, feeds input and compares the outputs in the order they were declared. Values are flat,
// last axis fastest, and only the number of elements is compared, not the output's shape.
struct ComposedCase {
  std::string name;
  std::vector<std::int64_t> input_shape;
  std::function<void(onnx::ModelProto&)> build;  // adds the nodes, initializers and further outputs
  std::vector<float> input;
  std::vector<std::vector<float>> expected;  // one per output, y first
};

// Declares a graph output by name alone, without a type or shape. A node has to produce a value of
// that name, and the order of these calls has to match the order of the lists in expected.
void add_output(onnx::ModelProto& model, const std::string& name) { model.mutable_graph()->add_output()->set_name(name); }

// Log-softmax of two equal inputs: each has probability 1/2, whose logarithm is about -0.693. At
// 1000 a plain exp overflows a float, so taking exponentials before normalising would not reach
// this value.
const float kHalfLog2 = -std::log(2.0F);

// The build functions capture nothing and touch only the model they are given, so rows are
// independent of each other and of their order.
std::vector<ComposedCase> composed_cases() {
  return {
      {"hardmax keeps the first of tied maxima", {2, 3},
       [](onnx::ModelProto& m) { add_node(m, "Hardmax", {"x"}, "y"); },
       {1, 3, 3, 2, 2, 1}, {{0, 1, 0, 1, 0, 0}}},
      {"log_softmax of large numbers", {1, 2},
       [](onnx::ModelProto& m) { add_node(m, "LogSoftmax", {"x"}, "y"); },
       {1000, 1000}, {{kHalfLog2, kHalfLog2}}},
      {"layer normalisation over every axis gives its mean and inverse deviation", {2, 2},
       [](onnx::ModelProto& m) {
         // Only the last scale differs from 1, so the doubled last element of y shows that the
         // scale is applied per element, after the normalisation.
         add_floats(m, "g", {2, 2}, {1, 1, 1, 2});
         onnx::NodeProto& node = add_node(m, "LayerNormalization", {"x", "g"}, "y");
         // Axis 0 of a 2x2 input normalises over all four values together, which leaves one mean
         // and one inverse deviation.
         set_int(node, "axis", 0);
         // Without epsilon the variance stays exactly 1.25, so the inverse deviation is 1 /
         // sqrt(1.25), about 0.894.
         set_float(node, "epsilon", 0.0F);
         // A node's outputs go by position: the mean comes second and the inverse deviation third.
         // Each must also be declared on the graph to be evaluated as an output.
         node.add_output("mean");
         node.add_output("inverse");
         add_output(m, "mean");
         add_output(m, "inverse");
       },
       {1, 2, 3, 4},
       // mean 2.5, variance 1.25
       {{-1.5F / std::sqrt(1.25F), -0.5F / std::sqrt(1.25F), 0.5F / std::sqrt(1.25F), 2 * 1.5F / std::sqrt(1.25F)},
        {2.5F},
        {1 / std::sqrt(1.25F)}}},
      {"average pool with ceil_mode counts only the input in the partial window", {1, 1, 5},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "AveragePool", {"x"}, "y");
         set_ints(node, "kernel_shape", {2});
         set_ints(node, "strides", {2});
         // Rounding down gives (5 - 2) / 2 + 1 = 2 windows; rounding up adds a third that holds
         // only the 5. Its sum is divided by 1, not by the kernel size 2, so it gives 5 and not
         // 2.5.
         set_int(node, "ceil_mode", 1);
       },
       {1, 2, 3, 4, 5}, {{1.5F, 3.5F, 5}}},
      {"average pool without the padding in the count", {1, 1, 4},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "AveragePool", {"x"}, "y");
         set_ints(node, "kernel_shape", {3});
         set_ints(node, "strides", {2});
         // The windows are {pad, 1, 2} and {2, 3, 4}. The first divides by its two real elements,
         // 3 / 2 = 1.5, the second by three, 9 / 3 = 3.
         set_ints(node, "pads", {1, 1});
       },
       {1, 2, 3, 4}, {{1.5F, 3}}},
      {"average pool with the padding in the count", {1, 1, 4},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "AveragePool", {"x"}, "y");
         set_ints(node, "kernel_shape", {3});
         set_ints(node, "strides", {2});
         set_ints(node, "pads", {1, 1});
         // Same windows as in the case above, but the pad counts as a zero element: the first
         // becomes 3 / 3 = 1, and the second, which has no padding, stays 3.
         set_int(node, "count_include_pad", 1);
       },
       {1, 2, 3, 4}, {{1, 3}}},
      {"max pool SAME_LOWER pads the beginning", {1, 1, 4},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "MaxPool", {"x"}, "y");
         set_ints(node, "kernel_shape", {2});
         // Kernel 2 at stride 1 needs one pad to keep length 4. In front, it makes the windows
         // {pad, 1}, {1, 5}, {5, 2}, {2, 3}.
         set_text(node, "auto_pad", "SAME_LOWER");
       },
       {1, 5, 2, 3}, {{1, 5, 5, 3}}},
      {"max pool SAME_UPPER pads the end", {1, 1, 4},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "MaxPool", {"x"}, "y");
         set_ints(node, "kernel_shape", {2});
         // With the one pad at the end the windows are {1, 5}, {5, 2}, {2, 3}, {3, pad}.
         set_text(node, "auto_pad", "SAME_UPPER");
       },
       {1, 5, 2, 3}, {{5, 5, 3, 3}}},
      {"transposed convolution spreads by the stride", {1, 1, 2},
       [](onnx::ModelProto& m) {
         add_floats(m, "w", {1, 1, 2}, {1, 10});
         // Each input element lays down a scaled copy of the weight, two places after the last: 1
         // * {1, 10}, then 2 * {1, 10}. Kernel and stride are equal, so the copies do not overlap.
         set_ints(add_node(m, "ConvTranspose", {"x", "w"}, "y"), "strides", {2});
       },
       {1, 2}, {{1, 10, 2, 20}}},
      {"transposed convolution crops its padding and adds output_padding", {1, 1, 2},
       [](onnx::ModelProto& m) {
         add_floats(m, "w", {1, 1, 2}, {1, 10});
         onnx::NodeProto& node = add_node(m, "ConvTranspose", {"x", "w"}, "y");
         set_ints(node, "strides", {2});
         // Cropping one element from the front of the full result {1, 10, 2, 20} leaves {10, 2,
         // 20}; output_padding then adds a place at the end that no input reaches, hence the 0.
         set_ints(node, "pads", {1, 0});
         set_ints(node, "output_padding", {1});
       },
       {1, 2}, {{10, 2, 20, 0}}},
      {"transposed convolution turns each group's weight", {1, 2, 1},
       [](onnx::ModelProto& m) {
         // Two groups, one input and two output channels each: w [2, 2, 1].
         add_floats(m, "w", {2, 2, 1}, {1, 2, 3, 4});
         // Channel 0 (value 10) meets only the weights {1, 2} and channel 1 (value 100) only {3,
         // 4}. Mixing up groups and output channels would give other products.
         set_int(add_node(m, "ConvTranspose", {"x", "w"}, "y"), "group", 2);
       },
       {10, 100}, {{10, 20, 300, 400}}},
      {"gemm of a computed right operand", {2, 2},
       [](onnx::ModelProto& m) {
         // Using x twice makes the right operand a computed tensor rather than an initializer. x
         // times its transpose is {5, 11, 11, 25}, and alpha doubles it.
         onnx::NodeProto& node = add_node(m, "Gemm", {"x", "x"}, "y");
         set_int(node, "transB", 1);
         set_float(node, "alpha", 2.0F);
       },
       {1, 2, 3, 4}, {{10, 22, 22, 50}}},
      {"clip by a computed lower bound", {3},
       [](onnx::ModelProto& m) {
         // With no axes given the mean covers the whole tensor, (1 + 2 + 6) / 3 = 3, and keepdims
         // 0 makes it the scalar that Clip takes as a bound. No upper bound is passed, so 6 stays.
         set_int(add_node(m, "ReduceMean", {"x"}, "bound"), "keepdims", 0);
         add_node(m, "Clip", {"x", "bound"}, "y");
       },
       {1, 2, 6}, {{3, 3, 6}}},
      {"mean broadcasts its operands", {2},
       [](onnx::ModelProto& m) {
         // Shapes {2} and {2, 1} broadcast to {2, 2}: the first row averages x with 3, the second
         // with 5.
         add_floats(m, "c", {2, 1}, {3, 5});
         add_node(m, "Mean", {"x", "c"}, "y");
       },
       {1, 2}, {{2, 2.5F, 3, 3.5F}}},
      {"depth to space in DCR order", {1, 8, 1, 1},
       [](onnx::ModelProto& m) { set_int(add_node(m, "DepthToSpace", {"x"}, "y"), "blocksize", 2); },
       {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 2, 4, 6, 1, 3, 5, 7}}},
      {"depth to space in CRD order", {1, 8, 1, 1},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "DepthToSpace", {"x"}, "y");
         set_int(node, "blocksize", 2);
         // CRD fills each 2x2 block from consecutive channels, so the order is unchanged. The
         // default in the case above takes every second channel, 0, 2, 4, 6, for the first block.
         set_text(node, "mode", "CRD");
       },
       {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 1, 2, 3, 4, 5, 6, 7}}},
      {"space to depth puts the block offsets first", {1, 1, 2, 2},
       [](onnx::ModelProto& m) { set_int(add_node(m, "SpaceToDepth", {"x"}, "y"), "blocksize", 2); },
       {1, 2, 3, 4}, {{1, 2, 3, 4}}},
      {"local response normalisation sums the neighbouring channels", {1, 3, 1, 1},
       [](onnx::ModelProto& m) {
         onnx::NodeProto& node = add_node(m, "LRN", {"x"}, "y");
         set_int(node, "size", 2);
         set_float(node, "alpha", 2.0F);
         // With beta 1 the divisor is used as it is: 1 + 1 + 4 = 6 for the first channel. The last
         // has no next channel, so its divisor is 1 + 9 = 10.
         set_float(node, "beta", 1.0F);
         set_float(node, "bias", 1.0F);
       },
       // size 2: each channel with the next one; divisor 1 + (2 / 2) sum of squares.
       {1, 2, 3}, {{1.0F / 6, 2.0F / 14, 3.0F / 10}}},
      {"rnn unrolls its steps, each reading the state before it", {2, 1, 1},
       [](onnx::ModelProto& m) {
         add_floats(m, "w", {1, 1, 1}, {0.5F});
         add_floats(m, "r", {1, 1, 1}, {0.25F});
         // No bias or initial state is passed, so both are zero. The second step is tanh(1.1155);
         // had it ignored the first state it would be tanh(1), about 0.762.
         set_int(add_node(m, "RNN", {"x", "w", "r"}, "y"), "hidden_size", 1);
       },
       // h1 = tanh(0.5 * 1), h2 = tanh(0.5 * 2 + 0.25 h1)
       {1, 2}, {{0.46211716F, 0.80600823F}}},
      {"batch normalisation in training mode uses the batch's statistics and blends the running ones", {2, 1, 1},
       [](onnx::ModelProto& m) {
         add_floats(m, "s", {1}, {1});
         add_floats(m, "b", {1}, {0});
         add_floats(m, "mean", {1}, {0});
         add_floats(m, "var", {1}, {3});
         onnx::NodeProto& node = add_node(m, "BatchNormalization", {"x", "s", "b", "mean", "var"}, "y");
         set_int(node, "training_mode", 1);
         set_float(node, "epsilon", 0.0F);
         // The running values are averaged half and half with the batch's: mean (0 + 2) / 2 = 1,
         // variance (3 + 1) / 2 = 2. An unbiased batch variance of 2 would give 2.5 instead.
         set_float(node, "momentum", 0.5F);
         node.add_output("running_mean");
         node.add_output("running_var");
         add_output(m, "running_mean");
         add_output(m, "running_var");
       },
       // batch mean 2, biased variance 1
       {1, 3}, {{-1, 1}, {1}, {2}}},
  };
}

// A failed ASSERT ends the whole test, so later rows do not run; a wrong element only marks a
// failure and the comparison goes on.
TEST(ComposedOperators, MatchValuesWorkedOutByHand) {
  for (const ComposedCase& c : composed_cases()) {
    SCOPED_TRACE(c.name);
    onnx::ModelProto model = model_with_input(c.input_shape);
    c.build(model);
    const vok_compiler::Result<ImportedModel> imported = import_proto(model);
    ASSERT_TRUE(imported) << imported.error();
    const vok_compiler::Result<vok_compiler::TensorValues> values = model_values(*imported, {{"x", c.input}});
    ASSERT_TRUE(values) << values.error();
    const vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(imported->graph, *values);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(outputs->size(), c.expected.size());
    for (std::size_t o = 0; o < c.expected.size(); ++o) {
      ASSERT_EQ((*outputs)[o].size(), c.expected[o].size()) << "output " << o;
      for (std::size_t i = 0; i < c.expected[o].size(); ++i) {
        // The margin is absolute near zero and grows with the value: about 1e-5 at 0 and 0.004 at
        // 400.
        EXPECT_NEAR((*outputs)[o][i], c.expected[o][i], 1e-5F * (1 + std::fabs(c.expected[o][i])))
            << "output " << o << " element " << i;
      }
    }
  }
}

// A pooling or transposed convolution over three spatial axes is refused by name.
TEST(ComposedOperators, ThreeSpatialAxesAreRefused) {
  for (const std::string op : {"MaxPool", "AveragePool", "ConvTranspose"}) {
    SCOPED_TRACE(op);
    onnx::ModelProto model = model_with_input({1, 1, 2, 2, 2});
    // Added for all three operators, though only ConvTranspose names it as an input.
    add_floats(model, "w", {1, 1, 1, 1, 1}, {1});
    onnx::NodeProto& node = add_node(model, op, op == "ConvTranspose" ? std::vector<std::string>{"x", "w"}
                                                                      : std::vector<std::string>{"x"}, "y");
    set_ints(node, "kernel_shape", {1, 1, 1});
    const vok_compiler::Result<ImportedModel> imported = import_proto(model);
    ASSERT_FALSE(imported);
    // The whole text is compared, so a change to the importer's wording has to be made here too.
    EXPECT_EQ(imported.error().message, "node /y: " + op + " over 3 spatial axes (only 1-d and 2-d windows)");
  }
}

}  // namespace
}  // namespace vok_onnx::tests
