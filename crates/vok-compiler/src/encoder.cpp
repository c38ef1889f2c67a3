#include "vok_compiler/encoder.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "vok_compiler/checked_arithmetic.hpp"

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

// The plain block's attention: one S x S score matrix over the full width, unscaled.
Result<TensorId> append_plain_attention(Graph& graph, const std::string& prefix, TensorId q, TensorId k,
                                        TensorId v) {
  const auto name = [&prefix](const char* base) { return prefix + base; };
  auto k_transpose = graph.transpose(name("k_transpose"), k, {1, 0});
  if (!k_transpose) return k_transpose;
  auto scores = graph.matmul(name("attention_scores"), q, *k_transpose);
  if (!scores) return scores;
  auto softmax = graph.softmax(name("attention_softmax"), *scores, 1);
  if (!softmax) return softmax;
  return graph.matmul(name("attention_context"), *softmax, v);
}

// The names of the per-head block's constant tensors.
std::string head_columns_name(std::uint64_t head) { return "head" + std::to_string(head) + ".columns"; }
constexpr const char* kAttentionScale = "attention_scale";

// How a block attends: once over the full width with unscaled scores (the plain block), or
// in heads over column bands with scaled scores (what encoder_reference computes).
enum class Attention { Plain, Heads };

// The per-head attention on q, k and v ([S, H] each): for each head the product of its
// column bands of q and k, scaled and normalised row by row, times its band of v, placed
// back in its columns. Products with the 0/1 matrices `columns` copy values exactly, so
// only the scaling, a product with the reciprocal of sqrt(H / N), can differ from a
// division by that root.
Result<TensorId> append_heads(Graph& graph, const EncoderConfig& config, const std::string& prefix,
                              const std::vector<TensorId>& columns, TensorId scale, TensorId q, TensorId k,
                              TensorId v) {
  std::optional<TensorId> context;
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    const std::string head_prefix = prefix + "head" + std::to_string(head) + ".";
    const auto name = [&head_prefix](const char* base) { return head_prefix + base; };
    const TensorId band = columns[head];
    auto q_head = graph.matmul(name("q"), q, band);
    if (!q_head) return q_head;
    auto k_head = graph.matmul(name("k"), k, band);
    if (!k_head) return k_head;
    auto v_head = graph.matmul(name("v"), v, band);
    if (!v_head) return v_head;
    auto k_transpose = graph.transpose(name("k_transpose"), *k_head, {1, 0});
    if (!k_transpose) return k_transpose;
    auto scores = graph.matmul(name("scores"), *q_head, *k_transpose);
    if (!scores) return scores;
    auto scaled = graph.mul(name("scaled_scores"), *scores, scale);
    if (!scaled) return scaled;
    auto softmax = graph.softmax(name("softmax"), *scaled, 1);
    if (!softmax) return softmax;
    auto head_context = graph.matmul(name("context"), *softmax, *v_head);
    if (!head_context) return head_context;
    auto placement = graph.transpose(name("columns_transpose"), band, {1, 0});
    if (!placement) return placement;
    const bool only = config.heads == 1;
    auto placed =
        graph.matmul(only ? prefix + "attention_context" : name("placed"), *head_context, *placement);
    if (!placed) return placed;
    if (!context) {
      context = *placed;
      continue;
    }
    const bool last = head + 1 == config.heads;
    auto sum = graph.add(last ? prefix + "attention_context" : name("context_sum"), *context, *placed);
    if (!sum) return sum;
    context = *sum;
  }
  return *context;
}

