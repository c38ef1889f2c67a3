// Tensor graph: the records a computation is described in, the builder that fills
// them with checked shapes, and validation of a whole graph before compilation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace vok_compiler {

// Position of a tensor in `Graph::tensors`.
struct TensorId {
  std::uint64_t value = 0;
  friend bool operator==(TensorId, TensorId) = default;
};

// Position of an operation in `Graph::ops`.
struct OpId {
  std::uint64_t value = 0;
  friend bool operator==(OpId, OpId) = default;
};

std::ostream& operator<<(std::ostream& out, TensorId id);  // TensorId(7)
std::ostream& operator<<(std::ostream& out, OpId id);      // OpId(3)

// Element type of a tensor. F32 and I32 keep their values; the others are appended.
//   F32   32-bit IEEE-754 float
//   I32   32-bit signed integer (the ids a gather_rows reads)
//   F16   16-bit IEEE-754 half (1 sign, 5 exponent, 10 fraction bits)
//   BF16  16-bit brain float: the upper half of an F32 (1 sign, 8 exponent, 7 fraction bits)
//   I8, U8, I64  8-bit signed, 8-bit unsigned and 64-bit signed integers
//   Bool  one byte holding 0 or 1
// Every computed tensor and every weight is of a float type (F32, F16 or BF16); inputs
// may be of any type.
enum class DType : std::uint8_t { F32, I32, F16, BF16, I8, U8, I64, Bool };

// Bytes of one element.
constexpr std::uint64_t size(DType dtype) {
  switch (dtype) {
    case DType::F32: return 4;
    case DType::I32: return 4;
    case DType::F16: return 2;
    case DType::BF16: return 2;
    case DType::I8: return 1;
    case DType::U8: return 1;
    case DType::I64: return 8;
    case DType::Bool: return 1;
  }
  return 4;
}

// Whether `dtype` is one of the float types F32, F16 and BF16.
constexpr bool is_float(DType dtype) {
  return dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16;
}

// The short name of a type: "f32", "i32", "f16", "bf16", "i8", "u8", "i64", "bool".
[[nodiscard]] std::string_view dtype_name(DType dtype);

// The type a name given by dtype_name stands for; nothing for any other text.
[[nodiscard]] std::optional<DType> dtype_from_name(std::string_view name);

// How float tensors are stored: F32 as they are, or every F32 tensor in the 16-bit type
// (F16 or BF16). Tensors of another type are stored in their own type whatever the
// precision.
enum class Precision : std::uint8_t { F32, F16, BF16 };

// The type a tensor of `dtype` is stored in under `precision`: F32 becomes the
// precision's float type; every other type stays what it is.
constexpr DType stored_dtype(DType dtype, Precision precision) {
  if (dtype != DType::F32) return dtype;
  switch (precision) {
    case Precision::F32: return DType::F32;
    case Precision::F16: return DType::F16;
    case Precision::BF16: return DType::BF16;
  }
  return dtype;
}

// "f32", "f16" or "bf16": the precision's name on command lines and in outputs.
[[nodiscard]] std::string_view precision_name(Precision precision);

// The precision a name given by precision_name stands for; nothing for any other text.
[[nodiscard]] std::optional<Precision> precision_from_name(std::string_view name);

// The role of a tensor. `Output` replaces any other kind once a tensor is marked.
enum class TensorKind : std::uint8_t { Input, Weight, Intermediate, Output };

using Shape = std::vector<std::uint64_t>;

struct Tensor {
  TensorId id;
  std::string name;
  DType dtype = DType::F32;
  Shape shape;  // outermost dimension first
  TensorKind kind = TensorKind::Intermediate;
  std::optional<OpId> producer;  // empty for inputs and weights

  // Product of the shape (1 for an empty shape, 0 when a dimension is 0). Saturates at
  // UINT64_MAX instead of wrapping when the product does not fit 64 bits.
  [[nodiscard]] std::uint64_t elements() const;
  // The exact element count, or nothing when it does not fit 64 bits.
  [[nodiscard]] std::optional<std::uint64_t> checked_elements() const;
  // The exact byte count (elements times the element size), or nothing when it does
  // not fit 64 bits. Validation rejects a tensor without one.
  [[nodiscard]] std::optional<std::uint64_t> checked_bytes() const;

