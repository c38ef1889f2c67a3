// Single-precision reference kernels on flat row-major float matrices. Every float
// operation is rounded on its own in a fixed order (no fused multiply-add, no
// reassociation), so equal inputs give bit-identical outputs.
//
// Short arrays: a kernel never reads or writes outside the arrays it is given. When an
// array holds fewer elements than its dimensions need, or the dimensions' product does
// not fit 64 bits, the call is refused: matmul and layer_norm return an empty array and
// softmax_rows leaves `values` unchanged. Longer arrays are accepted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"

namespace vok_compiler {

// rows x columns result of left (rows x inner) times right (inner x columns); each sum
// starts at +0.0 and adds the products in ascending k.
[[nodiscard]] std::vector<float> matmul(std::span<const float> left, std::span<const float> right,
                                        std::uint64_t rows, std::uint64_t inner,
                                        std::uint64_t columns);

// Row-wise (x - mean) / sqrt(variance + epsilon), population variance, no gain or bias.
// The result has input.size() elements; those past rows x columns are 0.
[[nodiscard]] std::vector<float> layer_norm(std::span<const float> input, std::uint64_t rows,
                                            std::uint64_t columns, float epsilon);

// Row-wise softmax in place, the row maximum subtracted first (NaN never becomes it).
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns);

// The tanh form of GELU: 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))).
[[nodiscard]] float gelu(float value);

// Element-wise activations. NaN gives NaN; the values at the infinities are the limits,
// but for leaky_relu as said.
// relu: x above zero, else +0 (so relu(-0) = +0).
[[nodiscard]] float relu(float value);
// sigmoid: 1 / (1 + exp(-x)) from zero up (sigmoid(-0) = 0.5), exp(x) / (1 + exp(x))
// below zero, so small results keep their relative precision.
[[nodiscard]] float sigmoid(float value);
// silu: x times sigmoid(x); silu(-inf) = -0, the limit, where the product would be NaN.
[[nodiscard]] float silu(float value);
// tanh: tanhf of the C library (tanh(-0) = -0).
[[nodiscard]] float tanh(float value);
// leaky_relu: x above zero, else alpha x, the product as it rounds (so leaky_relu(-0) = -0
// for alpha > 0, and leaky_relu(-inf) is NaN for alpha 0).
[[nodiscard]] float leaky_relu(float value, float alpha);
// The exact (erf) form of GELU: (0.5 x) (1 + erf(0.70710678 x)), each step rounded;
// gelu_erf(-inf) = -0, the limit.
[[nodiscard]] float gelu_erf(float value);
// One function of the map family on one value, every step in single precision as written
// (the C library's float functions: expf, logf, sqrtf, erff, sinf, ...):
//   abs |x|, neg -x, exp, log, sqrt, reciprocal 1 / x, erf, floor, ceil, round (halves to
//   even), sign (-1, 0 or 1; NaN stays NaN), sin, cos, tan, asin, acos, atan, sinh, cosh,
//   asinh, acosh, atanh;
//   softplus log(exp(x) + 1); softsign x / (1 + |x|);
//   elu x < 0 ? alpha (exp(x) - 1) : x;
//   selu x <= 0 ? beta (alpha exp(x) - alpha) : beta x (alpha and gamma of the operator);
//   celu max(0, x) + min(0, alpha (exp(x / alpha) - 1));
//   hard_sigmoid max(0, min(1, alpha x + beta)); hard_swish
//   x max(0, min(1, x (1 / 6) + 0.5));
//   mish x tanh(softplus(x)); clip min(max(x, alpha), beta) (NaN stays NaN);
//   thresholded_relu x > alpha ? x : 0;
//   shrink x < -beta ? x + alpha : x > beta ? x - alpha : 0 (alpha the bias, beta lambda).
[[nodiscard]] float map_value(MapFunction function, float value, float alpha, float beta);

