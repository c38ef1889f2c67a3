#include "vok_compiler/evaluate.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "fast_kernels.hpp"
#include "index_walk.hpp"
#include "reference_kernels_internal.hpp"
#include "shape_rules.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/half_float.hpp"
#include "vok_compiler/reference_kernels.hpp"
#include "worker_pool.hpp"

namespace vok_compiler {

namespace {

// The element count of a shape on a validated graph, where every count fits 64 bits; a
// count that does not (a graph edited after validation) reads as the largest size, which
// no array matches and no allocation grants.
std::uint64_t product(std::span<const std::uint64_t> dimensions) {
  return element_count(dimensions).value_or(~std::uint64_t{0});
}

// Whether `op`'s operands and result have the shapes its kind gives them: the builder's
// rules, checked again because a graph's records may have been edited directly. On a
// validated graph every id names a tensor.
bool shapes_agree(const Graph& graph, const Op& op) {
  std::vector<const Tensor*> operands;
  operands.reserve(op.inputs.size());
  for (const TensorId input : op.inputs) operands.push_back(&graph.tensors[input.value]);
  const Result<Shape> shape = internal::result_shape(op.name, op.kind, operands);
  return shape && *shape == graph.tensors[op.output.value].shape;
}

// Whether `right`, broadcast onto `left`, repeats as a whole: its shape less its leading
// 1s is the trailing part of left's, so left element i meets right element i % its size.
bool repeats_whole(const Shape& right, const Shape& left) {
  std::size_t leading = 0;
  while (leading < right.size() && right[leading] == 1) ++leading;
  const std::size_t kept = right.size() - leading;
  return kept <= left.size() && std::equal(right.begin() + static_cast<std::ptrdiff_t>(leading), right.end(),
                                           left.end() - static_cast<std::ptrdiff_t>(kept));
}

// Whether every operand is of a float type but the indices of the gathers, and the result is
// of a float type.
bool types_agree(const Graph& graph, const Op& op) {
  for (std::size_t i = 0; i < op.inputs.size(); ++i) {
    const bool ids = internal::reads_indices(op.kind, i);
    if (!ids && !is_float(graph.tensors[op.inputs[i].value].dtype)) return false;
  }
  return is_float(graph.tensors[op.output.value].dtype);
}

// The size of the axes before `axis`, of `axis` and of those after it, for the copies of
// slice and concat.
struct AxisSplit {
  std::uint64_t outer;
  std::uint64_t dimension;
  std::uint64_t inner;
};
AxisSplit split_at(const Shape& shape, std::uint64_t axis) {
  return {product(std::span(shape).first(axis)), shape[axis], product(std::span(shape).subspan(axis + 1))};
}

// Writes a float as the shortest text that reads back as it.
std::string float_text(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

// Refuses a value of an integer or Bool tensor that is not a whole number in
// [-2^24, 2^24], every integer of which a float holds exactly, or that is outside the
// range of the tensor's type.
Result<void> check_integers(const Tensor& tensor, std::span<const float> value) {
  constexpr float kLimit = 16777216.0f;
  float low = -kLimit;
  float high = kLimit;
  if (tensor.dtype == DType::I8) low = -128.0f, high = 127.0f;
  if (tensor.dtype == DType::U8) low = 0.0f, high = 255.0f;
  if (tensor.dtype == DType::Bool) low = 0.0f, high = 1.0f;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const float v = value[i];
    const bool whole = v >= -kLimit && v <= kLimit && std::trunc(v) == v;
    if (whole && v >= low && v <= high) continue;
    const std::string at = "tensor " + tensor.name + " value " + float_text(v) + " at " + std::to_string(i);
    return std::unexpected(CompileError::graph(
        at + (whole ? " is out of range for " + std::string(dtype_name(tensor.dtype)) : " is not an integer")));
  }
  return {};
}

// Refuses a gather_rows id outside the table; every id is a whole number already.
Result<void> check_ids(const Graph& graph, const Op& op, std::span<const float> ids) {
  const std::uint64_t rows = graph.tensors[op.inputs[0].value].shape[0];
  for (const float id : ids) {
    if (id < 0.0f || static_cast<std::uint64_t>(id) >= rows) {
      return std::unexpected(CompileError::graph("op " + op.name + ": id " +
                                                 std::to_string(static_cast<std::int64_t>(id)) +
                                                 " is out of range for " + std::to_string(rows) + " rows"));
    }
  }
  return {};
}

// Refuses an index of gather or gather_elements that is not a whole number in [-d, d)
// for the dimension d of the axis it indexes.
Result<void> check_indices(const Graph& graph, const Op& op, std::span<const float> indices) {
  std::uint64_t axis = 0;
  if (const auto* gather = std::get_if<Gather>(&op.kind)) axis = gather->axis;
  if (const auto* elements = std::get_if<GatherElements>(&op.kind)) axis = elements->axis;
  const std::uint64_t length = graph.tensors[op.inputs[0].value].shape[axis];
  const auto limit = static_cast<double>(length);
  for (const float index : indices) {
    const auto v = static_cast<double>(index);
    if (std::trunc(v) != v) {
      return std::unexpected(CompileError::graph("op " + op.name + ": index " + float_text(index) +
                                                 " is not a whole number"));
    }
    if (!(v >= -limit && v < limit)) {
      return std::unexpected(CompileError::graph("op " + op.name + ": index " + float_text(index) +
                                                 " is out of range for dimension " + std::to_string(length)));
    }
  }
  return {};
}

// The refusal of a value for `tensor`, which an operation computes.
std::string computed_message(const Graph& graph, const Tensor& tensor) {
  const std::size_t producer = tensor.producer->value;
  const std::string by = producer < graph.ops.size() ? " by op " + graph.ops[producer].name : "";
  return "tensor " + tensor.name + " is computed" + by + " and takes no value";
}

std::vector<float> transposed(std::span<const float> source, const Shape& shape, const Shape& permutation,
                              const fast::Threads& threads) {
  std::vector<float> result(source.size());
  if (shape.empty() || source.empty()) {
    std::copy(source.begin(), source.end(), result.begin());
    return result;
  }
  // The result walked in row-major order, the source position moving by the stride of
  // the source axis each result axis names; runs of the result go to different threads,
  // each with its own walk.
  Shape result_shape(permutation.size());
  for (std::size_t i = 0; i < permutation.size(); ++i) result_shape[i] = shape[permutation[i]];
  const std::vector<std::vector<std::uint64_t>> steps{internal::permuted_steps(shape, permutation)};
  fast::split(threads, source.size(), source.size(), [&](std::uint64_t first, std::uint64_t last) {
    internal::IndexWalk walk(result_shape, steps, first);
    for (std::uint64_t e = first; e < last; ++e) {
      result[e] = source[walk.position(0)];
      walk.next();
    }
  });
  return result;
}

// Softmax along `axis` of `values` (shaped `shape`), in place.
void softmax_along(std::span<float> values, const Shape& shape, std::uint64_t axis,
                   const fast::Threads& threads) {
  const std::uint64_t length = shape[axis];
  const std::uint64_t inner = product(std::span(shape).subspan(axis + 1));
  const std::uint64_t outer = product(std::span(shape).first(axis));
  if (inner == 1) {
    fast::softmax_rows(values, outer, length, threads);
    return;
  }
  // Each lane along the axis is gathered into one row, normalised, and put back.
  std::vector<float> row(length);
  for (std::uint64_t o = 0; o < outer; ++o) {
    for (std::uint64_t i = 0; i < inner; ++i) {
      const std::uint64_t start = o * length * inner + i;
      for (std::uint64_t k = 0; k < length; ++k) row[k] = values[start + k * inner];
      softmax_rows(row, 1, length);
      for (std::uint64_t k = 0; k < length; ++k) values[start + k * inner] = row[k];
    }
  }
}

// Where every tensor's value lives during one evaluation. A value is either borrowed
// (a view of the caller's array, never written), owned (this evaluation's array, which
// an operation may overwrite or release once no later operation reads it), or a view of
// another tensor's array (a reshape's result), which that tensor's array serves: asking
// whether it is owned, taking or releasing it acts on that array.
class Values {
 public:
  // `stored` gives the type each tensor is stored in (empty: every value as it is made);
  // every array this evaluation takes for a tensor stored as F16 or BF16 is rounded to it,
  // split over `threads`.
  Values(std::size_t count, std::vector<DType> stored, const fast::Threads& threads)
      : view_(count),
        owned_(count),
        own_(count, false),
        written_(count, false),
        owner_(count),
        pending_(count, false),
        stored_(std::move(stored)),
        threads_(threads) {
    for (std::size_t i = 0; i < count; ++i) owner_[i] = i;
  }

