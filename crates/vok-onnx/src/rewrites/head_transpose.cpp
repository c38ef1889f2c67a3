#include "rewrites/operand_rewrites.hpp"

namespace vok_onnx::detail {

// Multi-head attention as exported: the projection [A, H x B] reshaped to [A, H, B] and
// transposed to [H, A, B] (the keys to [H, B, A]) splits into heads, each a block of the
// projection weight's columns; after the per-head products, [H, A, B] transposed back to
// [A, H, B] merges them. Each head is then a rank-2 operation of its own.
std::optional<HeadTranspose> head_transpose(const Shape& dims, const Shape& perm, bool pending_product,
                                            std::size_t head_count) {
  if (dims.size() != 3 || perm.size() != 3) return std::nullopt;
  if (pending_product && dims[1] > 1) {
    if (perm == Shape{1, 0, 2}) return HeadTranspose::Split;
    if (perm == Shape{1, 2, 0}) return HeadTranspose::SplitTransposed;
  }
  if (head_count > 1 && dims[0] == head_count) {
    if (perm == Shape{1, 0, 2}) return HeadTranspose::Merge;
    if (perm == Shape{0, 2, 1}) return HeadTranspose::TransposeEach;
  }
  return std::nullopt;
}

}  // namespace vok_onnx::detail
