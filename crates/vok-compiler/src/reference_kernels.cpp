/*
 * Computes the tensor operations with plain scalar float loops: matrix products, row
 * normalisations, activations, broadcasting, copies and the vision kernels. Functions that return
 * an array first check that the sizes fit 64 bits and the spans are long enough, and return an
 * empty vector if not; the loops after that index without checks. The internal functions hold the
 * arithmetic for one row or a range of the result and leave the checks to their callers, and the
 * public ones run them over the whole result. Sums go in a fixed order, since another order would
 * round differently.
 */
#include "vok_compiler/reference_kernels.hpp"

#include "index_walk.hpp"
#include "reference_kernels_internal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_compiler {
namespace {

// True when `count` is known (its product fit 64 bits) and that many elements fit in an
// array of `size` elements.
[[nodiscard]] bool holds(std::size_t size, std::optional<std::uint64_t> count) {
  // A longer array passes too; the elements past the count are then not read.
  return count && static_cast<std::uint64_t>(size) >= *count;
}

}  // namespace

// Multiplies row-major matrices, left rows x inner and right inner x columns. With inner == 0 each
// sum is empty and the result is all zeros, which is not the same as the empty vector given for a
// refused or empty product.
std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                          std::uint64_t rows, std::uint64_t inner, std::uint64_t columns) {
  const std::optional<std::uint64_t> output_count = checked_mul(rows, columns);
  if (!output_count || !holds(left.size(), checked_mul(rows, inner)) ||
      !holds(right.size(), checked_mul(inner, columns))) {
    return {};
  }
  // An empty result needs no work; looping over its rows could take 2^64 steps.
  if (*output_count == 0) {
    return {};
  }

  std::vector<float> output(*output_count, 0.0f);
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::uint64_t column = 0; column < columns; ++column) {
      float sum = 0.0f;
      for (std::uint64_t k = 0; k < inner; ++k) {
        // The terms are added one at a time with k rising, starting from +0. Float addition is not
        // associative, so reordering or grouping these steps can change the last bits.
        const float product = left[row * inner + k] * right[k * columns + column];
        sum = sum + product;
      }
      output[row * columns + column] = sum;
    }
  }
  return output;
}

// Makes separate passes for the mean, the variance about it and the output. The variance divides
// by the width, not by the width less one: with epsilon 0, {1, 3} has mean 2 and variance 1 and
// becomes {-1, 1}.
void internal::layer_norm_row(std::span<const float> values, float epsilon, std::span<float> out) {
  const float width = static_cast<float>(values.size());

  // -0 is the exact neutral start: -0 + x is x for every x, while +0 would turn a sum of negative
  // zeros into +0.
  float total = -0.0f;
  for (const float value : values) {
    total = total + value;
  }
  const float mean = total / width;

  float squares = -0.0f;
  for (const float value : values) {
    const float difference = value - mean;
    const float square = difference * difference;
    squares = squares + square;
  }
  const float variance = squares / width;

  // Epsilon goes in under the root: a constant row has variance 0, and a positive epsilon keeps
  // the scale finite so that the row becomes zeros.
  const float root = std::sqrt(variance + epsilon);
  // Elements are multiplied by this reciprocal. Dividing each by the root instead would round
  // differently in some last bits.
  const float scale = 1.0f / root;

  // Element i is read before out[i] is written, so out may be values itself.
  for (std::size_t column = 0; column < values.size(); ++column) {
    const float difference = values[column] - mean;
    out[column] = difference * scale;
  }
}