  friend bool operator==(const Tensor&, const Tensor&) = default;
};

// The operation kinds and their payloads.
struct MatMul {
  friend bool operator==(const MatMul&, const MatMul&) = default;
};
struct Add {
  friend bool operator==(const Add&, const Add&) = default;
};
struct Mul {
  friend bool operator==(const Mul&, const Mul&) = default;
};
struct Reshape {
  Shape shape;  // target dimensions
  friend bool operator==(const Reshape&, const Reshape&) = default;
};
struct Transpose {
  Shape permutation;  // dimension i of the result is source dimension permutation[i]
  friend bool operator==(const Transpose&, const Transpose&) = default;
};
struct LayerNorm {
  float epsilon = 0.0F;
  friend bool operator==(const LayerNorm&, const LayerNorm&) = default;
};
struct Softmax {
  std::uint64_t axis = 0;
  friend bool operator==(const Softmax&, const Softmax&) = default;
};
// GELU in its tanh form (see Graph::gelu).
struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
// Element-wise activations; each result has its operand's shape.
struct Relu {
  friend bool operator==(const Relu&, const Relu&) = default;
};
struct Sigmoid {
  friend bool operator==(const Sigmoid&, const Sigmoid&) = default;
};
struct Silu {
  friend bool operator==(const Silu&, const Silu&) = default;
};
struct Tanh {
  friend bool operator==(const Tanh&, const Tanh&) = default;
};
struct LeakyRelu {
  float alpha = 0.0F;  // the slope below zero
  friend bool operator==(const LeakyRelu&, const LeakyRelu&) = default;
};
// GELU in its exact form, x Phi(x) through erf, beside the tanh form of `Gelu`.
struct GeluErf {
  friend bool operator==(const GeluErf&, const GeluErf&) = default;
};
// Element-wise binary operations whose right operand broadcasts onto the left one, and
// the root-mean-square normalisation.
struct Sub {
  friend bool operator==(const Sub&, const Sub&) = default;
};
struct Div {
  friend bool operator==(const Div&, const Div&) = default;
};
struct BroadcastAdd {
  friend bool operator==(const BroadcastAdd&, const BroadcastAdd&) = default;
};
struct BroadcastMul {
  friend bool operator==(const BroadcastMul&, const BroadcastMul&) = default;
};
struct RmsNorm {
  float epsilon = 0.0F;
  friend bool operator==(const RmsNorm&, const RmsNorm&) = default;
};
// Tensor operations: batched matrix product, slice and concatenation along one axis, rows of a table by id.
struct BatchMatMul {
  friend bool operator==(const BatchMatMul&, const BatchMatMul&) = default;
};
struct Slice {
  std::uint64_t axis = 0;
  std::uint64_t start = 0;  // first index kept
  std::uint64_t end = 0;    // one past the last index kept
  friend bool operator==(const Slice&, const Slice&) = default;
};
struct Concat {
  std::uint64_t axis = 0;
  friend bool operator==(const Concat&, const Concat&) = default;
};
struct GatherRows {
  friend bool operator==(const GatherRows&, const GatherRows&) = default;
};
// Vision operations on [N, C, H, W] images; a padding is top, left, bottom, right.
struct Conv2d {
  std::array<std::uint64_t, 2> stride{1, 1};
  std::array<std::uint64_t, 4> padding{0, 0, 0, 0};
  std::array<std::uint64_t, 2> dilation{1, 1};
  std::uint64_t groups = 1;
  friend bool operator==(const Conv2d&, const Conv2d&) = default;
};
struct MaxPool2d {
  std::array<std::uint64_t, 2> kernel{1, 1};
  std::array<std::uint64_t, 2> stride{1, 1};
  std::array<std::uint64_t, 4> padding{0, 0, 0, 0};
  std::array<std::uint64_t, 2> dilation{1, 1};
  friend bool operator==(const MaxPool2d&, const MaxPool2d&) = default;
};
struct GlobalAvgPool {
  friend bool operator==(const GlobalAvgPool&, const GlobalAvgPool&) = default;
};
// Selection with full broadcasting: operands condition, on_true, on_false.
struct Where {
  friend bool operator==(const Where&, const Where&) = default;
};