  // Whether values of `id` are rounded to a 16-bit float type.
  [[nodiscard]] bool rounds(TensorId id) const {
    return !stored_.empty() && stored_[id.value] != DType::F32 && is_float(stored_[id.value]);
  }

  [[nodiscard]] bool written(TensorId id) const { return written_[id.value]; }
  [[nodiscard]] std::span<const float> view(TensorId id) const { return view_[id.value]; }

  void borrow(TensorId id, std::span<const float> value) {
    view_[id.value] = value;
    written_[id.value] = true;
  }
  // Borrows `value` for a tensor whose values are rounded: the rounded copy is made by
  // settle() when an operation first reads it, so that the copies of a model's weights
  // are made one after another and each freed after its last reader, not held together.
  void borrow_rounded(TensorId id, std::span<const float> value) {
    borrow(id, value);
    pending_[id.value] = true;
  }
  // Makes the rounded copy of a value borrow_rounded() took, if not made yet.
  void settle(TensorId id) {
    if (!pending_[id.value]) return;
    const std::span<const float> given = view_[id.value];
    own(id, std::vector<float>(given.begin(), given.end()));
  }
  void own(TensorId id, std::vector<float> value) {
    if (rounds(id)) {
      const DType dtype = stored_[id.value];
      fast::split(threads_, value.size(), value.size() * 4, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t i = first; i < last; ++i) value[i] = stored_value(dtype, value[i]);
      });
    }
    owned_[id.value] = std::move(value);
    own_[id.value] = true;
    pending_[id.value] = false;
    view_[id.value] = owned_[id.value];
    written_[id.value] = true;
  }
  // `id` takes the value of `of` as it is, a view of the same array.
  void alias(TensorId id, TensorId of) {
    view_[id.value] = view_[of.value];
    owner_[id.value] = owner_[of.value];
    written_[id.value] = true;
  }
  // Whether this evaluation owns the array of `id`.
  [[nodiscard]] bool owned(TensorId id) const { return own_[owner_[id.value]]; }
  // The owned array of `id`, handed over (spans taken before stay valid: the buffer moves
  // with the vector); the views of `id` and of the array's owner are cleared.
  [[nodiscard]] std::vector<float> take(TensorId id) {
    const std::size_t owner = owner_[id.value];
    own_[owner] = false;
    view_[owner] = {};
    view_[id.value] = {};
    return std::move(owned_[owner]);
  }
  // Frees the array of `id` once no operation reads it, nor any view of it, any more;
  // outputs are never released.
  void release(TensorId id) {
    const std::size_t owner = owner_[id.value];
    if (!own_[owner]) return;
    std::vector<float>().swap(owned_[owner]);
    own_[owner] = false;
    view_[owner] = {};
  }

