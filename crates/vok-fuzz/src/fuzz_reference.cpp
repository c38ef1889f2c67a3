// Fuzz target for the reference path: the four kernels and the encoder forward pass on
// small decoded dimensions, arrays of any length (short ones included) and any float
// bits. A kernel must refuse a short array without touching memory outside it, the
// forward pass must report exactly the documented errors, and every result must repeat
// bit for bit.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "vok_compiler/lib.hpp"

namespace vok_compiler::fuzz {
namespace {

// Also the fallback size passed to decode_array when a product overflows. No decoded array is that
// long, and holds rejects the missing count itself.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Bit-for-bit equality, so that NaN results compare equal to themselves.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  // The empty test comes first because an empty span may hold a null pointer, which memcmp must
  // not be given even for zero bytes. Comparing bytes also tells 0.0 from -0.0, which == would
  // not.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

// Five of the eight choices give 1 to 9, so most shapes are small enough to run; the others probe
// zero and overflow. The huge values sit around the 64-bit edge: (2^32 - 1) * (2^32 + 1) is
// exactly kMax64 and still fits, while 2^32 * 2^32 is one more and does not.
std::uint64_t decode_size(FuzzedDataProvider& in) {
  static constexpr std::array<std::uint64_t, 7> kHuge = {
      1ULL << 31, (1ULL << 32) - 1, 1ULL << 32, (1ULL << 32) + 1, 1ULL << 62, 1ULL << 63, kMax64};
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return 0;
    case 1: return in.PickValueInArray(kHuge);
    case 2: return in.ConsumeIntegral<std::uint64_t>();
    default: return in.ConsumeIntegralInRange<std::uint64_t>(1, 9);
  }
}

// Half of the choices give multiples of 0.125 from -8 to 8, which a float holds exactly: -13
// becomes -1.625. Case 1 reaches every bit pattern, including subnormals and NaNs with any
// payload.
float decode_float(FuzzedDataProvider& in) {
  static constexpr std::array<float, 8> kSpecial = {
      0.0F, -0.0F, 1.0F, -1000.0F, std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::max()};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.PickValueInArray(kSpecial);
    case 1: return std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
    default: return static_cast<float>(in.ConsumeIntegralInRange<int>(-64, 64)) / 8.0F;
  }
}

// An array of about `wanted` floats: exactly, one short, one long, or any small length.
std::vector<float> decode_array(FuzzedDataProvider& in, std::uint64_t wanted) {
  // The cap keeps allocation small and stops `bounded + 1` from wrapping to 0 when wanted is
  // kMax64. No array exceeds 4097 floats, so a larger wanted count always yields a short one.
  const std::uint64_t bounded = std::min<std::uint64_t>(wanted, 4096);
  std::uint64_t length = bounded;
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    // Lengths are unsigned, so 0 - 1 would wrap to a huge size.
    case 0: length = bounded == 0 ? 0 : bounded - 1; break;
    case 1: length = bounded + 1; break;
    case 2: length = in.ConsumeIntegralInRange<std::uint64_t>(0, 64); break;
    default: break;
  }
  std::vector<float> values(length);
  // Once the input bytes run out, the provider returns the lowest value of each range, so the
  // remaining elements become 0.0.
  for (float& value : values) value = decode_float(in);
  return values;
}

// A missing count means the product overflowed, and no array holds that. Longer arrays pass, and
// an empty one holds a count of 0.
bool holds(const std::vector<float>& values, std::optional<std::uint64_t> count) {
  return count && values.size() >= *count;
}

void fuzz_matmul(FuzzedDataProvider& in) {
  const std::uint64_t rows = decode_size(in);
  const std::uint64_t inner = decode_size(in);
  const std::uint64_t columns = decode_size(in);
  const auto left_count = checked_mul(rows, inner);
  const auto right_count = checked_mul(inner, columns);
  const auto output_count = checked_mul(rows, columns);
  const std::vector<float> left = decode_array(in, left_count.value_or(kMax64));
  const std::vector<float> right = decode_array(in, right_count.value_or(kMax64));
  // The output count needs its own test: with rows and columns of 2^32 and inner 0, both inputs
  // need 0 floats and fit, yet rows * columns overflows and matmul must refuse.
  const bool accepted = holds(left, left_count) && holds(right, right_count) && output_count;
  // A product of arrays that fit can still ask for a huge result (rows x 0 x columns).
  if (accepted && *output_count > (1U << 20)) return;

  const std::vector<float> result = matmul(left, right, rows, inner, columns);
  // A refusal shows as an empty result, which is also the right answer for an accepted shape with
  // no output elements.
  FUZZ_CHECK(result.size() == (accepted ? *output_count : 0), "matmul result size");
  FUZZ_CHECK(same_bits(result, matmul(left, right, rows, inner, columns)), "matmul repeats");
}

void fuzz_layer_norm(FuzzedDataProvider& in) {
  const std::uint64_t rows = decode_size(in);
  const std::uint64_t columns = decode_size(in);
  const auto count = checked_mul(rows, columns);
  const std::vector<float> input = decode_array(in, count.value_or(kMax64));
  const float epsilon = decode_float(in);
  const std::vector<float> result = layer_norm(input, rows, columns, epsilon);
  // An accepted result is as long as the input, not rows * columns: a 2 x 3 shape with 7 floats
  // gives 7 back, and index 6 must be +0.0.
  FUZZ_CHECK(result.size() == (holds(input, count) ? input.size() : 0), "layer_norm result size");
  // After a refusal the result is empty, so the fallback of 0 starts a loop that never runs.
  // Comparing bits rules out -0.0 in the excess.
  for (std::size_t i = count.value_or(0); i < result.size(); ++i) {
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(result[i]) == 0, "layer_norm excess is +0.0");
  }
  FUZZ_CHECK(same_bits(result, layer_norm(input, rows, columns, epsilon)), "layer_norm repeats");
}