// The functions of the element-wise `map` family: each takes one float and gives one float
// in single precision, with up to two parameters `alpha` and `beta` (reference_kernels.hpp
// `map_value` gives each one's arithmetic). A new function is one value here, its name in
// map_functions.cpp and its arithmetic in `map_value`.
enum class MapFunction : std::uint8_t {
  Abs, Neg, Exp, Log, Sqrt, Reciprocal, Erf, Floor, Ceil, Round, Sign,
  Sin, Cos, Tan, Asin, Acos, Atan, Sinh, Cosh, Asinh, Acosh, Atanh,
  Softplus, Softsign, Elu, Selu, Celu, HardSigmoid, HardSwish, Mish, Clip, ThresholdedRelu, Shrink,
};
// The function's name as graph files, kernel names and Python spell it ("abs", "hard_sigmoid").
[[nodiscard]] std::string_view map_function_name(MapFunction function);
// The function of that name, or nothing for a name of none.
[[nodiscard]] std::optional<MapFunction> map_function_named(std::string_view name);
// Every function, in declaration order.
[[nodiscard]] std::span<const MapFunction> map_functions();

// One function of the map family applied to every element; the result has the operand's
// shape.
struct Map {
  MapFunction function = MapFunction::Abs;
  float alpha = 0.0F;
  float beta = 0.0F;
  friend bool operator==(const Map&, const Map&) = default;
};

// The functions of the element-wise `binary` family: each takes two elements, a left and
// a right one, and gives one (reference_kernels.hpp `binary_value` gives each one's
// arithmetic). Arithmetic functions give a number; comparisons and the logical functions
// give a truth value, held as 1.0 or 0.0 while every tensor is F32 (`binary_gives_truth`).
// A new function is one value here, its name in binary_functions.cpp and its arithmetic
// in `binary_value`.
enum class BinaryFunction : std::uint8_t {
  Add, Sub, Mul, Div, Pow, Max, Min, Mod, Prelu,
  Equal, Less, LessOrEqual, Greater, GreaterOrEqual, And, Or, Xor,
};
// The function's name as graph files, kernel names and Python spell it ("add",
// "less_or_equal").
[[nodiscard]] std::string_view binary_function_name(BinaryFunction function);
// The function of that name, or nothing for a name of none.
[[nodiscard]] std::optional<BinaryFunction> binary_function_named(std::string_view name);
// Every function, in declaration order.
[[nodiscard]] std::span<const BinaryFunction> binary_functions();
// Whether the function gives a truth value (a comparison, and, or, xor) rather than a
// number of its operands' kind.
[[nodiscard]] bool binary_gives_truth(BinaryFunction function);

