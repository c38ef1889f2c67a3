// The row-major walk over a result's elements that the kernels share: a counter per axis
// of the result and, for each operand, the position of the element the current result
// element reads. An operand moves by its own step along each result axis, which covers a
// broadcast (a step of 0 where the operand repeats) and a transpose (the stride of the
// source axis a result axis names) alike. Not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vok_compiler::internal {

// The steps of an operand shaped `operand` broadcast onto `result` (aligned at the last
// axis, each dimension equal to the aligned one or 1, rank at most the result's): along
// each result axis, its row-major stride where the aligned dimension is kept, 0 where it
// repeats (a dimension of 1 or a missing leading axis). The strides fit 64 bits when the
// operand's element count does.
inline std::vector<std::uint64_t> broadcast_steps(std::span<const std::uint64_t> operand,
                                                  std::span<const std::uint64_t> result) {
  const std::size_t offset = result.size() - operand.size();
  std::vector<std::uint64_t> steps(result.size(), 0);
  std::uint64_t stride = 1;
  for (std::size_t axis = result.size(); axis > offset; --axis) {
    const std::uint64_t dimension = operand[axis - 1 - offset];
    if (dimension != 1) steps[axis - 1] = stride;
    stride *= dimension;
  }
  return steps;
}

// The steps of a tensor shaped `source` read through `permutation` (result axis i is
// source axis permutation[i]): along result axis i, the row-major stride of source axis
// permutation[i].
inline std::vector<std::uint64_t> permuted_steps(std::span<const std::uint64_t> source,
                                                 std::span<const std::uint64_t> permutation) {
  std::vector<std::uint64_t> stride(source.size(), 1);
  for (std::size_t axis = source.size(); axis > 1; --axis) stride[axis - 2] = stride[axis - 1] * source[axis - 1];
  std::vector<std::uint64_t> steps(permutation.size());
  for (std::size_t i = 0; i < permutation.size(); ++i) steps[i] = stride[permutation[i]];
  return steps;
}

class IndexWalk {
 public:
  // A walk over `shape` (no zero dimension) from result element `start` (row-major,
  // below the element count), for operands whose steps `steps` holds, one list of
  // shape.size() steps each.
  IndexWalk(std::span<const std::uint64_t> shape, std::span<const std::vector<std::uint64_t>> steps,
            std::uint64_t start = 0)
      : shape_(shape.begin(), shape.end()),
        operands_(steps.size()),
        steps_(shape.size() * steps.size()),
        counter_(shape.size(), 0),
        position_(steps.size(), 0) {
    const std::size_t rank = shape_.size();
    for (std::size_t k = 0; k < operands_; ++k) {
      for (std::size_t axis = 0; axis < rank; ++axis) steps_[axis * operands_ + k] = steps[k][axis];
    }
    for (std::size_t axis = rank; axis > 0 && start != 0; --axis) {
      counter_[axis - 1] = start % shape_[axis - 1];
      start /= shape_[axis - 1];
      for (std::size_t k = 0; k < operands_; ++k) position_[k] += counter_[axis - 1] * step(axis - 1, k);
    }
  }

  // The element operand `k` reads for the current result element.
  [[nodiscard]] std::uint64_t position(std::size_t k) const { return position_[k]; }

  // Moves on to the next result element; past the last it starts again at the first.
  void next() {
    for (std::size_t axis = shape_.size(); axis > 0; --axis) {
      if (++counter_[axis - 1] < shape_[axis - 1]) {
        for (std::size_t k = 0; k < operands_; ++k) position_[k] += step(axis - 1, k);
        return;
      }
      for (std::size_t k = 0; k < operands_; ++k) position_[k] -= (shape_[axis - 1] - 1) * step(axis - 1, k);
      counter_[axis - 1] = 0;
    }
  }

 private:
  [[nodiscard]] std::uint64_t step(std::size_t axis, std::size_t k) const { return steps_[axis * operands_ + k]; }

  std::vector<std::uint64_t> shape_;
  std::size_t operands_;
  std::vector<std::uint64_t> steps_;  // by axis, then operand
  std::vector<std::uint64_t> counter_;
  std::vector<std::uint64_t> position_;
};

}  // namespace vok_compiler::internal
