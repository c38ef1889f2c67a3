// What the constant-only lowerings (ConstantOfShape, Equal, Where, Expand, Pow) share:
// the size check of a folded result, made before anything of that size is allocated, and
// the constant operands they require. (Broadcasting: lowerings/broadcasting.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lowering.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

// The element count of `shape`, the constant that `node` builds at import from operands
// holding `operands` elements in all, or a refusal of the node: a count past 64 bits, and
// a count above the importer's limit that is more than the operands hold (a fold that
// only combines or rearranges the elements it reads is bounded by them; one that repeats
// them, or builds from a shape, is not).
inline Result<std::uint64_t> folded_count(const Node& node, const Shape& shape, std::uint64_t operands = 0) {
  const std::optional<std::uint64_t> count = vok_compiler::element_count(shape);
  if (!count) return refuse(where(node) + "tensor too large");
  if (*count > kMaxElements && *count > operands) {
    return refuse(where(node) + "the constant it builds would hold " + std::to_string(*count) +
                  " elements, more than the importer's limit of " + std::to_string(kMaxElements));
  }
  return *count;
}

// A constant operand that the lowering of `op` requires, refused by name when the model
// computes it.
inline Result<const Constant*> constant_operand(LoweringContext& context, const Node& node, int index,
                                                const char* op) {
  Result<const Value*> value = context.value(node, index);
  if (!value) return std::unexpected(value.error());
  const Constant* constant = std::get_if<Constant>(&(*value)->form);
  if (constant == nullptr) return refuse(where(node) + "unsupported " + op + " of a computed tensor");
  return constant;
}

}  // namespace vok_onnx::detail