// One function of the binary family on two operands broadcast together (numpy's rule, see
// `broadcast_shapes`); the result has the broadcast shape.
struct Binary {
  BinaryFunction function = BinaryFunction::Add;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// The functions of the `reduce` family: each folds the elements along some axes into one
// (reference_kernels.hpp `reduce` gives each one's arithmetic and order). A new function
// is one value here, its names in reduce_functions.cpp and its arithmetic there.
enum class ReduceFunction : std::uint8_t { Sum, Mean, Max, Min, Prod, L1, L2, LogSum, LogSumExp, SumSquare };
// The function's name as graph files and Python spell it ("sum", "log_sum_exp").
[[nodiscard]] std::string_view reduce_function_name(ReduceFunction function);
// Its kernel's name: the function's name after "reduce_" ("reduce_sum").
[[nodiscard]] std::string_view reduce_kernel_name(ReduceFunction function);
// The function of that name, or nothing for a name of none.
[[nodiscard]] std::optional<ReduceFunction> reduce_function_named(std::string_view name);
// Every function, in declaration order.
[[nodiscard]] std::span<const ReduceFunction> reduce_functions();

// One function of the reduce family over `axes` (sorted, distinct, below the rank; empty
// for every axis); `keep_dims` keeps each reduced axis as a dimension of 1, else it is
// dropped (and a result without axes is [1]).
struct Reduce {
  ReduceFunction function = ReduceFunction::Sum;
  Shape axes;
  bool keep_dims = true;
  friend bool operator==(const Reduce&, const Reduce&) = default;
};

// Data movement: every result element is a copy of one operand element (or of pad's
// fill), but resize's linear mode, which weighs two neighbours per resized axis.
// pad: each axis grown by pads[axis] elements before and pads[rank + axis] after (ONNX's
// order); constant mode fills them with `value`, reflect mirrors the axis about its first
// and last element (without repeating them), edge repeats those elements.
enum class PadMode : std::uint8_t { Constant, Reflect, Edge };
struct Pad {
  PadMode mode = PadMode::Constant;
  Shape pads;
  float value = 0.0F;
  friend bool operator==(const Pad&, const Pad&) = default;
};
// expand: the operand broadcast (numpy's rule) with `shape`: the result has the broadcast
// shape of the two, each element a copy of the operand's broadcast element.
struct Expand {
  Shape shape;
  friend bool operator==(const Expand&, const Expand&) = default;
};
// strided_slice: along every axis, sizes[axis] elements starting at starts[axis], one
// every steps[axis] (negative steps walk backwards; a step of 0 is refused).
struct StridedSlice {
  Shape starts;
  std::vector<std::int64_t> steps;
  Shape sizes;
  friend bool operator==(const StridedSlice&, const StridedSlice&) = default;
};
// gather: operands data and indices; the indices' shape takes the place of `axis` in
// data's shape. Each index is a whole number in [-d, d) for the axis' dimension d, a
// negative one counted from the end. The indices may be of any element type.
struct Gather {
  std::uint64_t axis = 0;
  friend bool operator==(const Gather&, const Gather&) = default;
};
// gather_elements: operands data and indices of data's rank; the result has the indices'
// shape, element p being data at p with coordinate `axis` replaced by indices[p] (a whole
// number in [-d, d), counted from the end when negative).
struct GatherElements {
  std::uint64_t axis = 0;
  friend bool operator==(const GatherElements&, const GatherElements&) = default;
};
// resize: an image resampled to `sizes` (the result's shape). Along each axis the result
// coordinate x maps to a source coordinate by `coordinates` with that axis' `scales`
// factor s and the lengths in = the operand's dimension, out = s in (unrounded):
//   half_pixel                 (x + 0.5) / s - 0.5
//   pytorch_half_pixel         the same, or -0.5 when out is 1
//   align_corners              x (in - 1) / (out - 1), or 0 when out is 1
//   asymmetric                 x / s
//   tf_half_pixel_for_nearest  (x + 0.5) / s
// Nearest mode copies the source element at that coordinate rounded by `rounding`
// (a whole coordinate is itself); linear mode weighs the elements at floor(c) and
// floor(c) + 1 by 1 - r and r, r = c - floor(c), axis by axis from the last. Positions
// outside the operand take its first or last element.
enum class ResizeMode : std::uint8_t { Nearest, Linear };
enum class ResizeCoordinates : std::uint8_t { HalfPixel, PytorchHalfPixel, AlignCorners, Asymmetric, TfHalfPixelForNearest };
enum class ResizeRounding : std::uint8_t { RoundPreferFloor, RoundPreferCeil, Floor, Ceil };
struct Resize {
  ResizeMode mode = ResizeMode::Nearest;
  ResizeCoordinates coordinates = ResizeCoordinates::HalfPixel;
  ResizeRounding rounding = ResizeRounding::RoundPreferFloor;
  Shape sizes;
  std::vector<double> scales;
  friend bool operator==(const Resize&, const Resize&) = default;
};
// The names graph files and Python give these modes: "constant", "reflect", "edge";
// "nearest", "linear"; "half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric",
// "tf_half_pixel_for_nearest"; "round_prefer_floor", "round_prefer_ceil", "floor", "ceil".
// Each `_named` gives nothing for a name of none.
[[nodiscard]] std::string_view pad_mode_name(PadMode mode);
[[nodiscard]] std::optional<PadMode> pad_mode_named(std::string_view name);
[[nodiscard]] std::string_view resize_mode_name(ResizeMode mode);
[[nodiscard]] std::optional<ResizeMode> resize_mode_named(std::string_view name);
[[nodiscard]] std::string_view resize_coordinates_name(ResizeCoordinates coordinates);
[[nodiscard]] std::optional<ResizeCoordinates> resize_coordinates_named(std::string_view name);
[[nodiscard]] std::string_view resize_rounding_name(ResizeRounding rounding);
[[nodiscard]] std::optional<ResizeRounding> resize_rounding_named(std::string_view name);

using OpKind = std::variant<MatMul, Add, Mul, Reshape, Transpose, LayerNorm, Softmax, Gelu, Relu, Sigmoid,
                            Silu, Tanh, LeakyRelu, GeluErf, Sub, Div, BroadcastAdd, BroadcastMul, RmsNorm,
                            BatchMatMul, Slice, Concat, GatherRows, Conv2d, MaxPool2d, GlobalAvgPool, Where,
                            Map, Binary, Reduce, Pad, Expand, StridedSlice, Gather, GatherElements, Resize>;

struct Op {
  OpId id;
  std::string name;  // also the name of the tensor it produces
  OpKind kind;
  std::vector<TensorId> inputs;  // left operand first
  TensorId output;

