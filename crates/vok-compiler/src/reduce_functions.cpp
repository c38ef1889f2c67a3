// The reduce family: each function's names, and the kernel that folds the elements along
// the reduced axes into each result element.
#include <algorithm>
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

// One row ties a function to its two spellings: `name` is the one reduce_function_named looks up,
// `kernel` the one schedules use.
struct ReduceEntry {
  ReduceFunction function;
  std::string_view name;
  std::string_view kernel;
};

// Names, kernel names and the list from reduce_functions() all come from this table. A function
// without a row counts as unknown, and reduce() then returns an empty vector for it. The size is
// written out, so a new row needs it raised too.
constexpr std::array<ReduceEntry, 10> kEntries = {{
    {ReduceFunction::Sum, "sum", "reduce_sum"},
    {ReduceFunction::Mean, "mean", "reduce_mean"},
    {ReduceFunction::Max, "max", "reduce_max"},
    {ReduceFunction::Min, "min", "reduce_min"},
    {ReduceFunction::Prod, "prod", "reduce_prod"},
    {ReduceFunction::L1, "l1", "reduce_l1"},
    {ReduceFunction::L2, "l2", "reduce_l2"},
    {ReduceFunction::LogSum, "log_sum", "reduce_log_sum"},
    {ReduceFunction::LogSumExp, "log_sum_exp", "reduce_log_sum_exp"},
    {ReduceFunction::SumSquare, "sum_square", "reduce_sum_square"},
}};

// Copied from kEntries at compile time, so the list keeps the table's order and cannot drift from
// it.
constexpr std::array<ReduceFunction, kEntries.size()> kFunctions = [] {
  std::array<ReduceFunction, kEntries.size()> functions{};
  for (std::size_t i = 0; i < kEntries.size(); ++i) functions[i] = kEntries[i].function;
  return functions;
}();

// Gives null for a value that has no row, such as a cast from an arbitrary integer; the name
// functions turn that into an empty view.
const ReduceEntry* entry(ReduceFunction function) {
  for (const ReduceEntry& known : kEntries) {
    if (known.function == function) return &known;
  }
  return nullptr;
}

// The input's row-major strides.
std::vector<std::uint64_t> strides(const Shape& shape) {
  // The last axis has stride 1 and each earlier one multiplies up: {2, 3, 4} gives {12, 4, 1}. The
  // loop stops at axis 1, so axis - 2 never wraps, and an empty shape gives an empty result.
  std::vector<std::uint64_t> result(shape.size(), 1);
  for (std::size_t axis = shape.size(); axis > 1; --axis) result[axis - 2] = result[axis - 1] * shape[axis - 1];
  return result;
}

// Folds the `count` elements that `walk` visits from `base`, in its order; the walk ends
// where it started.
float fold(ReduceFunction function, std::span<const float> input, std::uint64_t base,
           internal::IndexWalk& walk, std::uint64_t count) {
  // Takes exactly `count` steps, which brings the walk back to its start. LogSumExp relies on this
  // for its second pass, and reduce_range for reusing one walk for each result element.
  const auto each = [&](auto&& step) {
    for (std::uint64_t k = 0; k < count; ++k) {
      step(input[base + walk.position(0)]);
      walk.next();
    }
  };
  float total = 0.0f;
  switch (function) {
    case ReduceFunction::Sum:
    case ReduceFunction::Mean:
    case ReduceFunction::LogSum:
      each([&](float x) { total = total + x; });
      if (function == ReduceFunction::Mean) return total / static_cast<float>(count);
      if (function == ReduceFunction::LogSum) return ::logf(total);
      return total;
    case ReduceFunction::Prod:
      total = 1.0f;
      each([&](float x) { total = total * x; });
      return total;
    case ReduceFunction::L1:
      each([&](float x) { total = total + std::fabs(x); });
      return total;
    case ReduceFunction::SumSquare:
    case ReduceFunction::L2:
      each([&](float x) { total = total + x * x; });
      return function == ReduceFunction::L2 ? ::sqrtf(total) : total;
    case ReduceFunction::Max:
    case ReduceFunction::Min:
    case ReduceFunction::LogSumExp: {
      const BinaryFunction pick = function == ReduceFunction::Min ? BinaryFunction::Min : BinaryFunction::Max;
      // Reads the first element without stepping, so the pass below meets it again; picking
      // between a value and itself changes nothing. The lane must hold at least one element.
      float best = input[base + walk.position(0)];
      each([&](float x) { best = binary_value(pick, best, x); });
      // An infinite maximum would make x - best a NaN for the elements equal to it, so it is
      // returned as it is: a lane of -infinity gives -infinity. A NaN leaves here too.
      if (function != ReduceFunction::LogSumExp || !std::isfinite(best)) return best;
      // For {1000, 1000} both exponents are 0, the total is 2 and the result 1000 + log 2, where
      // expf(1000) itself would overflow.
      each([&](float x) { total = total + ::expf(x - best); });
      return best + ::logf(total);
    }
  }
  return total;
}

}  // namespace

