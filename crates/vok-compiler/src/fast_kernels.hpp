// Faster forms of the reference kernels for the evaluator. Each output element gets the
// same float operations in the same order as in reference_kernels.cpp, so every result
// is bit-identical to the reference kernel's; the speed comes from blocking, from
// vectors across independent output columns and from spreading whole rows or column
// panels over threads, never from splitting or reordering a sum.
//
// Arrays are passed with their sizes already checked by the caller: every span holds at
// least what its dimensions need. Functions that allocate say so and may throw
// std::bad_alloc; the others never throw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "vok_compiler/reference_kernels.hpp"
#include "vok_compiler/graph.hpp"
#include "worker_pool.hpp"

namespace vok_compiler::fast {

// The instruction sets the matrix product has code for, widest last.
enum class VectorSet { sse2, avx2, avx512 };

// The widest set this processor runs.
[[nodiscard]] VectorSet best_vector_set();

// Runs the kernels on a pool's threads, or on the caller's alone when `pool` is null.
class Threads {
 public:
  explicit Threads(WorkerPool* pool = nullptr) : pool_(pool) {}
  [[nodiscard]] std::size_t count() const { return pool_ == nullptr ? 1 : pool_->threads(); }
  // Calls part(i) for every i < parts, on whatever threads there are.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part) const;

 private:
  WorkerPool* pool_;
};

// Splits `count` items into runs, one per thread when `work` (about the float operations
// or elements involved) is worth waking threads for, and calls run(begin, end) for each.
void split(const Threads& threads, std::uint64_t count, std::uint64_t work,
           const std::function<void(std::uint64_t, std::uint64_t)>& run);

// The right operand of a matrix product, packed once into the panels the product reads.
struct PackedRight {
  VectorSet set = VectorSet::sse2;
  std::uint64_t inner = 0;
  std::uint64_t columns = 0;
  std::unique_ptr<float[]> panels;  // the column panels in order, padded with zeros
};

// Packs `right` (inner x columns) for the product on `set`. Allocates.
[[nodiscard]] PackedRight pack_right(std::span<const float> right, std::uint64_t inner, std::uint64_t columns,
                                     VectorSet set, const Threads& threads);

// output (rows x columns) = left (rows x inner) times the packed right operand, each
// element the reference kernel `matmul`'s ascending sum. Allocates a packed copy of
// `left`; `output` must not overlap either operand. Column panels, cut into runs of rows
// when there are few, go to the threads.
void matmul(std::span<const float> left, const PackedRight& right, std::uint64_t rows, std::span<float> output,
            const Threads& threads);

// The same product of `right` (inner x columns, row-major) as it is: each thread packs the
// column panels it works on into a small buffer of its own, so a right operand read by one
// product is never packed whole. Allocates packed copies of `left` and of one panel per
// thread.
void matmul(std::span<const float> left, std::span<const float> right, std::uint64_t rows, std::uint64_t inner,
            std::uint64_t columns, VectorSet set, std::span<float> output, const Threads& threads);

// The same product added on to what `output` holds: each element's sum starts from its
// value there instead of +0.0 and goes on over ascending k as matmul's does, so that a
// product computed over runs of consecutive k, each run continuing the one before, gives
// matmul's bits. Allocates as matmul does.
void matmul_continued(std::span<const float> left, std::span<const float> right, std::uint64_t rows,
                      std::uint64_t inner, std::uint64_t columns, VectorSet set, std::span<float> output,
                      const Threads& threads);

// The reference kernel `layer_norm` on `rows` rows of `columns` into `output`, which may
// be `input` itself. Elements past rows x columns are not touched.
void layer_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon,
                std::span<float> output, const Threads& threads);

// The reference kernel `softmax_rows`, rows spread over the threads.
void softmax_rows(std::span<float> values, std::uint64_t rows, std::uint64_t columns, const Threads& threads);

// output[i] = gelu(input[i]); `output` may be `input` itself.
void gelu(std::span<const float> input, std::span<float> output, const Threads& threads);

// output[i] = function(input[i]) for an element-wise reference kernel, split over the
// threads as gelu is; `output` may be `input` itself.
template <class Function>
void map(std::span<const float> input, std::span<float> output, const Threads& threads, Function function) {
  split(threads, input.size(), input.size() * 16, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t i = first; i < last; ++i) output[i] = function(input[i]);
  });
}

// Broadcasting binary operations and rms_norm.
// output[i] = apply_binary(operation, left[i], right[i % right.size()]): the broadcast of
// a non-empty right operand whose shape, less its leading 1s, is the trailing part of
// left's (equal shapes, a vector over the last axis, a scalar, a mask over the last two
// axes), split over the threads; `output` may be `left`.
void broadcast_trailing(BinaryOperation operation, std::span<const float> left, std::span<const float> right,
                        std::span<float> output, const Threads& threads);

// The reference kernel `rms_norm` on `rows` rows of `columns` into `output`, which may be
// `input` itself, rows spread over the threads.
void rms_norm(std::span<const float> input, std::uint64_t rows, std::uint64_t columns, float epsilon,
              std::span<float> output, const Threads& threads);

// output[i] = left[i] + right[i] (or times); `output` may be either operand.
void add(std::span<const float> left, std::span<const float> right, std::span<float> output,
         const Threads& threads);
void multiply(std::span<const float> left, std::span<const float> right, std::span<float> output,
              const Threads& threads);

// The reference kernel `conv2d` into `output` ([N, O, Ho, Wo], which the caller has
// checked against the operand shapes and the parameters). Each (image, group) is the
// product of the group's filters ([O / groups, C / groups x Kh x Kw]) by the image's
// patches (one column per output position, taps in the kernel's (c, ky, kx) order),
// packed a panel at a time by the threads, never whole: every output is the same
// ascending sum of the same products as the reference's, a tap that lands in the padding
// adding a +0 or -0 that leaves the sum as it was. Filters with an infinity or a NaN
// (whose product with the padding's zeros would not be zero) and groups of fewer than 4
// outputs run the kernel's own plane walk instead, whole planes to the threads. Allocates.
void conv2d(std::span<const float> input, const Shape& input_shape, std::span<const float> weight,
            const Shape& weight_shape, const Conv2d& params, const Shape& output_shape, std::span<float> output,
            VectorSet set, const Threads& threads);

}  // namespace vok_compiler::fast