namespace {

// Runs `row_kernel` (a normalisation of one row) over each row of a rows x columns matrix.
template <typename RowKernel>
std::vector<float> normalise_rows(std::span<const float> input, std::uint64_t rows, std::uint64_t columns,
                                  float epsilon, RowKernel row_kernel) {
  // With no columns the product is 0 and passes for any row count, which is why that case must
  // return before the row loop: it could otherwise run for nearly 2^64 rounds.
  if (!holds(input.size(), checked_mul(rows, columns))) {
    return {};
  }
  // Sized like the input, not rows * columns; elements past the last row stay zero.
  std::vector<float> output(input.size(), 0.0f);
  // A row without columns writes nothing, so skipping such rows changes no result.
  if (columns == 0) {
    return output;
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    row_kernel(input.subspan(row * columns, columns), epsilon,
               std::span<float>(output).subspan(row * columns, columns));
  }
  return output;
}

}  // namespace

// One row is handled at a time by layer_norm_row, so rows do not affect each other.
std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows,
                              std::uint64_t columns, float epsilon) {
  return normalise_rows(input, rows, columns, epsilon, &internal::layer_norm_row);
}

// Works in place and reports nothing: if the span is too short for the shape, the values stay as
// they were. The passes over a row must keep their order, since the shift needs the row's maximum
// and the division needs the finished total.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns) {
  if (!holds(values.size(), checked_mul(rows, columns))) {
    return;
  }
  // A row without columns is left as it is, so skipping such rows changes no result.
  if (columns == 0) {
    return;
  }
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::span<float> elements = values.subspan(row * columns, columns);

    // `>` is false against NaN, so a NaN element never becomes the maximum.
    float maximum = -std::numeric_limits<float>::infinity();
    for (const float element : elements) {
      if (element > maximum) {
        maximum = element;
      }
    }

    // With the maximum taken out, the largest exponent is 0 and expf cannot overflow: {1000, 1000}
    // shifts to {0, 0}, becomes {1, 1} with total 2, and ends as {0.5, 0.5}. A NaN or +infinity in
    // the row makes the total NaN, and with it the whole row.
    float total = 0.0f;
    for (float& element : elements) {
      const float shifted = element - maximum;
      element = ::expf(shifted);
      total = total + element;
    }

    for (float& element : elements) {
      element = element / total;
    }
  }
}

// The form built on tanh; gelu_erf uses the error function, and the two differ slightly. Where the
// tangent rounds to 1, as for large positive values, half * 2 gives back the value itself.
float gelu(float value) {
  const float half = 0.5f * value;
  const float square = value * value;
  const float cube = value * square;
  const float scaled_cube = 0.044715f * cube;
  const float inner = value + scaled_cube;
  const float argument = 0.7978846f * inner;
  const float tangent = ::tanhf(argument);
  const float one_plus = 1.0f + tangent;
  return half * one_plus;
}

float relu(float value) {
  // NaN > 0 is false, so without this line a NaN would come out as 0. A negative zero does become
  // +0 below.
  if (std::isnan(value)) return value;
  return value > 0.0f ? value : 0.0f;
}

// Each branch passes expf an exponent that is not positive, so it cannot overflow. At -100 the
// first form would compute expf(100), which is infinite in float, and return 0, where the second
// keeps a tiny positive result.
float sigmoid(float value) {
  if (value >= 0.0f) {
    const float power = ::expf(-value);
    const float denominator = 1.0f + power;
    return 1.0f / denominator;
  }
  const float power = ::expf(value);  // NaN arrives here and stays NaN
  const float denominator = 1.0f + power;
  return power / denominator;
}

float silu(float value) {
  // The product would be -infinity * 0, which is NaN. The limit is zero, approached from below,
  // hence the negative sign.
  if (value == -std::numeric_limits<float>::infinity()) return -0.0f;
  return value * sigmoid(value);
}

float tanh(float value) { return ::tanhf(value); }

// Zero and NaN both fail the comparison and take the scaled branch: NaN stays NaN, and with a
// positive alpha -0 stays -0.
float leaky_relu(float value, float alpha) { return value > 0.0f ? value : alpha * value; }

float gelu_erf(float value) {
  // As in silu, the formula would multiply -infinity by 1 + erf(-infinity) = 0 and give NaN.
  if (value == -std::numeric_limits<float>::infinity()) return -0.0f;
  const float half = value * 0.5f;
  const float scaled = value * 0.70710678f;
  const float error_function = ::erff(scaled);
  const float one_plus = 1.0f + error_function;
  return half * one_plus;
}