std::string_view reduce_function_name(ReduceFunction function) {
  const ReduceEntry* known = entry(function);
  return known != nullptr ? known->name : std::string_view{};
}

std::string_view reduce_kernel_name(ReduceFunction function) {
  const ReduceEntry* known = entry(function);
  return known != nullptr ? known->kernel : std::string_view{};
}

// Matches the `name` column only: "sum" is found, "reduce_sum" is not.
std::optional<ReduceFunction> reduce_function_named(std::string_view name) {
  for (const ReduceEntry& known : kEntries) {
    if (known.name == name) return known.function;
  }
  return std::nullopt;
}

// The span views a constant with static storage, so it stays valid for the whole run.
std::span<const ReduceFunction> reduce_functions() { return kFunctions; }

void internal::reduce_range(ReduceFunction function, std::span<const float> input, const Shape& input_shape,
                            const Shape& axes, std::uint64_t first, std::uint64_t last, std::span<float> output) {
  if (first >= last) return;
  // The kept axes walk the result, the reduced ones each result element's inputs; both
  // read the input by its strides.
  const std::vector<std::uint64_t> stride = strides(input_shape);
  // Shape {2, 3, 4} over axis 1 keeps {2, 4} with steps {12, 1} and reduces {3} with step {4}, so
  // count is 3. Result element 5 is (1, 1): it starts at 13 and folds inputs 13, 17 and 21.
  Shape kept_shape, reduced_shape;
  std::vector<std::vector<std::uint64_t>> kept_steps(1), reduced_steps(1);
  std::uint64_t count = 1;
  for (std::size_t axis = 0; axis < input_shape.size(); ++axis) {
    // No axes means all of them. The binary search needs `axes` sorted, which reduce() has checked
    // through reduce_shape before it calls.
    const bool reduced = axes.empty() || std::binary_search(axes.begin(), axes.end(), axis);
    (reduced ? reduced_shape : kept_shape).push_back(input_shape[axis]);
    (reduced ? reduced_steps : kept_steps)[0].push_back(stride[axis]);
    if (reduced) count *= input_shape[axis];
  }
  IndexWalk result_walk(kept_shape, kept_steps, first);
  IndexWalk reduced_walk(reduced_shape, reduced_steps);
  // `output` is indexed by the result element itself, not from `first`, so callers pass the whole
  // result and disjoint ranges write disjoint elements.
  for (std::uint64_t i = first; i < last; ++i) {
    output[i] = fold(function, input, result_walk.position(0), reduced_walk, count);
    result_walk.next();
  }
}

// An unusable shape, axis list or function, an input without elements and an array too short for
// its shape all give an empty vector. keep_dims changes the result's shape only, not its values or
// their order.
std::vector<float> reduce(ReduceFunction function, std::span<const float> input, const Shape& input_shape,
                          const Shape& axes, bool keep_dims) {
  const Result<Shape> result_shape = reduce_shape("reduce", input_shape, Reduce{function, axes, keep_dims});
  const std::optional<std::uint64_t> input_count = element_count(input_shape);
  if (!result_shape || reduce_function_name(function).empty() || !input_count || *input_count == 0 ||
      input.size() < *input_count) {
    return {};
  }
  const std::uint64_t count = *element_count(*result_shape);  // at most the input's
  std::vector<float> output(count);
  internal::reduce_range(function, input, input_shape, axes, 0, count, output);
  return output;
}

}  // namespace vok_compiler
