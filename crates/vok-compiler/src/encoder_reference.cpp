// The deterministic encoder weights and the single-precision reference forward pass.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/encoder.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler {
namespace {

constexpr float kLayerNormEpsilon = 1e-5f;

// rows x columns weights: element i is ((i*17 + salt*31) mod 101 - 50) / sqrt(50 rows).
std::vector<float> matrix(std::uint64_t rows, std::uint64_t columns, std::uint64_t salt) {
  // No matrix whose count overflows fits in memory; the allocation below fails as an
  // oversized one.
  const std::uint64_t count = saturating_mul(rows, columns);
  std::vector<float> values;
  values.reserve(count);
  if (count == 0) {
    return values;  // the zero divisor of a zero row count is never used
  }
  const float divisor = std::sqrt(static_cast<float>(rows) * 50.0f);
  for (std::uint64_t index = 0; index < count; ++index) {
    const std::uint64_t n = index * 17 + salt * 31;
    const std::uint64_t residue = n % 101;
    const float numerator = static_cast<float>(residue) - 50.0f;
    values.push_back(numerator / divisor);
  }
  return values;
}

// The element counts the forward pass works with, each known to fit 64 bits.
struct Extents {
  std::uint64_t sequence_hidden;    // S*H: input, q, k, v, context and result
  std::uint64_t hidden_hidden;      // H*H: wq, wk, wv, wo
  std::uint64_t hidden_feed;        // H*F: w1 and w2
};

[[nodiscard]] Result<Extents> extents(const EncoderConfig& config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const std::optional<std::uint64_t> sequence_hidden = checked_mul(s, h);
  const std::optional<std::uint64_t> hidden_hidden = checked_mul(h, h);
  const std::optional<std::uint64_t> hidden_feed = checked_mul(h, f);
  if (!sequence_hidden || !checked_mul(s, s) || !checked_mul(s, f) || !hidden_hidden || !hidden_feed) {
    return std::unexpected(CompileError::graph("encoder dimensions overflow"));
  }
  return Extents{*sequence_hidden, *hidden_hidden, *hidden_feed};
}

[[nodiscard]] Result<void> check_weights(const EncoderWeights& weights, const Extents& extent) {
  struct Required {
    const char* name;
    const std::vector<float>& values;
    std::uint64_t count;
  };
  const Required required[] = {
      {"wq", weights.wq, extent.hidden_hidden}, {"wk", weights.wk, extent.hidden_hidden},
      {"wv", weights.wv, extent.hidden_hidden}, {"wo", weights.wo, extent.hidden_hidden},
      {"w1", weights.w1, extent.hidden_feed},   {"w2", weights.w2, extent.hidden_feed},
  };
  for (const Required& weight : required) {
    if (static_cast<std::uint64_t>(weight.values.size()) < weight.count) {
      return std::unexpected(
          CompileError::graph("encoder weight " + std::string(weight.name) + " too small"));
    }
  }
  return {};
}

// Multi-head attention of q, k and v (S x H each) into `context` (S x H, zeros). Heads
// own bands of head_size = H / N columns; columns past N * head_size stay untouched.
// Row by row: a row's scores are computed, normalised and used before the next row's,
// so only one row of S scores is ever held. Each score, softmax and context element is
// the same sequence of float operations as over the whole S x S matrix, since every
// step works within one row.
void attend(const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
            std::uint64_t sequence, std::uint64_t hidden, std::uint64_t heads,
            std::vector<float>& context) {
  const std::uint64_t head_size = hidden / heads;
  // A head without columns writes no context element, so its scores cannot matter.
  if (head_size == 0 || sequence == 0) {
    return;
  }
  const float root = std::sqrt(static_cast<float>(head_size));
  std::vector<float> scores(sequence, 0.0f);
  for (std::uint64_t head = 0; head < heads; ++head) {
    const std::uint64_t first_column = head * head_size;
    for (std::uint64_t row = 0; row < sequence; ++row) {
      for (std::uint64_t column = 0; column < sequence; ++column) {
        float sum = 0.0f;
        for (std::uint64_t inner = 0; inner < head_size; ++inner) {
          const std::uint64_t index = first_column + inner;
          const float product = q[row * hidden + index] * k[column * hidden + index];
          sum = sum + product;
        }
        scores[column] = sum / root;
      }

      softmax_rows(scores, 1, sequence);

      for (std::uint64_t inner = 0; inner < head_size; ++inner) {
        const std::uint64_t index = first_column + inner;
        float sum = 0.0f;
        for (std::uint64_t column = 0; column < sequence; ++column) {
          const float product = scores[column] * v[column * hidden + index];
          sum = sum + product;
        }
        context[row * hidden + index] = sum;
      }
    }
  }
}

// The feed-forward layer with its residual, row by row: each row's F-wide hidden
// activation is built, passed through GELU and projected back before the next row's, so
// only one row of F values is ever held. Each element is the same sequence of float
// operations as with whole S x F matrices, since matmul sums every element on its own.
std::vector<float> feed_forward(const std::vector<float>& norm2, const std::vector<float>& residual1,
                                const EncoderWeights& weights, std::uint64_t sequence,
                                std::uint64_t hidden, std::uint64_t width) {
  std::vector<float> result(sequence * hidden, 0.0f);
  const std::span<const float> rows(norm2);
  for (std::uint64_t row = 0; row < sequence; ++row) {
    std::vector<float> activation = matmul(rows.subspan(row * hidden, hidden), weights.w1, 1, hidden, width);
    for (float& value : activation) {
      value = gelu(value);
    }
    const std::vector<float> down = matmul(activation, weights.w2, 1, width, hidden);
    for (std::uint64_t column = 0; column < hidden; ++column) {
      result[row * hidden + column] = residual1[row * hidden + column] + down[column];
    }
  }
  return result;
}

}  // namespace