// Broadcasting binary operations and rms_norm.
float apply_binary(BinaryOperation operation, float left, float right) {
  switch (operation) {
    case BinaryOperation::add: return left + right;
    case BinaryOperation::sub: return left - right;
    case BinaryOperation::mul: return left * right;
    case BinaryOperation::div: return left / right;
  }
  // A value outside the four cases is treated as add.
  return left + right;
}

// Broadcasts one way only: the result has the left shape, and the right operand is stretched to
// it. Shapes are aligned at their last axes, and each right dimension must be 1 or equal. For left
// {2, 3}, right {3} fits with offset 1, while right {2} is refused because 2 meets 3.
std::vector<float> broadcast_binary(BinaryOperation operation, std::span<const float> left,
                                    std::span<const std::uint64_t> left_shape, std::span<const float> right,
                                    std::span<const std::uint64_t> right_shape) {
  const std::size_t rank = left_shape.size();
  // Has to come before the subtraction below, which would wrap for a longer right shape.
  if (right_shape.size() > rank) return {};
  const std::size_t offset = rank - right_shape.size();
  for (std::size_t i = 0; i < right_shape.size(); ++i) {
    if (right_shape[i] != 1 && right_shape[i] != left_shape[offset + i]) return {};
  }
  const std::optional<std::uint64_t> count = element_count(left_shape);
  if (!holds(left.size(), count) || !holds(right.size(), element_count(right_shape))) return {};
  if (*count == 0) return {};

  std::vector<float> output(*count);
  // A single step list, for the right operand; the left one is read straight through by i. For
  // right {3} against left {2, 3} the walk's positions run 0, 1, 2, 0, 1, 2.
  const std::vector<std::vector<std::uint64_t>> steps{internal::broadcast_steps(right_shape, left_shape)};
  internal::IndexWalk walk(left_shape, steps);
  for (std::uint64_t i = 0; i < *count; ++i) {
    output[i] = apply_binary(operation, left[i], right[walk.position(0)]);
    walk.next();
  }
  return output;
}

// Divides by the root of the mean square without subtracting a mean: with epsilon 0, {1, 7} has
// squares 50, mean 25 and root 5, and becomes {0.2, 1.4}. The sum may start at +0, because a
// square is never -0.
void internal::rms_norm_row(std::span<const float> values, float epsilon, std::span<float> out) {
  const float width = static_cast<float>(values.size());
  float squares = 0.0f;
  for (const float value : values) {
    const float square = value * value;
    squares = squares + square;
  }
  const float mean = squares / width;
  const float root = ::sqrtf(mean + epsilon);
  const float scale = 1.0f / root;
  // Element i is read before out[i] is written, so out may be values itself.
  for (std::size_t column = 0; column < values.size(); ++column) {
    out[column] = values[column] * scale;
  }
}

std::vector<float> rms_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns,
                            float epsilon) {
  return normalise_rows(input, rows, columns, epsilon, &internal::rms_norm_row);
}

// Tensor operations.
std::vector<float> batch_matmul(std::span<const float> left, std::span<const float> right, std::uint64_t batches,
                                std::uint64_t rows, std::uint64_t inner, std::uint64_t columns, bool shared_right) {
  const std::optional<std::uint64_t> left_size = checked_mul(rows, inner);
  const std::optional<std::uint64_t> right_size = checked_mul(inner, columns);
  const std::optional<std::uint64_t> output_size = checked_mul(rows, columns);
  // Sizes are multiplied stepwise with checks, so an overflow anywhere leaves `total` empty and
  // the call is refused.
  const std::optional<std::uint64_t> total = output_size ? checked_mul(batches, *output_size) : std::nullopt;
  // A shared right operand needs only one matrix, otherwise there must be one for each batch. The
  // test for a zero total also keeps a huge batch count with empty matrices from looping.
  if (!left_size || !right_size || !total || !holds(left.size(), checked_mul(batches, *left_size)) ||
      !holds(right.size(), shared_right ? right_size : checked_mul(batches, *right_size)) || *total == 0) {
    return {};
  }
  std::vector<float> output;
  output.reserve(*total);
  for (std::uint64_t b = 0; b < batches; ++b) {
    const std::span<const float> right_batch =
        shared_right ? right.first(*right_size) : right.subspan(b * *right_size, *right_size);
    // Each batch goes through matmul, so its bits are those of a separate product. The sizes are
    // already checked and not zero, so the product cannot come back empty.
    const std::vector<float> product = matmul(left.subspan(b * *left_size, *left_size), right_batch, rows, inner, columns);
    output.insert(output.end(), product.begin(), product.end());
  }
  return output;
}

