// The reference kernels' per-row arithmetic, shared with the fast kernels so that both
// run the same operations in the same order. Not part of the public interface.
#pragma once

#include <cstdint>
#include <span>

#include "vok_compiler/graph.hpp"

namespace vok_compiler::internal {

// Normalises one row of `values` (at least one element) into `out` (the same length;
// may be `values` itself), exactly as layer_norm does each row.
void layer_norm_row(std::span<const float> values, float epsilon, std::span<float> out);

// Normalises one row as rms_norm does each row; the same contract as layer_norm_row.
void rms_norm_row(std::span<const float> values, float epsilon, std::span<float> out);

// Computes the output planes [first, last) (plane = image * O + output channel) of
// conv2d into `output` (the whole result, shaped `output_shape`), as conv2d does: one
// kernel tap (c, ky, kx) at a time, its products added to every output it reaches, so
// each output gets its products in the order c, ky, kx. The shapes and parameters are
// conv2d's, already checked.
void conv2d_planes(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
                   const Shape& weight_shape, const Conv2d& params, const Shape& output_shape, std::uint64_t first,
                   std::uint64_t last, std::span<float> output);

// Computes result elements [first, last) of where into output[first, last), as where
// does; `shapes` are the condition's, on_true's and on_false's, which broadcast together
// into `result_shape`, and every array holds what its shape needs.
void where_range(std::span<const std::span<const float>, 3> operands, std::span<const Shape, 3> shapes,
                 const Shape& result_shape, std::uint64_t first, std::uint64_t last, std::span<float> output);

// Computes result elements [first, last) of binary into output[first, last), as binary
// does; `shapes` are the left and the right operand's, which broadcast together into
// `result_shape`, and every array holds what its shape needs.
void binary_range(BinaryFunction function, std::span<const std::span<const float>, 2> operands,
                  std::span<const Shape, 2> shapes, const Shape& result_shape, std::uint64_t first,
                  std::uint64_t last, std::span<float> output);

// Computes result elements [first, last) of reduce into output[first, last), as reduce
// does; `input_shape` and `axes` are the operation's, already checked, and the array
// holds what the shape needs.
void reduce_range(ReduceFunction function, std::span<const float> input, const Shape& input_shape,
                  const Shape& axes, std::uint64_t first, std::uint64_t last, std::span<float> output);

}  // namespace vok_compiler::internal
