#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// x W sliced along its last axis: the columns of the one product x W (and its bias) that
// the part takes, so the packed query/key/value projection stays one weight and one product.
// Any other slice of the product (rows left out, reversed or strided, along another
// axis) is not a slice of W's columns and is left to the Slice lowering to refuse.
std::optional<ColumnBlock> packed_projection_slice(const Shape& shape, std::uint64_t columns,
                                                   std::span<const SliceRange> ranges) {
  if (shape.empty() || ranges.size() != shape.size() || shape.back() != columns) return std::nullopt;
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    // A unit axis is whole whatever its step says.
    if (ranges[i].count != shape[i] || (shape[i] > 1 && (ranges[i].start != 0 || ranges[i].step != 1))) {
      return std::nullopt;
    }
  }
  const SliceRange& last = ranges.back();
  if (last.step != 1 || last.start < 0 || last.count == 0) return std::nullopt;
  const auto start = static_cast<std::uint64_t>(last.start);
  if (start > columns || last.count > columns - start) return std::nullopt;
  return ColumnBlock{start, last.count};
}

}  // namespace vok_onnx::detail