// Treats the input as outer x dimension x inner and keeps [start, end) of the middle axis. For
// outer 2, dimension 3, inner 2 and [1, 3), a row has 6 elements, 4 are kept, and the copies start
// at 2 and 8.
std::vector<float> slice(std::span<const float> input, std::uint64_t outer, std::uint64_t dimension,
                         std::uint64_t inner, std::uint64_t start, std::uint64_t end) {
  const std::optional<std::uint64_t> row = checked_mul(dimension, inner);
  const std::optional<std::uint64_t> count = row ? checked_mul(outer, *row) : std::nullopt;
  // An empty range is refused like one that runs past the dimension.
  if (!(start < end && end <= dimension) || !holds(input.size(), count) || *count == 0) return {};
  // Neither this product nor outer * kept can overflow: both are bounded by the input's count,
  // which is known and not zero here.
  const std::uint64_t kept = (end - start) * inner;
  std::vector<float> output;
  output.reserve(outer * kept);
  for (std::uint64_t o = 0; o < outer; ++o) {
    const auto from = input.begin() + static_cast<std::ptrdiff_t>(o * *row + start * inner);
    output.insert(output.end(), from, from + static_cast<std::ptrdiff_t>(kept));
  }
  return output;
}

// Joins the parts along their middle axis; part i is outer x dimensions[i] x inner. With outer 2,
// inner 1 and dimensions {1, 2}, the parts {1, 2} and {3, 4, 5, 6} give {1, 3, 4, 2, 5, 6}.
std::vector<float> concat(std::span<const std::span<const float>> parts, std::span<const std::uint64_t> dimensions,
                          std::uint64_t outer, std::uint64_t inner) {
  if (parts.size() != dimensions.size() || parts.empty()) return {};
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::optional<std::uint64_t> row = checked_mul(dimensions[i], inner);
    const std::optional<std::uint64_t> count = row ? checked_mul(outer, *row) : std::nullopt;
    // Also rejects an overflowed count, so reading *count below is valid.
    if (!holds(parts[i].size(), count)) return {};
    const std::optional<std::uint64_t> sum = checked_add(total, *count);
    if (!sum) return {};
    total = *sum;
  }
  // Parts without elements pass for any `outer`, so this return also prevents a very long loop
  // that copies nothing.
  if (total == 0) return {};
  std::vector<float> output;
  output.reserve(total);
  // The outer index must be the outer loop: the result takes one row from each part in turn, not
  // one whole part after another.
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::uint64_t row = dimensions[i] * inner;
      const auto from = parts[i].begin() + static_cast<std::ptrdiff_t>(o * row);
      output.insert(output.end(), from, from + static_cast<std::ptrdiff_t>(row));
    }
  }
  return output;
}