 private:
  std::vector<std::span<const float>> view_;
  std::vector<std::vector<float>> owned_;
  std::vector<bool> own_;
  std::vector<bool> written_;
  std::vector<std::size_t> owner_;  // the tensor whose array each value is
  std::vector<bool> pending_;       // borrowed, to be rounded when first read
  std::vector<DType> stored_;
  const fast::Threads& threads_;
};

// Runs one operation whose operands are written and agree with its kind; stores the
// result in `values`. `reusable` says whether the first operand's array may become the
// result's (this operation is its last reader and this evaluation owns it). Allocates.
void run(const Graph& graph, const Op& op, Values& values, bool reusable, fast::VectorSet set,
         const fast::Threads& threads) {
  const TensorId first_id = op.inputs[0];
  const Tensor& output = graph.tensors[op.output.value];
  const Shape& first_shape = graph.tensors[first_id.value].shape;
  const std::span<const float> first = values.view(first_id);
  // The result's array: the first operand's own when it may be reused, else a new one.
  const auto make_result = [&](bool copy) {
    if (reusable) return values.take(first_id);
    return copy ? std::vector<float>(first.begin(), first.end()) : std::vector<float>(first.size());
  };
  struct Kernels {
    const Graph& graph;
    const Op& op;
    Values& values;
    const Tensor& output;
    const Shape& first_shape;
    std::span<const float> first;
    const decltype(make_result)& result_array;
    fast::VectorSet set;
    const fast::Threads& threads;

    void operator()(const MatMul&) const {
      std::vector<float> result(product(output.shape));
      fast::matmul(first, values.view(op.inputs[1]), first_shape[0], first_shape[1], output.shape[1], set, result,
                   threads);
      values.own(output.id, std::move(result));
    }
    void operator()(const Add&) const { elementwise(false); }
    void operator()(const Mul&) const { elementwise(true); }
    void elementwise(bool multiply) const {
      const std::span<const float> second = values.view(op.inputs[1]);
      std::vector<float> result = result_array(false);
      if (multiply) {
        fast::multiply(first, second, result, threads);
      } else {
        fast::add(first, second, result, threads);
      }
      values.own(output.id, std::move(result));
    }
    // The same elements in the same order: a view of the operand's array, no copy.
    void operator()(const Reshape&) const { values.alias(output.id, op.inputs[0]); }
    void operator()(const Transpose& transpose) const {
      values.own(output.id, transposed(first, first_shape, transpose.permutation, threads));
    }
    void operator()(const LayerNorm& norm) const {
      const std::uint64_t columns = first_shape.back();
      std::vector<float> result = result_array(false);
      fast::layer_norm(first, columns == 0 ? 0 : first.size() / columns, columns, norm.epsilon, result, threads);
      values.own(output.id, std::move(result));
    }
    void operator()(const Softmax& softmax) const {
      std::vector<float> result = result_array(true);
      softmax_along(result, first_shape, softmax.axis, threads);
      values.own(output.id, std::move(result));
    }
    void operator()(const Gelu&) const {
      std::vector<float> result = result_array(false);
      fast::gelu(first, result, threads);
      values.own(output.id, std::move(result));
    }
    // The element-wise activations, each through its reference kernel.
    void operator()(const Relu&) const { map([](float x, float) { return relu(x); }); }
    void operator()(const Sigmoid&) const { map([](float x, float) { return sigmoid(x); }); }
    void operator()(const Silu&) const { map([](float x, float) { return silu(x); }); }
    void operator()(const Tanh&) const { map([](float x, float) { return vok_compiler::tanh(x); }); }
    void operator()(const LeakyRelu& leaky) const { map(&leaky_relu, leaky.alpha); }
    void operator()(const GeluErf&) const { map([](float x, float) { return gelu_erf(x); }); }
    void operator()(const Map& kind) const {
      std::vector<float> result = result_array(false);
      fast::map(first, result, threads, [kind](float x) { return map_value(kind.function, x, kind.alpha, kind.beta); });
      values.own(output.id, std::move(result));
    }
    void map(float (*function)(float, float), float parameter = 0.0f) const {
      std::vector<float> result = result_array(false);
      fast::map(first, result, threads, [function, parameter](float x) { return function(x, parameter); });
      values.own(output.id, std::move(result));
    }
    // Broadcasting binary operations and rms_norm.
    void operator()(const Sub&) const { broadcast(BinaryOperation::sub); }
    void operator()(const Div&) const { broadcast(BinaryOperation::div); }
    void operator()(const BroadcastAdd&) const { broadcast(BinaryOperation::add); }
    void operator()(const BroadcastMul&) const { broadcast(BinaryOperation::mul); }
    void broadcast(BinaryOperation operation) const {
      const Shape& right_shape = graph.tensors[op.inputs[1].value].shape;
      const std::span<const float> right = values.view(op.inputs[1]);
      if (repeats_whole(right_shape, first_shape)) {
        // Right element i % right.size() is the one element i maps to: a loop without
        // index arithmetic, spread over the threads.
        std::vector<float> result = result_array(false);
        fast::broadcast_trailing(operation, first, right, result, threads);
        values.own(output.id, std::move(result));
        return;
      }
      values.own(output.id, broadcast_binary(operation, first, first_shape, right, right_shape));
    }
    void operator()(const RmsNorm& norm) const {
      const std::uint64_t columns = first_shape.back();
      std::vector<float> result = result_array(false);
      fast::rms_norm(first, columns == 0 ? 0 : first.size() / columns, columns, norm.epsilon, result, threads);
      values.own(output.id, std::move(result));
    }
    // Tensor operations. batch_matmul runs each batch through the fast matmul (column
    // panels spread over the threads), a shared right operand packed once.
    void operator()(const BatchMatMul&) const {
      const Shape& right_shape = graph.tensors[op.inputs[1].value].shape;
      const std::span<const float> right = values.view(op.inputs[1]);
      const std::uint64_t rows = first_shape[first_shape.size() - 2];
      const std::uint64_t inner = first_shape.back();
      const std::uint64_t columns = right_shape.back();
      const std::uint64_t batches = product(std::span(first_shape).first(first_shape.size() - 2));
      const bool shared = right_shape.size() == 2;
      std::vector<float> result(product(output.shape));
      std::optional<fast::PackedRight> packed;
      if (shared) packed = fast::pack_right(right, inner, columns, set, threads);
      for (std::uint64_t b = 0; b < batches; ++b) {
        const std::span<const float> left = first.subspan(b * rows * inner, rows * inner);
        const std::span<float> out = std::span(result).subspan(b * rows * columns, rows * columns);
        if (shared) {
          fast::matmul(left, *packed, rows, out, threads);
        } else {
          fast::matmul(left, right.subspan(b * inner * columns, inner * columns), rows, inner, columns, set, out,
                       threads);
        }
      }
      values.own(output.id, std::move(result));
    }
    void operator()(const Slice& slice) const {
      const AxisSplit at = split_at(first_shape, slice.axis);
      values.own(output.id, vok_compiler::slice(first, at.outer, at.dimension, at.inner, slice.start, slice.end));
    }
    void operator()(const Concat& concat) const {
      std::vector<std::span<const float>> parts;
      std::vector<std::uint64_t> dimensions;
      for (const TensorId input : op.inputs) {
        parts.push_back(values.view(input));
        dimensions.push_back(graph.tensors[input.value].shape[concat.axis]);
      }
      const AxisSplit at = split_at(first_shape, concat.axis);
      values.own(output.id, vok_compiler::concat(parts, dimensions, at.outer, at.inner));
    }
    void operator()(const GatherRows&) const {
      values.own(output.id, gather_rows(first, first_shape[0], first_shape[1], values.view(op.inputs[1])));
    }
    // The vision operations: conv2d through its fast form, the pools through their
    // reference kernels.
    void operator()(const Conv2d& conv) const {
      std::vector<float> result(product(output.shape));
      const Shape& weight_shape = graph.tensors[op.inputs[1].value].shape;
      fast::conv2d(first, first_shape, values.view(op.inputs[1]), weight_shape, conv, output.shape, result, set,
                   threads);
      values.own(output.id, std::move(result));
    }
    void operator()(const MaxPool2d& pool) const { values.own(output.id, max_pool2d(first, first_shape, pool)); }
    void operator()(const GlobalAvgPool&) const { values.own(output.id, global_avg_pool(first, first_shape)); }
    // Selection: runs of result elements to the threads, each walked as the reference
    // kernel walks them.
    void operator()(const Where&) const {
      const std::array<std::span<const float>, 3> operands{first, values.view(op.inputs[1]),
                                                           values.view(op.inputs[2])};
      const std::array<Shape, 3> shapes{first_shape, graph.tensors[op.inputs[1].value].shape,
                                        graph.tensors[op.inputs[2].value].shape};
      std::vector<float> result(product(output.shape));
      fast::split(threads, result.size(), result.size(), [&](std::uint64_t begin, std::uint64_t end) {
        internal::where_range(operands, shapes, output.shape, begin, end, result);
      });
      values.own(output.id, std::move(result));
    }
    // The binary family: runs of result elements to the threads, as for where.
    void operator()(const Binary& kind) const {
      const std::array<std::span<const float>, 2> operands{first, values.view(op.inputs[1])};
      const std::array<Shape, 2> shapes{first_shape, graph.tensors[op.inputs[1].value].shape};
      std::vector<float> result(product(output.shape));
      fast::split(threads, result.size(), result.size(), [&](std::uint64_t begin, std::uint64_t end) {
        internal::binary_range(kind.function, operands, shapes, output.shape, begin, end, result);
      });
      values.own(output.id, std::move(result));
    }
    // The reduce family: runs of result elements to the threads, each folded whole.
    void operator()(const Reduce& kind) const {
      std::vector<float> result(product(output.shape));
      const std::uint64_t work = first.size() > result.size() ? first.size() : result.size();
      fast::split(threads, result.size(), work, [&](std::uint64_t begin, std::uint64_t end) {
        internal::reduce_range(kind.function, first, first_shape, kind.axes, begin, end, result);
      });
      values.own(output.id, std::move(result));
    }
    // Data movement, through the reference kernels (copies, bit for bit on any thread
    // count; the indices were checked before the run).
    void operator()(const Pad& kind) const { values.own(output.id, vok_compiler::pad(first, first_shape, kind)); }
    void operator()(const Expand&) const {
      values.own(output.id, vok_compiler::expand(first, first_shape, output.shape));
    }
    void operator()(const StridedSlice& kind) const {
      values.own(output.id, vok_compiler::strided_slice(first, first_shape, kind));
    }
    void operator()(const Gather& kind) const {
      values.own(output.id, vok_compiler::gather(first, first_shape, values.view(op.inputs[1]),
                                                 graph.tensors[op.inputs[1].value].shape, kind.axis));
    }
    void operator()(const GatherElements& kind) const {
      values.own(output.id, vok_compiler::gather_elements(first, first_shape, values.view(op.inputs[1]),
                                                          graph.tensors[op.inputs[1].value].shape, kind.axis));
    }
    void operator()(const Resize& kind) const {
      values.own(output.id, vok_compiler::resize(first, first_shape, kind));
    }
  };
  std::visit(Kernels{graph, op, values, output, first_shape, first, make_result, set, threads}, op.kind);
}