// Broadcasting binary operations and rms_norm.
// The operation of a broadcasting binary kernel: left + right, left - right, left * right
// or left / right (IEEE division, not a product with the reciprocal), each rounded once.
enum class BinaryOperation : std::uint8_t { add, sub, mul, div };
// Result element i (row-major over left_shape) = left[i] op right[j], where j is the
// element of `right` (shaped right_shape) that i's position maps to when right_shape is
// aligned with left_shape at the last axis and its dimensions of 1 repeat. The result has
// left's element count. Refused (an empty result) when right_shape does not broadcast
// onto left_shape (at most left's rank, each dimension equal to the aligned one or 1), a
// shape's product does not fit 64 bits, or an array is short.
[[nodiscard]] std::vector<float> broadcast_binary(BinaryOperation operation, std::span<const float> left,
                                                  std::span<const std::uint64_t> left_shape,
                                                  std::span<const float> right,
                                                  std::span<const std::uint64_t> right_shape);
// The operation on one pair of elements, as broadcast_binary applies it.
[[nodiscard]] float apply_binary(BinaryOperation operation, float left, float right);

// Row-wise x / sqrt(mean(x^2) + epsilon), no gain: per row of n values the sum of the
// squares in ascending index from +0, mean = sum / n, r = 1 / sqrtf(mean + epsilon),
// y = x r. The result has input.size() elements; those past rows x columns are 0.
[[nodiscard]] std::vector<float> rms_norm(std::span<const float> input, std::uint64_t rows,
                                          std::uint64_t columns, float epsilon);

// Tensor operations. A refused call (short arrays, sizes past 64 bits, an id out of range)
// returns an empty array.
// batches products of left (batches x rows x inner) and right: batches x inner x columns,
// or one inner x columns matrix for every batch when `shared_right`; each batch is exactly
// `matmul`.
[[nodiscard]] std::vector<float> batch_matmul(std::span<const float> left, std::span<const float> right,
                                              std::uint64_t batches, std::uint64_t rows, std::uint64_t inner,
                                              std::uint64_t columns, bool shared_right);
// Indices [start, end) of the middle axis of input (outer x dimension x inner).
[[nodiscard]] std::vector<float> slice(std::span<const float> input, std::uint64_t outer, std::uint64_t dimension,
                                       std::uint64_t inner, std::uint64_t start, std::uint64_t end);
// parts[i] (outer x dimensions[i] x inner) joined along the middle axis in order;
// parts and dimensions have equal sizes.
[[nodiscard]] std::vector<float> concat(std::span<const std::span<const float>> parts,
                                        std::span<const std::uint64_t> dimensions, std::uint64_t outer,
                                        std::uint64_t inner);
// Row ids[i] of table (rows x columns) for every i, each id a whole number in [0, rows)
// held as a float.
[[nodiscard]] std::vector<float> gather_rows(std::span<const float> table, std::uint64_t rows,
                                             std::uint64_t columns, std::span<const float> ids);

// The vision kernels, on [N, C, H, W] arrays; each returns an empty array when the shapes
// break the graph operation's rules or an array is shorter than its shape.
// conv2d: `input` (shaped `input_shape`) with `weight` [O, C / groups, kh, kw] (shaped
// `weight_shape`) into [N, O, Ho, Wo]: out[n, o, y, x] is the sum, starting at +0.0,
// over c of o's group g ascending, then ky ascending, then kx ascending, of
// in[n, g C/groups + c, y s0 + ky d0 - top, x s1 + kx d1 - left] * w[o, c, ky, kx];
// positions in the padding are skipped (they add nothing). It is computed a kernel tap at
// a time over a whole output plane, which keeps that order for every output.
[[nodiscard]] std::vector<float> conv2d(std::span<const float> input, const Shape& input_shape,
                                        std::span<const float> weight, const Shape& weight_shape,
                                        const Conv2d& params);
// max_pool2d: the maximum over each window in row-major order, padded positions left
// out: the first maximum wins (max of -0 then +0 is -0), the first NaN met is the result,
// and a window that lies wholly in the padding gives -inf.
[[nodiscard]] std::vector<float> max_pool2d(std::span<const float> input, const Shape& input_shape,
                                            const MaxPool2d& params);
// global_avg_pool: [N, C, 1, 1], each the sum of its H W values in row-major order from
// +0.0, divided by float(H W).
[[nodiscard]] std::vector<float> global_avg_pool(std::span<const float> input, const Shape& input_shape);