// Copies the table row named by each id, in the ids' order; repeated ids repeat the row. With 3
// columns, ids {2, 0} copy elements 6 to 8 and then 0 to 2.
std::vector<float> gather_rows(std::span<const float> table, std::uint64_t rows, std::uint64_t columns,
                               std::span<const float> ids) {
  const std::optional<std::uint64_t> total = checked_mul(ids.size(), columns);
  if (!total || *total == 0 || !holds(table.size(), checked_mul(rows, columns))) return {};
  // All ids are checked before anything is copied, so one bad id refuses the whole call. The range
  // test stands before the cast because converting a float that does not fit the integer is
  // undefined.
  for (const float id : ids) {
    // Written so that NaN is refused too; 2^63 bounds the conversion.
    if (!(id >= 0.0f && std::trunc(id) == id && id < 9.2e18f) || static_cast<std::uint64_t>(id) >= rows) return {};
  }
  std::vector<float> output;
  output.reserve(*total);
  for (const float id : ids) {
    const auto from = table.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(id) * columns);
    output.insert(output.end(), from, from + static_cast<std::ptrdiff_t>(columns));
  }
  return output;
}

// The vision kernels: conv2d, max_pool2d, global_avg_pool.
namespace {

// The positions p < count whose tap at p stride + offset lands inside the input, which
// spans [before, before + size) of the padded axis: [first, last), first == last when
// none does. before + size fits 64 bits (the padded size does); every step is written
// so that nothing wraps, whatever the stride and offset. Serves conv2d (p an output
// position, stride the operation's stride, offset a kernel tap's) and max_pool2d (p a
// kernel tap, stride the dilation, offset a window's start).
std::pair<std::uint64_t, std::uint64_t> inside(std::uint64_t count, std::uint64_t stride, std::uint64_t offset,
                                               std::uint64_t before, std::uint64_t size) {
  // The stride must not be zero. With count 3, stride 2, offset 0, before 1 and size 4, the taps
  // fall on 0, 2 and 4 of the padded axis and the input spans [1, 5): first is 1 and last is 3, so
  // position 0 is left out.
  const std::uint64_t first = offset >= before ? 0 : divide_up(before - offset, stride);
  const std::uint64_t end = before + size;
  const std::uint64_t last = offset >= end ? 0 : std::min(count, divide_up(end - offset, stride));
  // With a wide stride or a small count the first candidate can lie past `last`; clamping it makes
  // an empty result always show as equal ends.
  return {std::min(first, last), last};
}

}  // namespace

// Computes the output planes [first, last), numbered batch by batch with `outputs` planes in each,
// and writes them at their place in the whole output, so disjoint ranges do not touch each other's
// elements. It goes tap by tap and adds each tap's share to a whole plane; an output element still
// receives its terms in the order channel, kernel row, kernel column. The shapes must already
// agree, as conv2d checks.
void internal::conv2d_planes(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
                             const Shape& weight_shape, const Conv2d& params, const Shape& output_shape,
                             std::uint64_t first, std::uint64_t last, std::span<float> output) {
  const std::uint64_t channels = input_shape[1], height = input_shape[2], width = input_shape[3];
  const std::uint64_t outputs = weight_shape[0], group_channels = weight_shape[1];
  const std::uint64_t kernel_height = weight_shape[2], kernel_width = weight_shape[3];
  const std::uint64_t rows = output_shape[2], columns = output_shape[3];
  const std::uint64_t area = rows * columns;
  const std::uint64_t group_outputs = outputs / params.groups;
  const std::uint64_t top = params.padding[0], left = params.padding[1];
  for (std::uint64_t plane = first; plane < last; ++plane) {
    const std::uint64_t n = plane / outputs, o = plane % outputs;
    // Finds the first input channel of the plane's group. With 4 outputs in 2 groups of 3 channels
    // each, output 3 is in group 1 and reads channels 3 to 5.
    const std::uint64_t first_channel = o / group_outputs * group_channels;
    float* const out = output.data() + plane * area;
    // The taps below add to what is there, so the plane has to start at zero whatever the caller's
    // buffer holds.
    std::fill_n(out, area, 0.0f);
    for (std::uint64_t c = 0; c < group_channels; ++c) {
      const float* const source = input.data() + (n * channels + first_channel + c) * height * width;
      for (std::uint64_t ky = 0; ky < kernel_height; ++ky) {
        const std::uint64_t row_offset = ky * params.dilation[0];
        // Only output rows whose tap meets the input are visited. Padding is skipped and not
        // multiplied as zero, so an infinite weight makes no NaN there.
        const auto [y_first, y_last] = inside(rows, params.stride[0], row_offset, top, height);
        for (std::uint64_t kx = 0; kx < kernel_width; ++kx) {
          const std::uint64_t column_offset = kx * params.dilation[1];
          const auto [x_first, x_last] = inside(columns, params.stride[1], column_offset, left, width);
          // With no column to visit, x_first need not be a position inside the input, and the
          // pointer offset computed from it below could wrap.
          if (x_first == x_last) continue;
          const float tap = weight[((o * group_channels + c) * kernel_height + ky) * kernel_width + kx];
          const std::uint64_t step = params.stride[1];
          for (std::uint64_t y = y_first; y < y_last; ++y) {
            // Cannot wrap: from y_first on, the tap lies at or beyond the top padding.
            const std::uint64_t row = y * params.stride[0] + row_offset - top;
            const float* const in = source + row * width + (x_first * step + column_offset - left);
            float* const sums = out + y * columns;
            // `in` already points at the input for x_first, so the distance is counted from there.
            for (std::uint64_t x = x_first; x < x_last; ++x) {
              const float product = in[(x - x_first) * step] * tap;
              sums[x] = sums[x] + product;
            }
          }
        }
      }
    }
  }
}