void fuzz_softmax(FuzzedDataProvider& in) {
  const std::uint64_t rows = decode_size(in);
  const std::uint64_t columns = decode_size(in);
  const auto count = checked_mul(rows, columns);
  const std::vector<float> original = decode_array(in, count.value_or(kMax64));
  // softmax_rows works in place, so the original is kept to show what changed and to start the
  // second run from the same values.
  std::vector<float> values = original;
  softmax_rows(values, rows, columns);
  if (!holds(original, count)) {
    FUZZ_CHECK(same_bits(values, original), "a refused softmax_rows changed its values");
    return;
  }
  for (std::size_t i = *count; i < values.size(); ++i) {
    FUZZ_CHECK(std::bit_cast<std::uint32_t>(values[i]) == std::bit_cast<std::uint32_t>(original[i]),
               "softmax_rows touched the excess");
  }
  std::vector<float> again = original;
  softmax_rows(again, rows, columns);
  FUZZ_CHECK(same_bits(values, again), "softmax_rows repeats");
}

void fuzz_gelu(FuzzedDataProvider& in) {
  const float value = decode_float(in);
  FUZZ_CHECK(std::bit_cast<std::uint32_t>(gelu(value)) == std::bit_cast<std::uint32_t>(gelu(value)),
             "gelu repeats");
}

void fuzz_encoder(FuzzedDataProvider& in) {
  EncoderConfig config;
  config.sequence = decode_size(in);
  config.hidden = decode_size(in);
  // Half of the draws keep heads within 0 to 9, so the zero-heads error is reached often.
  config.heads = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 9) : decode_size(in);
  config.feed_forward = decode_size(in);
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  const auto input_count = checked_mul(s, h);
  const auto square = checked_mul(h, h);
  const auto wide = checked_mul(h, f);
  const std::vector<float> input = decode_array(in, input_count.value_or(kMax64));

  EncoderWeights weights;
  // The bound keeps each generated matrix within 64 x 64. The flag is drawn only when both sizes
  // pass, so larger shapes use no input for it.
  if (h <= 64 && f <= 64 && in.ConsumeBool()) {
    weights = EncoderWeights::deterministic(config);
  } else {
    for (std::vector<float>* matrix : {&weights.wq, &weights.wk, &weights.wv, &weights.wo}) {
      *matrix = decode_array(in, square.value_or(kMax64));
    }
    weights.w1 = decode_array(in, wide.value_or(kMax64));
    weights.w2 = decode_array(in, wide.value_or(kMax64));
  }

  // The errors in their documented order.
  std::optional<CompileError> expected;
  // s * s and s * f match no array here but must fit too: with s = 2^32 and h = 0 the other
  // products are 0, yet s * s overflows.
  if (!input_count || !checked_mul(s, s) || !checked_mul(s, f) || !square || !wide) {
    // The input must match its count exactly, while a weight may be longer than needed.
    expected = CompileError::graph("encoder dimensions overflow");
  } else if (input.size() != *input_count) {
    expected = CompileError::graph("encoder input size mismatch");
  } else if (config.heads == 0) {
    // Zero is the only head count refused: hidden 5 with 2 heads is expected to succeed.
    expected = CompileError::graph("invalid encoder heads");
  } else {
    // The order matters: if wq and w1 are both short, the error must name wq.
    const std::array<std::pair<const char*, bool>, 6> fits = {{
        {"wq", holds(weights.wq, square)}, {"wk", holds(weights.wk, square)},
        {"wv", holds(weights.wv, square)}, {"wo", holds(weights.wo, square)},
        {"w1", holds(weights.w1, wide)}, {"w2", holds(weights.w2, wide)}}};
    for (const auto& [name, fit] : fits) {
      if (!fit) {
        expected = CompileError::graph("encoder weight " + std::string(name) + " too small");
        break;
      }
    }
  }

  const Result<std::vector<float>> result = encoder_reference(config, input, weights);
  if (expected) {
    // The whole error is compared, so a changed message fails as well. The conditional avoids
    // reading an error from a successful result.
    FUZZ_CHECK(!result && result.error() == *expected,
               result ? std::string("accepted") : rendered(result.error()));
    return;
  }
  FUZZ_CHECK(result.has_value(), rendered(result.error()));
  FUZZ_CHECK(result->size() == *input_count, "encoder result size");
  const Result<std::vector<float>> again = encoder_reference(config, input, weights);
  FUZZ_CHECK(again && same_bits(*result, *again), "encoder_reference repeats");
}

}  // namespace

// The first draw picks the target, and 4 reaches the default, so a new case needs a wider range
// too. Changing the order of draws changes what saved inputs decode to. Empty data picks matmul
// with all sizes 0.
int run(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: fuzz_matmul(in); break;
    case 1: fuzz_layer_norm(in); break;
    case 2: fuzz_softmax(in); break;
    case 3: fuzz_gelu(in); break;
    default: fuzz_encoder(in); break;
  }
  return 0;
}

}  // namespace vok_compiler::fuzz

// libFuzzer calls this many times in one process, so no state may carry over between runs.
// Failures surface through FUZZ_CHECK, not the return value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return vok_compiler::fuzz::run(data, size);
}
