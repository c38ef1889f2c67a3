#include "vok_compiler/encoder.hpp"

#include <string>

namespace vok_compiler {

namespace {

constexpr float kNormEpsilon = 1e-5F;

Result<void> check_dimensions(const EncoderConfig& config) {
  if (config.hidden == 0 || config.sequence == 0 || config.heads == 0 ||
      config.hidden % config.heads != 0) {
    return std::unexpected(CompileError::graph("invalid encoder dimensions"));
  }
  return {};
}

// Appends one block's weights and operations to `graph`, reading `input`, with every
// name prefixed by `prefix`; returns the block's result "ffn_residual".
Result<TensorId> append_block(Graph& graph, const EncoderConfig& config, const std::string& prefix,
                              TensorId input) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto name = [&prefix](const char* base) { return prefix + base; };

  const TensorId wq = graph.weight(name("wq"), {h, h});
  const TensorId wk = graph.weight(name("wk"), {h, h});
  const TensorId wv = graph.weight(name("wv"), {h, h});
  const TensorId wo = graph.weight(name("wo"), {h, h});
  const TensorId w1 = graph.weight(name("w1"), {h, f});
  const TensorId w2 = graph.weight(name("w2"), {f, h});

  // Each step needs the one before; the first error ends the block.
  auto norm1 = graph.layer_norm(name("norm1"), input, kNormEpsilon);
  if (!norm1) return norm1;
  auto q = graph.matmul(name("q"), *norm1, wq);
  if (!q) return q;
  auto k = graph.matmul(name("k"), *norm1, wk);
  if (!k) return k;
  auto v = graph.matmul(name("v"), *norm1, wv);
  if (!v) return v;
  auto k_transpose = graph.transpose(name("k_transpose"), *k, {1, 0});
  if (!k_transpose) return k_transpose;
  auto scores = graph.matmul(name("attention_scores"), *q, *k_transpose);
  if (!scores) return scores;
  auto softmax = graph.softmax(name("attention_softmax"), *scores, 1);
  if (!softmax) return softmax;
  auto context = graph.matmul(name("attention_context"), *softmax, *v);
  if (!context) return context;
  auto projection = graph.matmul(name("attention_projection"), *context, wo);
  if (!projection) return projection;
  auto residual = graph.add(name("attention_residual"), input, *projection);
  if (!residual) return residual;
  auto norm2 = graph.layer_norm(name("norm2"), *residual, kNormEpsilon);
  if (!norm2) return norm2;
  auto up = graph.matmul(name("ffn_up"), *norm2, w1);
  if (!up) return up;
  auto activated = graph.gelu(name("ffn_gelu"), *up);
  if (!activated) return activated;
  auto down = graph.matmul(name("ffn_down"), *activated, w2);
  if (!down) return down;
  return graph.add(name("ffn_residual"), *residual, *down);
}

}  // namespace

Result<Graph> encoder_graph(EncoderConfig config) { return encoder_stack_graph(config, 1); }

Result<Graph> encoder_stack_graph(EncoderConfig config, std::uint64_t layers) {
  if (auto valid = check_dimensions(config); !valid) return std::unexpected(valid.error());
  if (layers == 0) return std::unexpected(CompileError::graph("invalid encoder layers"));

  Graph graph;
  TensorId current = graph.input("input", {config.sequence, config.hidden});
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    const std::string prefix = layers == 1 ? "" : "layer" + std::to_string(layer) + ".";
    Result<TensorId> output = append_block(graph, config, prefix, current);
    if (!output) return std::unexpected(output.error());
    current = *output;
  }
  graph.mark_output(current);
  return graph;
}

}  // namespace vok_compiler