EncoderWeights EncoderWeights::deterministic(EncoderConfig config) {
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  EncoderWeights weights;
  weights.wq = matrix(h, h, 1);
  weights.wk = matrix(h, h, 2);
  weights.wv = matrix(h, h, 3);
  weights.wo = matrix(h, h, 4);
  weights.w1 = matrix(h, f, 5);
  weights.w2 = matrix(f, h, 6);
  return weights;
}

Result<std::vector<float>> encoder_reference(EncoderConfig config, std::span<const float> input,
                                             const EncoderWeights& weights) {
  const Result<Extents> extent = extents(config);
  if (!extent) {
    return std::unexpected(extent.error());
  }
  if (static_cast<std::uint64_t>(input.size()) != extent->sequence_hidden) {
    return std::unexpected(CompileError::graph("encoder input size mismatch"));
  }
  // The head width divides by the head count.
  if (config.heads == 0) {
    return std::unexpected(CompileError::graph("invalid encoder heads"));
  }
  if (const Result<void> fits = check_weights(weights, *extent); !fits) {
    return std::unexpected(fits.error());
  }

  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const std::uint64_t count = extent->sequence_hidden;
  // An empty input gives an empty result. Computing it anyway could walk the rows of a
  // huge S when H is 0.
  if (count == 0) {
    return std::vector<float>{};
  }

  const std::vector<float> norm1 = layer_norm(input, s, h, kLayerNormEpsilon);
  const std::vector<float> q = matmul(norm1, weights.wq, s, h, h);
  const std::vector<float> k = matmul(norm1, weights.wk, s, h, h);
  const std::vector<float> v = matmul(norm1, weights.wv, s, h, h);

  std::vector<float> context(count, 0.0f);
  attend(q, k, v, s, h, config.heads, context);

  const std::vector<float> projected = matmul(context, weights.wo, s, h, h);
  std::vector<float> residual1(count, 0.0f);
  for (std::uint64_t i = 0; i < count; ++i) {
    residual1[i] = input[i] + projected[i];
  }

  const std::vector<float> norm2 = layer_norm(residual1, s, h, kLayerNormEpsilon);
  return feed_forward(norm2, residual1, weights, s, h, f);
}

}  // namespace vok_compiler