// The threads an evaluation may use: what the caller asked for, at most kMaxThreads.
constexpr unsigned kMaxThreads = 256;

// Checks the supplied values (arrays or views of them).
template <class Given>
Result<void> check_values(const Graph& graph, const Given& given) {
  // A value for a tensor that is not the graph's, or that an operation computes, is
  // refused; of several, the one of the smallest id, so the message does not depend on
  // the map's order.
  std::optional<TensorId> refused;
  for (const auto& [id, value] : given) {
    const bool bad = id.value >= graph.tensors.size() || graph.tensors[id.value].producer.has_value();
    if (bad && (!refused || id.value < refused->value)) refused = id;
  }
  if (refused) {
    if (refused->value >= graph.tensors.size()) {
      return std::unexpected(CompileError::graph("unknown tensor " + std::to_string(refused->value)));
    }
    const Tensor& tensor = graph.tensors[refused->value];
    return std::unexpected(CompileError::graph(computed_message(graph, tensor)));
  }
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    const auto found = given.find(tensor.id);
    if (found == given.end()) {
      return std::unexpected(CompileError::graph("missing value for tensor " + tensor.name));
    }
    if (found->second.size() != tensor.elements()) {
      return std::unexpected(CompileError::graph(
          "tensor " + tensor.name + " has " + std::to_string(found->second.size()) +
          " values, expected " + std::to_string(tensor.elements())));
    }
    if (!is_float(tensor.dtype)) {
      if (Result<void> whole = check_integers(tensor, found->second); !whole) return whole;
    }
  }
  return {};
}

