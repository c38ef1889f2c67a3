// A numeric interpreter for graphs: runs every operation of a graph in single precision,
// in graph order, with the reference kernels where they apply, and returns the values of
// the marked outputs. Equal inputs give bit-identical results.
#pragma once

#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "graph.hpp"

namespace vok_compiler {

// The value of each tensor, flat in row-major order, by tensor id. Only looked up.
using TensorValues = std::unordered_map<TensorId, std::vector<float>>;
// The same as views of arrays kept elsewhere (a model's bytes, a caller's buffers).
using TensorViews = std::unordered_map<TensorId, std::span<const float>>;

// How `evaluate` runs. Results are bit-identical whatever the thread count.
struct EvaluateOptions {
  // The threads the kernels may use, the caller's included: 0 and 1 run everything on
  // the caller's thread, more (at most 256 are used) start that many - 1 threads for the
  // call, which split each large operation by output rows or column panels (never a
  // sum) and are joined before the call returns.
  unsigned threads = 1;
  // The type F32 tensors are stored in, as CompilerOptions::precision: under F16 or BF16
  // every float input and weight is rounded to it once when read, and every result an
  // operation stores is rounded to it (nearest even; see half_float.hpp), the kernels
  // computing in single precision in between. A tensor whose dtype is F16 or BF16 is
  // rounded to that type whatever the precision. The results hold the rounded values.
  Precision precision = Precision::F32;
};

// Runs `graph` on `values`, which must hold a value of exactly the tensor's element count
// for every tensor that no operation produces (inputs and weights, also when marked as
// outputs), and nothing else. Returns one array per entry of `graph.outputs`, in that
// order. Operations compute, each output element with the same float operations in the
// same order as the reference kernels (faster code for the same sums: see README):
//   matmul       the reference kernel `matmul` (sums in ascending inner index)
//   add, mul     element by element, each result rounded to single precision
//   reshape      the same elements in the same order
//   transpose    element i of the result from the source position the permutation names
//   layer_norm   the reference kernel `layer_norm` over the last axis (no gain or bias)
//   softmax      the reference kernel `softmax_rows` along the operation's axis, any axis
//   gelu         the reference kernel `gelu` on every element
//   relu, sigmoid, silu, tanh, leaky_relu, gelu_erf
//                the reference kernel of that name on every element (leaky_relu with
//                the operation's alpha)
//   sub, div, add_broadcast, mul_broadcast
//                the reference kernel `broadcast_binary` (right broadcast onto left, each
//                result rounded; div is IEEE division)
//   rms_norm     the reference kernel `rms_norm` over the last axis (no gain)
//   batch_matmul the reference kernel `matmul` on every batch (the shared right operand
//                for each when it is rank 2)
//   slice, concat the elements copied in row-major order
//   gather_rows  row id of the table for every id
// Values are floats for every tensor; an integer or Bool tensor's values must be whole
// numbers in [-2^24, 2^24] (the integers a float holds exactly) within its type's range.
//   conv2d       the reference kernel `conv2d` (each sum over the group's channels, then
//                kernel rows, then kernel columns, padding skipped): a packed product of
//                each group's filters by the image's patches, column panels of output
//                positions over the threads (filters with an infinity or NaN, and groups
//                of fewer than 4 outputs: whole output planes over the threads)
//   max_pool2d, global_avg_pool
//                the reference kernel of that name
//   where        the reference kernel `where` (each element copied bit for bit from
//                on_true or on_false), runs of result elements split over the threads
// Each computed value is freed once the last operation that reads it has run (outputs
// are kept), so the memory held is the caller's values plus the live intermediates. A
// reshape's result is a view of its operand's array (no copy): that array lives until
// the last reader of the operand or of any reshape of it.
// Errors (all `Graph`):
//   whatever Graph::validate() reports;
//   "unknown tensor {id}" for a value whose id names no tensor of `graph`;
//   "tensor {name} is computed by op {op} and takes no value" for a value of a tensor
//     that an operation produces;
//   "missing value for tensor {name}" and
//   "tensor {name} has {n} values, expected {m}" for the supplied values;
//   "tensor {name} value {v} at {i} is not an integer" for a value of an integer or Bool
//     tensor that is not a whole number in [-2^24, 2^24] (v written as the shortest text
//     that reads back as it: 1.5, nan, inf), and "tensor {name} value {v} at {i} is out
//     of range for {dtype}" for one outside an I8 [-128, 127], U8 [0, 255] or Bool [0, 1];
//   "op {name}: id {v} is out of range for {V} rows" for a gather_rows id outside [0, V);
//   "op {name} reads tensor {tensor} before it is written" when an operand is produced by
//     the same or a later operation;
//   "invalid op {name}" when an operation's kind, operands and result shape or element
//     types disagree (a
//     graph whose records were edited directly; the builder never makes one);
//   "output tensor {name} is never written" for an output that no operation produces
//     although its record names a producer (direct edits again);
//   "tensor {name} is too large to evaluate" when its element count cannot be an array;
//   "not enough memory to evaluate tensor {name}" when memory for it runs out.
// Never reads or writes outside an array, whatever the graph holds.
[[nodiscard]] Result<std::vector<std::vector<float>>> evaluate(const Graph& graph,
                                                               const TensorValues& values,
                                                               const EvaluateOptions& options = {});

// The same, taking `values` over: each input's and weight's array is freed after its
// last reader (or the last reader of a reshape of it) too, so the call needs no copy of
// the weights. `values` is left unspecified.
[[nodiscard]] Result<std::vector<std::vector<float>>> evaluate(const Graph& graph, TensorValues&& values,
                                                               const EvaluateOptions& options = {});

// The same on views: every value is read where it is and never copied, so a model's
// weights are held once however often it runs. Each view must stay valid and unchanged
// until the call returns. Errors and results as for `evaluate`.
[[nodiscard]] Result<std::vector<std::vector<float>>> evaluate_views(const Graph& graph, const TensorViews& values,
                                                                     const EvaluateOptions& options = {});

// Keys `named` values by the tensors that carry those names: each name must be the name
// of exactly one tensor of `graph` that no operation produces. Errors: "tensor {name} is
// computed by op {op} and takes no value" for the name of a tensor an operation produces,
// "unknown tensor {name}" for a name of no tensor, and "ambiguous tensor name {name}".
[[nodiscard]] Result<TensorValues> values_by_name(
    const Graph& graph, const std::map<std::string, std::vector<float>>& named);

}  // namespace vok_compiler