std::vector<float> conv2d(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
                          const Shape& weight_shape, const Conv2d& params) {
  // Runs before the spans are checked and before any dimension is read by index.
  const Result<Shape> result_shape = conv2d_shape("conv2d", input_shape, weight_shape, params);
  if (!result_shape || !holds(input.size(), element_count(input_shape)) ||
      !holds(weight.size(), element_count(weight_shape))) {
    return {};
  }
  const std::optional<std::uint64_t> count = element_count(*result_shape);
  if (!count || *count == 0) return {};
  std::vector<float> output(*count, 0.0f);
  // Cannot overflow, being a factor of a count that is known and not zero.
  const std::uint64_t planes = (*result_shape)[0] * (*result_shape)[1];
  internal::conv2d_planes(input, input_shape, weight, weight_shape, params, *result_shape, 0, planes, output);
  return output;
}

// Padding takes no part in the maximum: it neither counts as zero nor hides negative values. A
// window that lies wholly in the padding gives -infinity.
std::vector<float> max_pool2d(std::span<const float> input, const Shape& input_shape, const MaxPool2d& params) {
  const Result<Shape> result_shape = max_pool2d_shape("max_pool2d", input_shape, params);
  if (!result_shape || !holds(input.size(), element_count(input_shape))) return {};
  const std::optional<std::uint64_t> count = element_count(*result_shape);
  if (!count || *count == 0) return {};
  const std::uint64_t height = input_shape[2], width = input_shape[3];
  const std::uint64_t rows = (*result_shape)[2], columns = (*result_shape)[3];
  const std::uint64_t top = params.padding[0], left = params.padding[1];

  std::vector<float> output(*count, 0.0f);
  // Counts through the result in the order plane, row, column, which is its row-major order, so
  // the loops must stay nested this way.
  std::uint64_t at = 0;
  for (std::uint64_t plane = 0; plane < input_shape[0] * input_shape[1]; ++plane) {
    for (std::uint64_t y = 0; y < rows; ++y) {
      // Only the taps that land inside the input are visited, found arithmetically: a
      // window may reach far into the padding.
      const std::uint64_t row_start = y * params.stride[0];
      // Here the roles are swapped compared with conv2d: the window is fixed and the range is over
      // its kernel taps, spaced by the dilation.
      const auto [ky_first, ky_last] = inside(params.kernel[0], params.dilation[0], row_start, top, height);
      for (std::uint64_t x = 0; x < columns; ++x) {
        const std::uint64_t column_start = x * params.stride[1];
        const auto [kx_first, kx_last] = inside(params.kernel[1], params.dilation[1], column_start, left, width);
        float best = -std::numeric_limits<float>::infinity();
        for (std::uint64_t ky = ky_first; ky < ky_last; ++ky) {
          // The range from inside() keeps the sum at or above the padding, so the subtraction does
          // not wrap.
          const std::uint64_t row = row_start + ky * params.dilation[0] - top;
          for (std::uint64_t kx = kx_first; kx < kx_last; ++kx) {
            const std::uint64_t column = column_start + kx * params.dilation[1] - left;
            const float value = input[(plane * height + row) * width + column];
            // A NaN, once held, stays; the first one met replaces any number.
            if (!std::isnan(best) && (std::isnan(value) || value > best)) best = value;
          }
        }
        output[at++] = best;
      }
    }
  }
  return output;
}