// Checks the supplied values and places each, borrowed from `borrowed` or moved out of
// `consumed` (exactly one of them is given).
Result<void> place_values(const Graph& graph, const TensorViews* borrowed, TensorValues* consumed,
                          Values& values) {
  const Result<void> checked = borrowed != nullptr ? check_values(graph, *borrowed) : check_values(graph, *consumed);
  if (!checked) return checked;
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    if (borrowed != nullptr && values.rounds(tensor.id)) {
      // Rounded once, into an array of this evaluation's, when first read.
      values.borrow_rounded(tensor.id, borrowed->find(tensor.id)->second);
    } else if (borrowed != nullptr) {
      values.borrow(tensor.id, borrowed->find(tensor.id)->second);
    } else {
      values.own(tensor.id, std::move(consumed->find(tensor.id)->second));
    }
  }
  return {};
}

Result<std::vector<std::vector<float>>> evaluate_graph(const Graph& graph, const TensorViews* borrowed,
                                                       TensorValues* consumed, const EvaluateOptions& options) {
  const std::size_t count = graph.tensors.size();
  // The tensor whose value is being made, for a memory failure's message.
  std::string_view making;
  try {
    if (Result<void> valid = graph.validate(); !valid) return std::unexpected(valid.error());
    WorkerPool pool(std::min(options.threads, kMaxThreads));
    const fast::Threads threads(pool.threads() > 1 ? &pool : nullptr);
    std::vector<DType> stored;
    const bool any_half = std::any_of(graph.tensors.begin(), graph.tensors.end(),
                                      [](const Tensor& t) { return t.dtype == DType::F16 || t.dtype == DType::BF16; });
    if (options.precision != Precision::F32 || any_half) {
      stored.reserve(count);
      for (const Tensor& tensor : graph.tensors) stored.push_back(stored_dtype(tensor.dtype, options.precision));
    }
    Values values(count, std::move(stored), threads);
    if (Result<void> placed = place_values(graph, borrowed, consumed, values); !placed) {
      return std::unexpected(placed.error());
    }

    // The last operation that reads each tensor; outputs are read at the end and never
    // released.
    constexpr std::size_t kNever = static_cast<std::size_t>(-1);
    constexpr std::size_t kEnd = static_cast<std::size_t>(-2);
    std::vector<std::size_t> last_reader(count, kNever);
    for (std::size_t i = 0; i < graph.ops.size(); ++i) {
      for (const TensorId input : graph.ops[i].inputs) {
        if (input.value < count) last_reader[input.value] = i;
      }
    }
    for (const TensorId output : graph.outputs) last_reader[output.value] = kEnd;
    // A reshape's result is a view of its operand's array, so the tensors that share one
    // array (an operand and its reshapes, chains of them included) keep it until the last
    // reader of any of them: `array_end` of the tensor that owns it (`array_of`).
    std::vector<std::size_t> array_of(count);
    for (std::size_t t = 0; t < count; ++t) array_of[t] = t;
    for (const Op& op : graph.ops) {
      if (std::holds_alternative<Reshape>(op.kind) && !op.inputs.empty() && op.inputs[0].value < count &&
          op.output.value < count) {
        array_of[op.output.value] = array_of[op.inputs[0].value];
      }
    }
    std::vector<std::size_t> array_end(count, kNever);
    for (std::size_t t = 0; t < count; ++t) {
      std::size_t& end = array_end[array_of[t]];
      const std::size_t read = last_reader[t];
      if (end == kNever || read == kEnd || (read != kNever && end != kEnd && read > end)) end = read;
    }
    const auto array_end_of = [&](TensorId id) { return array_end[array_of[id.value]]; };
    for (const Tensor& tensor : graph.tensors) {
      if (last_reader[tensor.id.value] == kNever) values.release(tensor.id);
    }

    const fast::VectorSet set = fast::best_vector_set();

    for (std::size_t i = 0; i < graph.ops.size(); ++i) {
      const Op& op = graph.ops[i];
      for (const TensorId input : op.inputs) {
        if (!values.written(input)) {
          return std::unexpected(CompileError::graph("op " + op.name + " reads tensor " +
                                                     graph.tensors[input.value].name +
                                                     " before it is written"));
        }
      }
      if (op.inputs.empty() || !shapes_agree(graph, op) || !types_agree(graph, op)) {
        return std::unexpected(CompileError::graph("invalid op " + op.name));
      }
      for (const TensorId input : op.inputs) {
        making = graph.tensors[input.value].name;
        values.settle(input);
      }
      if (std::holds_alternative<GatherRows>(op.kind)) {
        if (Result<void> inside = check_ids(graph, op, values.view(op.inputs[1])); !inside) {
          return std::unexpected(inside.error());
        }
      }
      if (std::holds_alternative<Gather>(op.kind) || std::holds_alternative<GatherElements>(op.kind)) {
        if (Result<void> inside = check_indices(graph, op, values.view(op.inputs[1])); !inside) {
          return std::unexpected(inside.error());
        }
      }
      const Tensor& output = graph.tensors[op.output.value];
      making = output.name;
      if (product(output.shape) > std::vector<float>().max_size()) {
        return std::unexpected(CompileError::graph("tensor " + output.name + " is too large to evaluate"));
      }
      const TensorId first = op.inputs[0];
      const bool reusable = values.owned(first) && array_end_of(first) == i &&
                            graph.tensors[first.value].elements() == product(output.shape);
      run(graph, op, values, reusable, set, threads);
      for (const TensorId input : op.inputs) {
        if (array_end_of(input) == i) values.release(input);
      }
      if (array_end_of(output.id) == kNever) values.release(output.id);
    }

    std::vector<std::vector<float>> results;
    results.reserve(graph.outputs.size());
    for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
      const TensorId output = graph.outputs[i];
      if (!values.written(output)) {
        return std::unexpected(CompileError::graph("output tensor " + graph.tensors[output.value].name +
                                                   " is never written"));
      }
      making = graph.tensors[output.value].name;
      values.settle(output);
      // The last output on an owned array takes it; the others copy it.
      const bool shared_later = std::any_of(graph.outputs.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                            graph.outputs.end(), [&](TensorId later) {
                                              return array_of[later.value] == array_of[output.value];
                                            });
      if (values.owned(output) && !shared_later) {
        results.push_back(values.take(output));
      } else {
        const std::span<const float> value = values.view(output);
        results.emplace_back(value.begin(), value.end());
      }
    }
    return results;
  } catch (const std::bad_alloc&) {
    if (making.empty()) return std::unexpected(CompileError::graph("not enough memory to evaluate the graph"));
    return std::unexpected(CompileError::graph("not enough memory to evaluate tensor " + std::string(making)));
  } catch (const std::length_error&) {
    return std::unexpected(CompileError::graph("tensor " + std::string(making) + " is too large to evaluate"));
  }
}

}  // namespace

