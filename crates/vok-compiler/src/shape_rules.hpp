// The builder's shape rule for every operation kind, in one place: the builder members
// run it before appending an operation, and evaluate runs it again on graphs whose
// records may have been edited directly. Not part of the public interface.
#pragma once

#include <span>
#include <string_view>

#include "vok_compiler/graph.hpp"

namespace vok_compiler::internal {

// The shape of the result of an operation named `name` of kind `kind` on `operands`, in
// order, or the builder's refusal ("{name}: ..."), checked in the order that Graph
// documents for the kind. Every pointer names a tensor. The element types are not checked
// here but for gather_rows' ids, which its rule names. A count of operands other than the
// kind takes, which no builder member passes, is refused with "{name}: wrong operand
// count".
[[nodiscard]] Result<Shape> result_shape(std::string_view name, const OpKind& kind,
                                         std::span<const Tensor* const> operands);

}  // namespace vok_compiler::internal

namespace vok_compiler::internal {

// The rules of the data-movement kinds (movement.cpp), on operands whose count is
// checked already: "{name}: ..." as Graph documents for each.
[[nodiscard]] Result<Shape> pad_shape(std::string_view name, const Shape& input, const Pad& params);
[[nodiscard]] Result<Shape> expand_shape(std::string_view name, const Shape& input, const Expand& params);
[[nodiscard]] Result<Shape> strided_slice_shape(std::string_view name, const Shape& input,
                                                const StridedSlice& params);
[[nodiscard]] Result<Shape> gather_shape(std::string_view name, const Shape& data, const Shape& indices,
                                         const Gather& params);
[[nodiscard]] Result<Shape> gather_elements_shape(std::string_view name, const Shape& data, const Shape& indices,
                                                  const GatherElements& params);
[[nodiscard]] Result<Shape> resize_shape(std::string_view name, const Shape& input, const Resize& params);

// Whether operand `index` of an operation of `kind` is read as indices (gather_rows' ids,
// gather's and gather_elements' indices), which may be of any element type, rather than
// as a float.
[[nodiscard]] bool reads_indices(const OpKind& kind, std::size_t index);

}  // namespace vok_compiler::internal