// Selection with full broadcasting.
// where: result element i, row-major over the broadcast of the three shapes (see
// broadcast_shapes), is on_true's broadcast element where condition's is nonzero and
// on_false's where it is zero (+0 or -0; NaN is nonzero), copied bit for bit. Refused (an
// empty result) when the shapes do not broadcast together, a count does not fit 64 bits,
// the result is empty or an array is short.
[[nodiscard]] std::vector<float> where(std::span<const float> condition, const Shape& condition_shape,
                                       std::span<const float> on_true, const Shape& true_shape,
                                       std::span<const float> on_false, const Shape& false_shape);

// The binary family.
// One function on one pair of elements, x the left and y the right one, in single
// precision as C++ computes it: add x + y, sub x - y, mul x * y, div x / y (IEEE), pow
// std::pow(x, y) on floats, mod std::fmod(x, y) (the sign of x), prelu x < 0 ? y x : x
// (y the slope); max and min give a NaN operand when either is NaN (x's when both are),
// max(-0, +0) = +0 and min(-0, +0) = -0 in either order; equal, less, less_or_equal,
// greater, greater_or_equal compare (false when either is NaN) and give 1 or 0; and, or,
// xor read nonzero (NaN included) as true and give 1 or 0.
[[nodiscard]] float binary_value(BinaryFunction function, float x, float y);
// binary: result element i, row-major over the broadcast of the two shapes (see
// broadcast_shapes), is binary_value of the left and the right operand's broadcast
// elements. Refused (an empty result) when the shapes do not broadcast together, the
// function is unknown, a count does not fit 64 bits, the result is empty or an array is
// short.
[[nodiscard]] std::vector<float> binary(BinaryFunction function, std::span<const float> left,
                                        const Shape& left_shape, std::span<const float> right,
                                        const Shape& right_shape);

// The reduce family.
// reduce: result element i, row-major over reduce_shape, folds the input elements that
// share its kept coordinates, visited in row-major order of the reduced axes, in single
// precision: sum from +0 adding each; mean the sum / float(count); prod from 1
// multiplying each; max and min from the first element, then as binary_value's max and
// min (NaN wins, max(-0, +0) = +0); l1 the sum of |x|; sum_square the sum of x x; l2
// sqrtf of sum_square; log_sum logf of the sum; log_sum_exp m + logf(sum of expf(x - m))
// with m the max (m itself when it is infinite or NaN). Refused (an empty result) when
// the axes break reduce's rule, a count does not fit 64 bits or the array is short.
[[nodiscard]] std::vector<float> reduce(ReduceFunction function, std::span<const float> input,
                                        const Shape& input_shape, const Shape& axes, bool keep_dims);

// Data movement, on operands that meet the builder's rules (each returns an empty array
// when they do not or an array is shorter than its shape). Every kernel but resize's
// linear mode copies elements bit for bit.
// pad: the operand grown as `Pad` says.
[[nodiscard]] std::vector<float> pad(std::span<const float> input, const Shape& input_shape, const Pad& params);
// expand: the operand broadcast to `result_shape` (expand's result shape).
[[nodiscard]] std::vector<float> expand(std::span<const float> input, const Shape& input_shape,
                                        const Shape& result_shape);
// strided_slice: the elements `StridedSlice` picks, in row-major order of the result.
[[nodiscard]] std::vector<float> strided_slice(std::span<const float> input, const Shape& input_shape,
                                               const StridedSlice& params);
// gather and gather_elements: `indices` hold whole numbers in [-d, d) (negative ones
// counted from the end); an index outside also gives an empty array.
[[nodiscard]] std::vector<float> gather(std::span<const float> data, const Shape& data_shape,
                                        std::span<const float> indices, const Shape& indices_shape,
                                        std::uint64_t axis);
[[nodiscard]] std::vector<float> gather_elements(std::span<const float> data, const Shape& data_shape,
                                                 std::span<const float> indices, const Shape& indices_shape,
                                                 std::uint64_t axis);
// resize: as `Resize` says. The source coordinates and the weights of linear mode are
// computed in double precision. Linear mode gives, along the first axis, (1 - r) times
// the value at floor(c) plus r times the value at floor(c) + 1, each value being the same
// sum over the next axis (made first), in double, and rounds the whole to float once; an
// axis whose coordinate is whole reads its one position.
[[nodiscard]] std::vector<float> resize(std::span<const float> input, const Shape& input_shape,
                                        const Resize& params);

}  // namespace vok_compiler