Result<std::vector<std::vector<float>>> evaluate(const Graph& graph, const TensorValues& values,
                                                 const EvaluateOptions& options) {
  TensorViews views;
  try {
    views.reserve(values.size());
    for (const auto& [id, value] : values) views.emplace(id, value);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CompileError::graph("not enough memory to evaluate the graph"));
  }
  return evaluate_graph(graph, &views, nullptr, options);
}

Result<std::vector<std::vector<float>>> evaluate_views(const Graph& graph, const TensorViews& values,
                                                       const EvaluateOptions& options) {
  return evaluate_graph(graph, &values, nullptr, options);
}

Result<std::vector<std::vector<float>>> evaluate(const Graph& graph, TensorValues&& values,
                                                 const EvaluateOptions& options) {
  return evaluate_graph(graph, nullptr, &values, options);
}

Result<TensorValues> values_by_name(const Graph& graph,
                                    const std::map<std::string, std::vector<float>>& named) {
  std::map<std::string_view, std::vector<TensorId>> by_name;
  std::map<std::string_view, const Tensor*> computed;
  for (const Tensor& tensor : graph.tensors) {
    if (!tensor.producer) {
      by_name[tensor.name].push_back(tensor.id);
    } else {
      computed.emplace(tensor.name, &tensor);
    }
  }
  TensorValues values;
  for (const auto& [name, value] : named) {
    const auto found = by_name.find(name);
    if (found == by_name.end()) {
      if (const auto made = computed.find(name); made != computed.end()) {
        return std::unexpected(CompileError::graph(computed_message(graph, *made->second)));
      }
      return std::unexpected(CompileError::graph("unknown tensor " + name));
    }
    if (found->second.size() != 1) {
      return std::unexpected(CompileError::graph("ambiguous tensor name " + name));
    }
    values.emplace(found->second.front(), value);
  }
  return values;
}

}  // namespace vok_compiler
