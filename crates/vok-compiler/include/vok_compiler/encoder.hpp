// The ready-made workload: one transformer encoder block as a graph, its deterministic
// weights, and its single-precision reference forward pass.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "graph.hpp"

namespace vok_compiler {

// Dimensions of one encoder block. S = sequence, H = hidden, N = heads, F = feed_forward.
struct EncoderConfig {
  std::uint64_t sequence = 32;      // rows of the input, one per sequence position
  std::uint64_t hidden = 64;        // width of the input and of every attention matrix
  std::uint64_t heads = 4;          // attention heads of the reference pass
  std::uint64_t feed_forward = 256; // width of the feed-forward layer

  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Builds the block as 22 tensors and 15 operations with the single output
// "ffn_residual". Graph "invalid encoder dimensions" when hidden, sequence or heads is
// 0 or hidden is not a multiple of heads. feed_forward is not checked here; a zero
// feed_forward is rejected when the graph is validated.
//
// This graph is not the function encoder_reference computes: its attention is one head
// over the full width H with unscaled scores, whatever config.heads says (heads is only
// checked). evaluate() of it differs from encoder_reference on any input whose rows differ
// after normalisation. encoder_heads_graph is the block that encoder_reference computes.
[[nodiscard]] Result<Graph> encoder_graph(EncoderConfig config);

// The block as encoder_reference computes it: N attention heads over column bands of
// width d = H / N, each head's scores multiplied by 1 / sqrt(d) before the row softmax.
// Built from the same builder operations as encoder_graph, with its names for the shared
// tensors ("input", the six weights "wq" to "w2", "norm1", "q", "k", "v",
// "attention_context", "attention_projection", ..., the single output "ffn_residual");
// head i adds tensors named "head{i}.…" and reads two constant weight tensors besides
// the six of encoder_graph: "head{i}.columns" [H, d], which selects its band, and
// "attention_scale" [S, S], shared by all heads. encoder_heads_constants gives their
// values. evaluate() of it with those constants, the input and the weights of
// encoder_reference matches encoder_reference within a few units in the last place: the
// band selections copy values exactly, and only the scale (a product with the reciprocal
// instead of a division by the root) can round differently, never when d is a power of 4.
// Errors: those of encoder_graph.
[[nodiscard]] Result<Graph> encoder_heads_graph(EncoderConfig config);

// The values of encoder_heads_graph's constant weight tensors, by name: "attention_scale"
// (S x S, every element 1 / sqrt(d) in single precision) and, for each head i,
// "head{i}.columns" (H x d, row-major, element (i d + c, c) 1 and every other 0). Graph
// "invalid encoder dimensions" as in encoder_graph, "encoder dimensions overflow" when S*S
// or H*d elements cannot be held.
[[nodiscard]] Result<std::map<std::string, std::vector<float>>> encoder_heads_constants(EncoderConfig config);

// A stack of `layers` encoder blocks, each with its own weights, the output of one
// block the input of the next; the last block's output is the graph's single output.
// With one layer this is exactly encoder_graph(config). With more, every tensor of
// block i (from 0) is named "layer{i}." followed by its name in a single block, except
// the graph's "input". Errors: those of encoder_graph, and Graph "invalid encoder
// layers" when layers is 0.
[[nodiscard]] Result<Graph> encoder_stack_graph(EncoderConfig config, std::uint64_t layers);

// The six weight matrices of one block, row-major, rows = input features.
struct EncoderWeights {
  std::vector<float> wq;  // H x H
  std::vector<float> wk;  // H x H
  std::vector<float> wv;  // H x H
  std::vector<float> wo;  // H x H
  std::vector<float> w1;  // H x F
  std::vector<float> w2;  // F x H

  // Element i of a matrix with R rows and salt s is ((i*17 + s*31) mod 101 - 50) /
  // sqrt(50 R) in single precision; salts 1 to 6 in field order. Never fails.
  [[nodiscard]] static EncoderWeights deterministic(EncoderConfig config);

  friend bool operator==(const EncoderWeights&, const EncoderWeights&) = default;
};

// The block's forward pass on an S x H row-major input: pre-normalised multi-head
// attention with a residual, then a pre-normalised GELU feed-forward with a residual.
// Each of the N heads attends over its own band of H / N columns with its scores divided
// by sqrt(H / N): the function of encoder_heads_graph, not of encoder_graph.
// Bit-reproducible. Works a row at a time where it can: besides the weights it holds
// about ten S x H arrays, one row of S attention scores and one row of F feed-forward
// values, never an S x S or S x F matrix; its time grows with S*S*H + S*H*F.
// Errors, all Graph and checked before anything is computed:
//   "encoder dimensions overflow"     S*H, S*S, S*F, H*H or H*F does not fit 64 bits
//   "encoder input size mismatch"     input.size() != S*H
//   "invalid encoder heads"           heads == 0
//   "encoder weight {name} too small" a matrix holds fewer elements than its shape needs
[[nodiscard]] Result<std::vector<float>> encoder_reference(EncoderConfig config,
                                                           std::span<const float> input,
                                                           const EncoderWeights& weights);

}  // namespace vok_compiler