// Averages each plane of each batch item to one value: the elements are summed in order and
// divided once, so {1, 2, 3, 6} gives 12 / 4 = 3.
std::vector<float> global_avg_pool(std::span<const float> input, const Shape& input_shape) {
  const Result<Shape> result_shape = global_avg_pool_shape("global_avg_pool", input_shape);
  if (!result_shape || !holds(input.size(), element_count(input_shape))) return {};
  const std::optional<std::uint64_t> count = element_count(*result_shape);
  if (!count || *count == 0) return {};
  const std::uint64_t area = input_shape[2] * input_shape[3];  // fits: input's count does
  const float divisor = static_cast<float>(area);
  std::vector<float> output(*count, 0.0f);
  for (std::uint64_t plane = 0; plane < *count; ++plane) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < area; ++i) sum = sum + input[plane * area + i];
    output[plane] = sum / divisor;
  }
  return output;
}

// Selection with full broadcasting.
void internal::where_range(std::span<const std::span<const float>, 3> operands, std::span<const Shape, 3> shapes,
                           const Shape& result_shape, std::uint64_t first, std::uint64_t last,
                           std::span<float> output) {
  if (first >= last) return;
  std::vector<std::vector<std::uint64_t>> steps;
  for (const Shape& shape : shapes) steps.push_back(broadcast_steps(shape, result_shape));
  // Starts at result element `first`, so a range can be computed without the ones before it.
  // Positions 0, 1 and 2 follow the order of `operands` and `shapes`, which must therefore match.
  IndexWalk walk(result_shape, steps, first);
  const std::span<const float> condition = operands[0], on_true = operands[1], on_false = operands[2];
  for (std::uint64_t i = first; i < last; ++i) {
    // NaN compares unequal to zero, so it picks on_true; -0 equals zero.
    output[i] = condition[walk.position(0)] != 0.0f ? on_true[walk.position(1)] : on_false[walk.position(2)];
    walk.next();
  }
}

std::vector<float> where(std::span<const float> condition, const Shape& condition_shape,
                         std::span<const float> on_true, const Shape& true_shape, std::span<const float> on_false,
                         const Shape& false_shape) {
  const std::array<Shape, 3> shapes{condition_shape, true_shape, false_shape};
  // Any of the three operands may be stretched, the condition included, unlike in
  // broadcast_binary, where the left shape decides.
  const std::optional<Shape> result_shape = broadcast_shapes(shapes);
  if (!result_shape || !holds(condition.size(), element_count(condition_shape)) ||
      !holds(on_true.size(), element_count(true_shape)) || !holds(on_false.size(), element_count(false_shape))) {
    return {};
  }
  const std::optional<std::uint64_t> count = element_count(*result_shape);
  // The result can be larger than each operand, so its count is checked separately even though all
  // the operands fit.
  if (!count || *count == 0) return {};
  std::vector<float> output(*count);
  const std::array<std::span<const float>, 3> operands{condition, on_true, on_false};
  internal::where_range(operands, shapes, *result_shape, 0, *count, output);
  return output;
}

}  // namespace vok_compiler