// Appends one block's weights and operations to `graph`, reading `input`, with every
// name prefixed by `prefix`; returns the block's result "ffn_residual".
Result<TensorId> append_block(Graph& graph, const EncoderConfig& config, const std::string& prefix,
                              TensorId input, Attention attention) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto name = [&prefix](const char* base) { return prefix + base; };

  const TensorId wq = graph.weight(name("wq"), {h, h});
  const TensorId wk = graph.weight(name("wk"), {h, h});
  const TensorId wv = graph.weight(name("wv"), {h, h});
  const TensorId wo = graph.weight(name("wo"), {h, h});
  const TensorId w1 = graph.weight(name("w1"), {h, f});
  const TensorId w2 = graph.weight(name("w2"), {f, h});
  // The per-head constants, declared with the weights.
  std::vector<TensorId> columns;
  std::optional<TensorId> scale;
  if (attention == Attention::Heads) {
    for (std::uint64_t head = 0; head < config.heads; ++head) {
      columns.push_back(graph.weight(prefix + head_columns_name(head), {h, h / config.heads}));
    }
    scale = graph.weight(name(kAttentionScale), {config.sequence, config.sequence});
  }

  // Each step needs the one before; the first error ends the block.
  auto norm1 = graph.layer_norm(name("norm1"), input, kNormEpsilon);
  if (!norm1) return norm1;
  auto q = graph.matmul(name("q"), *norm1, wq);
  if (!q) return q;
  auto k = graph.matmul(name("k"), *norm1, wk);
  if (!k) return k;
  auto v = graph.matmul(name("v"), *norm1, wv);
  if (!v) return v;
  Result<TensorId> context = attention == Attention::Heads
                                 ? append_heads(graph, config, prefix, columns, *scale, *q, *k, *v)
                                 : append_plain_attention(graph, prefix, *q, *k, *v);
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

Result<Graph> encoder_heads_graph(EncoderConfig config) {
  if (auto valid = check_dimensions(config); !valid) return std::unexpected(valid.error());
  Graph graph;
  const TensorId input = graph.input("input", {config.sequence, config.hidden});
  Result<TensorId> output = append_block(graph, config, "", input, Attention::Heads);
  if (!output) return std::unexpected(output.error());
  graph.mark_output(*output);
  return graph;
}

Result<std::map<std::string, std::vector<float>>> encoder_heads_constants(EncoderConfig config) {
  if (auto valid = check_dimensions(config); !valid) return std::unexpected(valid.error());
  const std::uint64_t head_size = config.hidden / config.heads;
  const std::optional<std::uint64_t> scores = checked_mul(config.sequence, config.sequence);
  const std::optional<std::uint64_t> band = checked_mul(config.hidden, head_size);
  if (!scores || !band || *scores > SIZE_MAX / sizeof(float) || *band > SIZE_MAX / sizeof(float)) {
    return std::unexpected(CompileError::graph("encoder dimensions overflow"));
  }
  std::map<std::string, std::vector<float>> constants;
  // The reciprocal of the root the reference pass divides by: exact when the head size is
  // a power of 4, else within half a unit in the last place of it.
  constants.emplace(kAttentionScale,
                    std::vector<float>(*scores, 1.0F / std::sqrt(static_cast<float>(head_size))));
  for (std::uint64_t head = 0; head < config.heads; ++head) {
    std::vector<float> columns(*band, 0.0F);
    for (std::uint64_t column = 0; column < head_size; ++column) {
      columns[(head * head_size + column) * head_size + column] = 1.0F;
    }
    constants.emplace(head_columns_name(head), std::move(columns));
  }
  return constants;
}

Result<Graph> encoder_graph(EncoderConfig config) { return encoder_stack_graph(config, 1); }

Result<Graph> encoder_stack_graph(EncoderConfig config, std::uint64_t layers) {
  if (auto valid = check_dimensions(config); !valid) return std::unexpected(valid.error());
  if (layers == 0) return std::unexpected(CompileError::graph("invalid encoder layers"));

  Graph graph;
  TensorId current = graph.input("input", {config.sequence, config.hidden});
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    const std::string prefix = layers == 1 ? "" : "layer" + std::to_string(layer) + ".";
    Result<TensorId> output = append_block(graph, config, prefix, current, Attention::Plain);
    if (!output) return std::unexpected(output.error());
    current = *output;
  }
  graph.mark_output(current);
  return graph;
}

}  // namespace vok_compiler