  friend bool operator==(const Op&, const Op&) = default;
};

// A dataflow graph. Fill it through the builder members below: they keep ids equal to
// positions, keep the operation order topological and check every shape rule. A failed
// builder call leaves the graph exactly as it was, also when it fails by running out of
// memory (the std::bad_alloc passes through; no half-added tensor is left behind).
struct Graph {
  std::vector<Tensor> tensors;
  std::vector<Op> ops;
  std::vector<TensorId> outputs;  // in marking order; a tensor marked twice stands twice

  // Appends an input tensor. Never fails; empty shapes and zero dimensions are accepted
  // here and rejected by validate().
  TensorId input(std::string_view name, const Shape& shape);
  // Appends an input tensor of element type `dtype`. Never fails.
  TensorId input(std::string_view name, const Shape& shape, DType dtype);
  // Appends a weight tensor. Never fails.
  TensorId weight(std::string_view name, const Shape& shape);
  // Appends a weight tensor of element type `dtype` (validate() takes float types only).
  // Never fails.
  TensorId weight(std::string_view name, const Shape& shape, DType dtype);

  // Each operation appends its result tensor, then the operation, and returns the
  // result's id. Every id must name a tensor ("{name}: unknown input"); then the rules
  // below; then every float operand (all but the indices of gather_rows, gather and
  // gather_elements) must be of a float type, F32, F16 or BF16 ("{name}: {tensor name} is
  // not f32"). The result is of the type every float operand shares (F16 for F16
  // operands), F32 when their types differ:
  // matmul: both rank 2 with equal inner sizes ("{name}: incompatible matmul [a] x [b]");
  [[nodiscard]] Result<TensorId> matmul(std::string_view name, TensorId left, TensorId right);
  // add: equal shapes, no broadcasting ("{name}: binary shapes differ");
  [[nodiscard]] Result<TensorId> add(std::string_view name, TensorId left, TensorId right);
  // mul: the element-wise product, with the rule and message of add;
  [[nodiscard]] Result<TensorId> mul(std::string_view name, TensorId left, TensorId right);
  // reshape: the same elements in the same row-major order under `shape`. The target has
  // no zero dimension ("{name}: reshape to [a] has a zero dimension") and both element
  // counts fit 64 bits and are equal ("{name}: reshape [a] to [b] changes the element
  // count");
  [[nodiscard]] Result<TensorId> reshape(std::string_view name, TensorId input, const Shape& shape);
  // transpose: a permutation of the input's axes ("{name}: invalid transpose permutation");
  [[nodiscard]] Result<TensorId> transpose(std::string_view name, TensorId input,
                                           const Shape& permutation);
  // layer_norm: no further rule, epsilon stored unchanged;
  [[nodiscard]] Result<TensorId> layer_norm(std::string_view name, TensorId input, float epsilon);
  // softmax: axis below the rank ("{name}: softmax axis out of range");
  [[nodiscard]] Result<TensorId> softmax(std::string_view name, TensorId input, std::uint64_t axis);
  // gelu: GELU in its tanh form, 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), not the
  // exact x Phi(x) (that is gelu_erf); no further rule;
  [[nodiscard]] Result<TensorId> gelu(std::string_view name, TensorId input);
  // relu, sigmoid, silu, tanh, gelu_erf: no further rule;
  [[nodiscard]] Result<TensorId> relu(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> sigmoid(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> silu(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> tanh(std::string_view name, TensorId input);
  [[nodiscard]] Result<TensorId> gelu_erf(std::string_view name, TensorId input);
  // leaky_relu: a finite alpha ("{name}: leaky_relu alpha is not finite"), stored unchanged.
  [[nodiscard]] Result<TensorId> leaky_relu(std::string_view name, TensorId input, float alpha);
  // sub, div, add_broadcast, mul_broadcast: left - right, left / right (IEEE division),
  // left + right, left * right, element by element, with `right` broadcast onto `left`
  // (see `broadcasts_onto`; "{name}: cannot broadcast [b] to [a]"). The result has the
  // left operand's shape;
  [[nodiscard]] Result<TensorId> sub(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> div(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> add_broadcast(std::string_view name, TensorId left, TensorId right);
  [[nodiscard]] Result<TensorId> mul_broadcast(std::string_view name, TensorId left, TensorId right);
  // rms_norm: over the last axis, no gain; no further rule, epsilon stored unchanged.
  [[nodiscard]] Result<TensorId> rms_norm(std::string_view name, TensorId input, float epsilon);
  // Tensor operations.
  // batch_matmul: left [B..., m, k] of rank 3 or more times right [B..., k, n] with the same
  // leading dimensions, or times a rank-2 right [k, n] shared by every batch; the result is
  // [B..., m, n] ("{name}: incompatible batch matmul [a] x [b]");
  [[nodiscard]] Result<TensorId> batch_matmul(std::string_view name, TensorId left, TensorId right);
  // slice: indices [start, end) of `axis`, step 1 ("{name}: slice axis out of range" when
  // axis >= rank; "{name}: slice [start, end) is empty or out of range for dimension {d}"
  // unless start < end <= d); that dimension becomes end - start;
  [[nodiscard]] Result<TensorId> slice(std::string_view name, TensorId input, std::uint64_t axis,
                                       std::uint64_t start, std::uint64_t end);
  // concat: `inputs` joined along `axis` in order ("{name}: concat of no tensors", "{name}:
  // concat axis out of range", "{name}: concat shapes differ" when ranks or a dimension
  // other than `axis` differ, or the sum of the axis dimensions does not fit 64 bits);
  [[nodiscard]] Result<TensorId> concat(std::string_view name, std::span<const TensorId> inputs,
                                        std::uint64_t axis);
  // gather_rows: rows of an F32 table [V, d] ("{name}: gather table must be rank 2") picked
  // by I32 ids of any shape ("{name}: gather ids must be i32"); the result is ids.shape + [d].
  [[nodiscard]] Result<TensorId> gather_rows(std::string_view name, TensorId table, TensorId ids);
  // conv2d: input [N, C, H, W], weight [O, C / groups, kh, kw], result [N, O, Ho, Wo] with
  // Ho = (H + top + bottom - dilation0 (kh - 1) - 1) / stride0 + 1 and Wo likewise; in this
  // order: "{name}: conv2d input must be rank 4", "{name}: conv2d weight must be rank 4",
  // "{name}: conv2d stride and dilation must be positive", "{name}: conv2d groups do not
  // divide the channels" (groups 0, or C or O not a multiple of groups), "{name}: conv2d
  // weight [w] does not match input [x]" (weight dimension 1 is not C / groups, or kh or
  // kw is 0), "{name}: conv2d window larger than the padded input" (also when the padded
  // size or the window's extent does not fit 64 bits);
  [[nodiscard]] Result<TensorId> conv2d(std::string_view name, TensorId input, TensorId weight,
                                        const Conv2d& params);
  // max_pool2d: input [N, C, H, W], result [N, C, Ho, Wo] as for conv2d with the kernel
  // for (kh, kw): "{name}: max_pool2d input must be rank 4", "{name}: max_pool2d kernel,
  // stride and dilation must be positive", "{name}: max_pool2d window larger than the
  // padded input";
  [[nodiscard]] Result<TensorId> max_pool2d(std::string_view name, TensorId input, const MaxPool2d& params);
  // global_avg_pool: input [N, C, H, W] ("{name}: global_avg_pool input must be rank 4"),
  // result [N, C, 1, 1].
  [[nodiscard]] Result<TensorId> global_avg_pool(std::string_view name, TensorId input);
  // where: the three shapes broadcast together (see `broadcast_shapes`; "{name}: cannot
  // broadcast [c], [a] and [b]", the shapes of condition, on_true and on_false) into the
  // result's shape. Result element i is on_true's broadcast element where condition's is
  // nonzero and on_false's where it is zero, copied bit for bit (-inf, NaN with its
  // payload and -0 pass through). Zero is +0 and -0; NaN is nonzero, so a NaN condition
  // picks on_true. The condition is an F32 mask like the other operands.
  [[nodiscard]] Result<TensorId> where(std::string_view name, TensorId condition, TensorId on_true,
                                       TensorId on_false);
  // map: `function` on every element ("{name}: unknown map function" for a value outside
  // MapFunction, "{name}: map parameter is nan" when alpha or beta is NaN; infinities are
  // kept, as clip's open bounds).
  [[nodiscard]] Result<TensorId> map(std::string_view name, TensorId input, MapFunction function,
                                     float alpha = 0.0F, float beta = 0.0F);
  // binary: `function` on the two operands broadcast together, any ranks, either one
  // repeated (see `broadcast_shapes`; "{name}: unknown binary function" for a value
  // outside BinaryFunction, "{name}: cannot broadcast [a] and [b]"), into the broadcast
  // shape. A comparison, and, or, xor give 1.0 for true and 0.0 for false, a mask that
  // where reads as its condition.
  [[nodiscard]] Result<TensorId> binary(std::string_view name, BinaryFunction function, TensorId left,
                                        TensorId right);
  // reduce: `function` over `axes` of the input (see `Reduce`; "{name}: unknown reduce
  // function" for a value outside ReduceFunction, "{name}: reduce axes [a] are not sorted,
  // distinct and below rank {r}").
  [[nodiscard]] Result<TensorId> reduce(std::string_view name, ReduceFunction function, TensorId input,
                                        const Shape& axes, bool keep_dims);
  // Data movement (see the payloads above); each result is of the data operand's type.
  // pad: pads of twice the rank ("{name}: pad needs 2 x rank {r} pads, got {n}"); in
  // reflect mode each pad below its dimension ("{name}: reflect pad {p} is not below
  // dimension {d}"); a NaN fill is refused ("{name}: pad value is nan"); every padded
  // dimension fits 64 bits ("{name}: padded dimension does not fit 64 bits").
  [[nodiscard]] Result<TensorId> pad(std::string_view name, TensorId input, const Pad& params);
  // expand: the operand's shape and `shape` broadcast together ("{name}: cannot expand
  // [a] to [b]"), `shape` without a zero dimension ("{name}: expand to [b] has a zero
  // dimension").
  [[nodiscard]] Result<TensorId> expand(std::string_view name, TensorId input, const Shape& shape);
  // strided_slice: starts, steps and sizes of the operand's rank ("{name}: strided_slice
  // needs starts, steps and sizes of rank {r}"); every step nonzero and every size
  // positive, with each element read inside its dimension ("{name}: strided_slice axis
  // {a} reads outside dimension {d}").
  [[nodiscard]] Result<TensorId> strided_slice(std::string_view name, TensorId input, const StridedSlice& params);
  // gather: axis below data's rank ("{name}: gather axis out of range"); the indices may be
  // of any type, their values are checked when evaluated.
  [[nodiscard]] Result<TensorId> gather(std::string_view name, TensorId data, TensorId indices, std::uint64_t axis);
  // gather_elements: axis below data's rank ("{name}: gather_elements axis out of
  // range"), indices of data's rank ("{name}: gather_elements indices must have data's
  // rank") and, but along `axis`, no larger than data ("{name}: gather_elements indices
  // [i] exceed data [d]").
  [[nodiscard]] Result<TensorId> gather_elements(std::string_view name, TensorId data, TensorId indices,
                                                 std::uint64_t axis);
  // resize: sizes and scales of the operand's rank ("{name}: resize needs sizes and scales
  // of rank {r}"), sizes without a zero, scales finite and positive ("{name}: resize
  // scales must be finite and positive"), known modes ("{name}: unknown resize mode").
  [[nodiscard]] Result<TensorId> resize(std::string_view name, TensorId input, const Resize& params);

  // Marks a graph result: sets the tensor's kind to Output and appends the id to
  // `outputs`. An id that names no tensor changes no tensor but is still appended, so
  // that validate() reports it.
  void mark_output(TensorId tensor);

  // Checks, in this order, stopping at the first problem:
  //   every tensor: id equals position, non-empty shape, no zero dimension, byte count
  //     fits 64 bits, a known element type, a float type when a weight or computed
  //                                                     -> "invalid tensor {name}"
  //   every op: id equals position, inputs and output name tensors, output's producer
  //     is this op                                      -> "invalid op {name}"
  //   outputs not empty                                 -> "graph has no outputs"
  //   every output names a tensor                       -> "unknown output tensor {id}"
  [[nodiscard]] Result<void> validate() const;

  friend bool operator==(const Graph&, const Graph&) = default;

 private:
  TensorId tensor(std::string_view name, const Shape& shape, TensorKind kind,
                  std::optional<OpId> producer, DType dtype = DType::F32);
  Result<TensorId> op(std::string_view name, OpKind kind, std::vector<TensorId> inputs);
  [[nodiscard]] bool has_tensor(TensorId id) const;
};

// `graph` as it is stored under `precision`: the same records, every tensor's dtype
// replaced by stored_dtype. Sizes, shares and memory plans of the result are those of the
// stored bytes; compile() works on it, and so must whatever sizes a schedule's shares.
[[nodiscard]] Graph stored_graph(const Graph& graph, Precision precision);

// Writes a shape as a bracketed list: [32, 64], or [] when empty.
std::ostream& write_shape(std::ostream& out, const Shape& shape);

// Whether `right` broadcasts one way onto `left`, the dimensions aligned at the last
// axis: right has at most left's rank and each of its dimensions equals the aligned
// dimension of left or is 1. Equal shapes broadcast.
[[nodiscard]] bool broadcasts_onto(const Shape& right, const Shape& left);

// The result shapes of the vision operations on these operand shapes, or the builder's
// refusal (named `name`): what conv2d, max_pool2d and global_avg_pool check.
[[nodiscard]] Result<Shape> conv2d_shape(std::string_view name, const Shape& input, const Shape& weight,
                                         const Conv2d& params);
[[nodiscard]] Result<Shape> max_pool2d_shape(std::string_view name, const Shape& input, const MaxPool2d& params);
[[nodiscard]] Result<Shape> global_avg_pool_shape(std::string_view name, const Shape& input);

// The broadcast of any number of shapes together, as numpy has it: aligned at the last
// axis, the result has the largest rank and along each axis the one dimension other than
// 1 that the shapes have there (1 when all have 1 or lack the axis); nothing when two
// shapes have different dimensions other than 1 on one axis. No shapes give [].
[[nodiscard]] std::optional<Shape> broadcast_shapes(std::span<const Shape> shapes);
// The result shape of binary on these operand shapes, or the builder's refusal.
[[nodiscard]] Result<Shape> binary_shape(std::string_view name, const Shape& left, const Shape& right);
// The result shape of reduce on this operand shape, or the builder's refusal.
[[nodiscard]] Result<Shape> reduce_shape(std::string_view name, const Shape& input, const Reduce& reduce);
// The result shape of where on these operand shapes, or the builder's refusal.
[[nodiscard]] Result<Shape> where_shape(std::string_view name, const Shape& condition, const Shape& on_true,
                                        const Shape& on_false);

}  // namespace vok_compiler

template <>
struct std::hash<vok_compiler::TensorId> {
  std::size_t operator()(vok_compiler::TensorId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
