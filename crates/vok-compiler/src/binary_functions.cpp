// The binary family: each function's name, what it gives, its arithmetic on one pair of
// elements, and the kernel that applies it over two broadcast operands.
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include "index_walk.hpp"
#include "reference_kernels_internal.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/graph.hpp"
#include "vok_compiler/reference_kernels.hpp"

namespace vok_compiler {
namespace {

// One row per function: its name, and whether it gives a truth value (a comparison or a
// logical function, whose result is a mask today and will be a boolean tensor once the
// graph has one) rather than a number of its operands' type.
struct BinaryEntry {
  BinaryFunction function;
  std::string_view name;
  bool truth;
};

// The array length is written out, so a new function needs both a row and a larger count. A count
// above the number of rows would still compile and leave trailing rows with an empty name, which
// binary_function_named would then match for empty text.
constexpr std::array<BinaryEntry, 17> kEntries = {{
    {BinaryFunction::Add, "add", false},
    {BinaryFunction::Sub, "sub", false},
    {BinaryFunction::Mul, "mul", false},
    {BinaryFunction::Div, "div", false},
    {BinaryFunction::Pow, "pow", false},
    {BinaryFunction::Max, "max", false},
    {BinaryFunction::Min, "min", false},
    {BinaryFunction::Mod, "mod", false},
    {BinaryFunction::Prelu, "prelu", false},
    {BinaryFunction::Equal, "equal", true},
    {BinaryFunction::Less, "less", true},
    {BinaryFunction::LessOrEqual, "less_or_equal", true},
    {BinaryFunction::Greater, "greater", true},
    {BinaryFunction::GreaterOrEqual, "greater_or_equal", true},
    {BinaryFunction::And, "and", true},
    {BinaryFunction::Or, "or", true},
    {BinaryFunction::Xor, "xor", true},
}};

// Built from kEntries at compile time, so the list has the table's order and cannot drift from it.
// Static storage keeps the span from binary_functions valid for the whole program.
constexpr std::array<BinaryFunction, kEntries.size()> kFunctions = [] {
  std::array<BinaryFunction, kEntries.size()> functions{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) functions[i] = kEntries[i].function;
  return functions;
}();

// Finds the row by its function field, not by position, so row order need not follow the enum.
// Gives nullptr for a value without a row, which callers must check.
const BinaryEntry* entry(BinaryFunction function) {
  for (const BinaryEntry& known : kEntries) {
    if (known.function == function) return &known;
  }
  return nullptr;
}

// A truth value as a mask element.
float truth(bool value) { return value ? 1.0f : 0.0f; }

}  // namespace

// The name is empty for a value without a row; binary uses that to refuse such a function.
std::string_view binary_function_name(BinaryFunction function) {
  const BinaryEntry* known = entry(function);
  return known != nullptr ? known->name : std::string_view{};
}

// The match is exact and case-sensitive: "add" is found, "Add" is not.
std::optional<BinaryFunction> binary_function_named(std::string_view name) {
  for (const BinaryEntry& known : kEntries) {
    if (known.name == name) return known.function;
  }
  return std::nullopt;
}

std::span<const BinaryFunction> binary_functions() { return kFunctions; }

bool binary_gives_truth(BinaryFunction function) {
  const BinaryEntry* known = entry(function);
  return known != nullptr && known->truth;
}

// Operand order matters for several functions, and comparisons and logical functions give exactly
// 1 or 0.
float binary_value(BinaryFunction function, float x, float y) {
  switch (function) {
    case BinaryFunction::Add: return x + y;
    case BinaryFunction::Sub: return x - y;
    case BinaryFunction::Mul: return x * y;
    case BinaryFunction::Div: return x / y;
    case BinaryFunction::Pow: return std::pow(x, y);
    // Either NaN gives that NaN; of two zeros max takes +0 and min -0.
    case BinaryFunction::Max:
      if (std::isnan(x)) return x;
      if (std::isnan(y)) return y;
      // +0 and -0 compare equal, so the sign bit has to choose: for x = -0 and y = +0 this gives
      // y.
      if (x == y) return std::signbit(x) ? y : x;
      return x > y ? x : y;
    case BinaryFunction::Min:
      if (std::isnan(x)) return x;
      if (std::isnan(y)) return y;
      if (x == y) return std::signbit(x) ? x : y;
      return x < y ? x : y;
    // The remainder takes the sign of x: -7 mod 3 gives -1, not 2.
    case BinaryFunction::Mod: return std::fmod(x, y);
    // y is the slope for negative x: x = -2 with y = 0.25 gives -0.5. A NaN x fails the test and
    // is returned as it is.
    case BinaryFunction::Prelu: return x < 0.0f ? y * x : x;
    case BinaryFunction::Equal: return truth(x == y);
    case BinaryFunction::Less: return truth(x < y);
    case BinaryFunction::LessOrEqual: return truth(x <= y);
    case BinaryFunction::Greater: return truth(x > y);
    case BinaryFunction::GreaterOrEqual: return truth(x >= y);
    // Nonzero is true; NaN is nonzero.
    case BinaryFunction::And: return truth(x != 0.0f && y != 0.0f);
    case BinaryFunction::Or: return truth(x != 0.0f || y != 0.0f);
    // Compares truth values, not numbers: 2 and 3 are both true, so the result is 0.
    case BinaryFunction::Xor: return truth((x != 0.0f) != (y != 0.0f));
  }
  // Reached only when the value matches no enumerator.
  return x;
}

// Fills only output[first, last), indexed from the start of the whole result, so output must reach
// at least last elements and separate ranges can be filled by separate calls. Sizes and shapes are
// not checked here; binary does that before calling.
void internal::binary_range(BinaryFunction function, std::span<const std::span<const float>, 2> operands,
                            std::span<const Shape, 2> shapes, const Shape& result_shape, std::uint64_t first,
                            std::uint64_t last, std::span<float> output) {
  if (first >= last) return;
  const std::span<const float> left = operands[0], right = operands[1];
  if (shapes[0] == result_shape && shapes[1] == result_shape) {
    // Neither operand repeats: element i meets element i.
    for (std::uint64_t i = first; i < last; ++i) output[i] = binary_value(function, left[i], right[i]);
    return;
  }
  const std::array<std::vector<std::uint64_t>, 2> steps{broadcast_steps(shapes[0], result_shape),
                                                        broadcast_steps(shapes[1], result_shape)};
  // The walk starts at first, not 0, so a range beginning mid-result reads the right operand
  // elements. With shapes [2, 3] and [1, 3], outputs 0 to 5 read right elements 0, 1, 2, 0, 1, 2.
  IndexWalk walk(result_shape, steps, first);
  for (std::uint64_t i = first; i < last; ++i) {
    output[i] = binary_value(function, left[walk.position(0)], right[walk.position(1)]);
    walk.next();
  }
}

// An empty vector means either refused arguments or a result without elements; the caller cannot
// tell which. Operands longer than their shapes are accepted and the excess is ignored.
std::vector<float> binary(BinaryFunction function, std::span<const float> left, const Shape& left_shape,
                          std::span<const float> right, const Shape& right_shape) {
  const std::array<Shape, 2> shapes{left_shape, right_shape};
  const std::optional<Shape> result_shape = broadcast_shapes(shapes);
  const std::optional<std::uint64_t> left_count = element_count(left_shape);
  const std::optional<std::uint64_t> right_count = element_count(right_shape);
  if (!result_shape || binary_function_name(function).empty() || !left_count || left.size() < *left_count ||
      !right_count || right.size() < *right_count) {
    return {};
  }
  // The result can be far larger than either operand, [1000, 1] with [1, 1000] giving 1,000,000
  // elements, so its count needs its own check before the allocation.
  const std::optional<std::uint64_t> count = element_count(*result_shape);
  if (!count || *count == 0) return {};
  std::vector<float> output(*count);
  const std::array<std::span<const float>, 2> operands{left, right};
  internal::binary_range(function, operands, shapes, *result_shape, 0, *count, output);
  return output;
}

}  // namespace vok_compiler
