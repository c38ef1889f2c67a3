/*
 * Builds and checks the graph the compiler works on: flat lists of tensors and ops in which an id
 * is the index of its record. The named builders wrap their arguments in an op kind and pass it to
 * Graph::op, which checks the ids, gets the shape from internal::result_shape, settles the element
 * type and appends one tensor and one op that point at each other. ShapeRules holds a rule for
 * each kind and hands the longer ones to separate shape functions. Since records can be edited
 * after they are built, validate checks ids, links, sizes and types again.
 */
#include "vok_compiler/graph.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "shape_rules.hpp"
#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_compiler {

namespace {

std::string message(std::string_view name, std::string_view text) {
  std::string result(name);
  result += ": ";
  result += text;
  return result;
}

// Makes room for one more element, growing geometrically as push_back would, so that
// the append that follows cannot fail. The vector's elements are unchanged either way.
template <class T>
void make_room(std::vector<T>& records) {
  // Reserving only when full, and then doubling (4, 8, 16), keeps appends cheap over a long build;
  // reserving one more place each time could copy all the records on every append.
  if (records.size() < records.capacity()) return;
  records.reserve(records.empty() ? 4 : records.size() * 2);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, TensorId id) {
  return out << "TensorId(" << id.value << ')';
}

std::ostream& operator<<(std::ostream& out, OpId id) {
  return out << "OpId(" << id.value << ')';
}

// Returns the stream so that callers can go on writing after the shape, as the error messages
// below do. An empty shape prints as [].
std::ostream& write_shape(std::ostream& out, const Shape& shape) {
  out << '[';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i != 0) out << ", ";
    out << shape[i];
  }
  return out << ']';
}

std::optional<std::uint64_t> Tensor::checked_elements() const { return element_count(shape); }

// A count that does not fit 64 bits reads as the largest value and not as 0, so it is not mistaken
// for an empty tensor. Code that must tell the two apart uses checked_elements.
std::uint64_t Tensor::elements() const {
  return checked_elements().value_or(std::numeric_limits<std::uint64_t>::max());
}

// There are two places to overflow: 2^62 elements can be counted, but at 4 bytes each they make
// 2^64 bytes, which gives nothing here.
std::optional<std::uint64_t> Tensor::checked_bytes() const {
  const std::optional<std::uint64_t> count = checked_elements();
  if (!count) return std::nullopt;
  return checked_mul(*count, size(dtype));
}

// Ids are positions in tensors, so this one comparison is the whole check. It must come before any
// indexing with an id from a caller.
bool Graph::has_tensor(TensorId id) const { return id.value < tensors.size(); }

// Every builder call that succeeds appends whole records and nothing else, and one that
// fails (a shape rule, or running out of memory) leaves the graph as it was: the records
// are built first, room is made in every vector they go to, and only then are they
// moved in, which cannot fail.
TensorId Graph::tensor(std::string_view name, const Shape& shape, TensorKind kind,
                       std::optional<OpId> producer, DType dtype) {
  // The id is the size before the append, which is the index the record will get. The shape is not
  // checked here: an empty one or one with a zero dimension is accepted and refused later by
  // validate.
  const TensorId id{tensors.size()};
  Tensor record{id, std::string(name), dtype, shape, kind, producer};
  make_room(tensors);
  tensors.push_back(std::move(record));
  return id;
}

TensorId Graph::input(std::string_view name, const Shape& shape) {
  return tensor(name, shape, TensorKind::Input, std::nullopt);
}

TensorId Graph::input(std::string_view name, const Shape& shape, DType dtype) {
  return tensor(name, shape, TensorKind::Input, std::nullopt, dtype);
}

TensorId Graph::weight(std::string_view name, const Shape& shape) {
  return tensor(name, shape, TensorKind::Weight, std::nullopt);
}

TensorId Graph::weight(std::string_view name, const Shape& shape, DType dtype) {
  return tensor(name, shape, TensorKind::Weight, std::nullopt, dtype);
}

namespace {

struct DTypeName {
  DType dtype;
  std::string_view name;
};
// Both lookups below read this table, so a name and its type always convert back to each other. A
// non-float type without an entry is refused by validate.
constexpr std::array<DTypeName, 8> kDTypeNames = {{{DType::F32, "f32"},
                                                   {DType::I32, "i32"},
                                                   {DType::F16, "f16"},
                                                   {DType::BF16, "bf16"},
                                                   {DType::I8, "i8"},
                                                   {DType::U8, "u8"},
                                                   {DType::I64, "i64"},
                                                   {DType::Bool, "bool"}}};

}  // namespace

// The fallback is deliberately absent from the table: dtype_from_name finds nothing for it, which
// is how validate notices a value that is no listed type.
std::string_view dtype_name(DType dtype) {
  for (const DTypeName& entry : kDTypeNames) {
    if (entry.dtype == dtype) return entry.name;
  }
  return "unknown";
}

std::optional<DType> dtype_from_name(std::string_view name) {
  for (const DTypeName& entry : kDTypeNames) {
    if (entry.name == name) return entry.dtype;
  }
  return std::nullopt;
}

// A precision goes by the name of the type that F32 tensors are stored as under it, so the
// spelling is kept in one table.
std::string_view precision_name(Precision precision) { return dtype_name(stored_dtype(DType::F32, precision)); }

std::optional<Precision> precision_from_name(std::string_view name) {
  // The candidates are listed by hand; a precision that is not in this list can be named but not
  // parsed back.
  for (const Precision precision : {Precision::F32, Precision::F16, Precision::BF16}) {
    if (precision_name(precision) == name) return precision;
  }
  return std::nullopt;
}

// Works on a full copy, so the caller's graph keeps its types. Ids, shapes and links stay the
// same, and ids taken from either graph are good for both.
Graph stored_graph(const Graph& graph, Precision precision) {
  Graph stored = graph;
  for (Tensor& tensor : stored.tensors) tensor.dtype = stored_dtype(tensor.dtype, precision);
  return stored;
}

// Broadcasting binary operations and rms_norm.
bool broadcasts_onto(const Shape& right, const Shape& left) {
  // Dimensions are matched from the last one backwards and only the right side may stretch. [3]
  // and [2, 1] go onto [2, 3]; [2] does not, because it lines up with the 3, and [2, 3] does not
  // go onto [2, 1].
  if (right.size() > left.size()) return false;
  const std::size_t offset = left.size() - right.size();
  for (std::size_t i = 0; i < right.size(); ++i) {
    if (right[i] != 1 && right[i] != left[offset + i]) return false;
  }
  return true;
}

// The vision operations: conv2d, max_pool2d, global_avg_pool.
namespace {

// The positions a window of `kernel` taps, `dilation` apart, takes moving by `stride`
// over `size` padded by `before` and `after`; nothing when the window is larger than the
// padded size or either does not fit 64 bits. `kernel`, `stride` and `dilation` are
// positive.
std::optional<std::uint64_t> window_positions(std::uint64_t size, std::uint64_t before, std::uint64_t after,
                                              std::uint64_t kernel, std::uint64_t stride,
                                              std::uint64_t dilation) {
  const std::optional<std::uint64_t> half = checked_add(size, before);
  const std::optional<std::uint64_t> padded = half ? checked_add(*half, after) : std::nullopt;
  // The taps span dilation * (kernel - 1) + 1 places: 3 taps with dilation 2 reach over 5. A
  // kernel of 0 would wrap around in the subtraction, hence the precondition.
  const std::optional<std::uint64_t> reach = checked_mul(dilation, kernel - 1);
  const std::optional<std::uint64_t> extent = reach ? checked_add(*reach, 1) : std::nullopt;
  if (!padded || !extent || *extent > *padded) return std::nullopt;
  // The check above keeps the subtraction from wrapping. The division rounds down, dropping a last
  // step that would run past the end. Size 5 padded by 1 on both sides, with 3 taps, stride 2 and
  // dilation 1, gives (7 - 3) / 2 + 1 = 3.
  return (*padded - *extent) / stride + 1;
}

Result<Shape> refuse(std::string_view name, std::string_view text) {
  return std::unexpected(CompileError::graph(message(name, text)));
}

}  // namespace

// The input is read as [batch, channels, rows, columns] and the weight as [output channels, input
// channels per group, kernel rows, kernel columns]. With padding 1 and stride 2, input [1, 3, 5,
// 5] and weight [8, 3, 3, 3] give [1, 8, 3, 3].
Result<Shape> conv2d_shape(std::string_view name, const Shape& input, const Shape& weight, const Conv2d& params) {
  if (input.size() != 4) return refuse(name, "conv2d input must be rank 4");
  if (weight.size() != 4) return refuse(name, "conv2d weight must be rank 4");
  // window_positions divides by the stride and takes all three of its factors as positive, so
  // zeros have to be turned away before it is called.
  if (params.stride[0] == 0 || params.stride[1] == 0 || params.dilation[0] == 0 || params.dilation[1] == 0) {
    return refuse(name, "conv2d stride and dilation must be positive");
  }
  const std::uint64_t groups = params.groups;
  // The test for 0 comes first because the remainders after it would divide by zero. Past this
  // point input[1] / groups is exact.
  if (groups == 0 || input[1] % groups != 0 || weight[0] % groups != 0) {
    return refuse(name, "conv2d groups do not divide the channels");
  }
  // With 8 input channels in 4 groups, weight[1] must be 2. The zero kernel sizes are refused here
  // because window_positions subtracts 1 from them.
  if (weight[1] != input[1] / groups || weight[2] == 0 || weight[3] == 0) {
    std::ostringstream text;
    text << name << ": conv2d weight ";
    write_shape(text, weight) << " does not match input ";
    write_shape(text, input);
    return std::unexpected(CompileError::graph(text.str()));
  }
  // Padding holds both leading sides first and then both trailing ones: entries 0 and 2 belong to
  // the rows, 1 and 3 to the columns.
  const std::optional<std::uint64_t> rows = window_positions(input[2], params.padding[0], params.padding[2],
                                                             weight[2], params.stride[0], params.dilation[0]);
  const std::optional<std::uint64_t> columns = window_positions(input[3], params.padding[1], params.padding[3],
                                                                weight[3], params.stride[1], params.dilation[1]);
  // Sizes that overflow 64 bits end up here as well, under the same message.
  if (!rows || !columns) return refuse(name, "conv2d window larger than the padded input");
  return Shape{input[0], weight[0], *rows, *columns};
}

Result<Shape> max_pool2d_shape(std::string_view name, const Shape& input, const MaxPool2d& params) {
  if (input.size() != 4) return refuse(name, "max_pool2d input must be rank 4");
  // Unlike conv2d, the kernel size comes from the parameters and not from a weight, so it is
  // checked together with the other two.
  for (const std::array<std::uint64_t, 2>& pair : {params.kernel, params.stride, params.dilation}) {
    if (pair[0] == 0 || pair[1] == 0) return refuse(name, "max_pool2d kernel, stride and dilation must be positive");
  }
  const std::optional<std::uint64_t> rows = window_positions(input[2], params.padding[0], params.padding[2],
                                                             params.kernel[0], params.stride[0], params.dilation[0]);
  const std::optional<std::uint64_t> columns = window_positions(
      input[3], params.padding[1], params.padding[3], params.kernel[1], params.stride[1], params.dilation[1]);
  if (!rows || !columns) return refuse(name, "max_pool2d window larger than the padded input");
  // Pooling works within a channel, so the first two dimensions pass through. A 2 x 2 kernel with
  // stride 2 and no padding turns [1, 8, 4, 4] into [1, 8, 2, 2].
  return Shape{input[0], input[1], *rows, *columns};
}

Result<Shape> global_avg_pool_shape(std::string_view name, const Shape& input) {
  if (input.size() != 4) return refuse(name, "global_avg_pool input must be rank 4");
  // The averaged dimensions stay as 1, so the result is still rank 4 and can feed the other vision
  // operations.
  return Shape{input[0], input[1], 1, 1};
}

// Selection with full broadcasting.
std::optional<Shape> broadcast_shapes(std::span<const Shape> shapes) {
  std::size_t rank = 0;
  for (const Shape& shape : shapes) rank = std::max(rank, shape.size());
  // Starts with ones at the largest rank and lets each shape, aligned at its last dimension,
  // replace a 1. [4, 1, 3] and [5, 1] give [4, 5, 3]; no shape needs to cover the whole result by
  // itself.
  Shape result(rank, 1);
  for (const Shape& shape : shapes) {
    const std::size_t offset = rank - shape.size();
    for (std::size_t i = 0; i < shape.size(); ++i) {
      std::uint64_t& dimension = result[offset + i];
      if (shape[i] == 1 || shape[i] == dimension) continue;
      // A value other than 1 was set by an earlier shape, so a second, different one is a real
      // conflict, such as 2 against 3.
      if (dimension != 1) return std::nullopt;
      dimension = shape[i];
    }
  }
  return result;
}

// Either side may stretch here, unlike in broadcasts_onto: [4, 1] and [3] give [4, 3], a shape
// that neither operand has.
Result<Shape> binary_shape(std::string_view name, const Shape& left, const Shape& right) {
  const std::array<Shape, 2> shapes{left, right};
  std::optional<Shape> result = broadcast_shapes(shapes);
  if (!result) {
    std::ostringstream text;
    text << name << ": cannot broadcast ";
    write_shape(text, left) << " and ";
    write_shape(text, right);
    return std::unexpected(CompileError::graph(text.str()));
  }
  return std::move(*result);
}

// Empty axes mean that every dimension is reduced. Reducing axis 1 of [2, 3, 4] gives [2, 4], or
// [2, 1, 4] with keep_dims.
Result<Shape> reduce_shape(std::string_view name, const Shape& input, const Reduce& reduce) {
  const Shape& axes = reduce.axes;
  bool valid = true;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    // Strictly ascending order rules out duplicates, and the binary search further down depends on
    // it.
    valid = valid && axes[i] < input.size() && (i == 0 || axes[i - 1] < axes[i]);
  }
  if (!valid) {
    std::ostringstream text;
    text << name << ": reduce axes ";
    write_shape(text, axes) << " are not sorted, distinct and below rank " << input.size();
    return std::unexpected(CompileError::graph(text.str()));
  }
  Shape result;
  for (std::size_t axis = 0; axis < input.size(); ++axis) {
    const bool reduced = axes.empty() || std::binary_search(axes.begin(), axes.end(), axis);
    if (!reduced) result.push_back(input[axis]);
    else if (reduce.keep_dims) result.push_back(1);
  }
  // Reducing everything without keep_dims would leave rank 0, which validate refuses, so a single
  // value has shape [1].
  if (result.empty()) result.push_back(1);
  return result;
}

// The condition broadcasts on equal terms with the two values, so it can also be the operand that
// widens the result.
Result<Shape> where_shape(std::string_view name, const Shape& condition, const Shape& on_true,
                          const Shape& on_false) {
  const std::array<Shape, 3> shapes{condition, on_true, on_false};
  std::optional<Shape> result = broadcast_shapes(shapes);
  if (!result) {
    std::ostringstream text;
    text << name << ": cannot broadcast ";
    write_shape(text, condition) << ", ";
    write_shape(text, on_true) << " and ";
    write_shape(text, on_false);
    return std::unexpected(CompileError::graph(text.str()));
  }
  return std::move(*result);
}


namespace internal {
namespace {

// The rule of each kind, on operands whose count is checked first.
struct ShapeRules {
  // A visitor with one call operator for each op kind; std::visit needs one for every alternative
  // of OpKind, so a new kind needs a rule here. It borrows the name and the operand pointers,
  // which need to live only as long as the call.
  std::string_view name;
  std::span<const Tensor* const> operands;

  // The index is not checked, which is why the rules test the operand count before they ask for a
  // shape.
  const Shape& shape(std::size_t i) const { return operands[i]->shape; }
  bool takes(std::size_t count) const { return operands.size() == count; }
  Result<Shape> fail(std::string_view text) const { return refuse(name, text); }
  // "{name}: {what} [a]{join}[b]"
  Result<Shape> fail(std::string_view what, const Shape& a, std::string_view join, const Shape& b) const {
    std::ostringstream text;
    text << name << ": " << what << ' ';
    write_shape(text, a) << join;
    write_shape(text, b);
    return std::unexpected(CompileError::graph(text.str()));
  }
  Result<Shape> wrong_count() const { return fail("wrong operand count"); }

  // One operand, whose shape the result has.
  Result<Shape> same_shape() const {
    if (!takes(1)) return wrong_count();
    return shape(0);
  }
  // Two operands of equal shapes, no broadcasting.
  Result<Shape> equal_shapes() const {
    if (!takes(2)) return wrong_count();
    if (shape(0) != shape(1)) return fail("binary shapes differ");
    return shape(0);
  }
  // Two operands, the right one broadcast onto the left one.
  Result<Shape> broadcast() const {
    if (!takes(2)) return wrong_count();
    // The result has the left shape, so swapping the operands of a broadcasting op can turn a
    // valid call into an error.
    if (!broadcasts_onto(shape(1), shape(0))) return fail("cannot broadcast", shape(1), " to ", shape(0));
    return shape(0);
  }

  Result<Shape> operator()(const MatMul&) const {
    if (!takes(2)) return wrong_count();
    const Shape& a = shape(0);
    const Shape& b = shape(1);
    // The ranks are tested first so that a[1] and b[0] are read only when they exist. [4, 64] x
    // [64, 128] gives [4, 128].
    if (a.size() != 2 || b.size() != 2 || a[1] != b[0]) return fail("incompatible matmul", a, " x ", b);
    return Shape{a[0], b[1]};
  }
  Result<Shape> operator()(const Add&) const { return equal_shapes(); }
  Result<Shape> operator()(const Mul&) const { return equal_shapes(); }
  Result<Shape> operator()(const Reshape& reshape) const {
    if (!takes(1)) return wrong_count();
    const Shape& target = reshape.shape;
    // With a null source the message leaves out the old shape, for a target that is wrong whatever
    // it is applied to.
    const auto refuse_reshape = [&](const Shape* from, std::string_view reason) {
      std::ostringstream text;
      text << name << ": reshape ";
      if (from != nullptr) write_shape(text, *from);
      text << (from != nullptr ? " to " : "to ");
      write_shape(text, target) << ' ' << reason;
      return std::unexpected(CompileError::graph(text.str()));
    };
    if (std::find(target.begin(), target.end(), 0) != target.end()) {
      return refuse_reshape(nullptr, "has a zero dimension");
    }
    const std::optional<std::uint64_t> before = operands[0]->checked_elements();
    const std::optional<std::uint64_t> after = element_count(target);
    // A count that overflowed is refused even when both sides overflow, since the two could not be
    // compared. [2, 6] to [3, 4] passes with 12 elements on each side.
    if (!before || !after || *before != *after) return refuse_reshape(&shape(0), "changes the element count");
    return target;
  }
  Result<Shape> operator()(const Transpose& transpose) const {
    if (!takes(1)) return wrong_count();
    const Shape& source = shape(0);
    const Shape& permutation = transpose.permutation;
    const std::size_t rank = source.size();
    const std::set<std::uint64_t> distinct(permutation.begin(), permutation.end());
    // As many entries as the rank, all distinct and all below the rank, means that each axis
    // occurs exactly once. The set is what catches repeats such as [0, 0].
    bool valid = permutation.size() == rank && distinct.size() == rank;
    for (const std::uint64_t axis : permutation) valid = valid && axis < rank;
    if (!valid) return fail("invalid transpose permutation");
    Shape result;
    result.reserve(rank);
    // Entry i names the source axis that becomes axis i: [2, 0, 1] turns [4, 5, 6] into [6, 4, 5].
    for (const std::uint64_t axis : permutation) result.push_back(source[axis]);
    return result;
  }
  Result<Shape> operator()(const LayerNorm&) const { return same_shape(); }
  Result<Shape> operator()(const Softmax& softmax) const {
    if (!takes(1)) return wrong_count();
    if (softmax.axis >= shape(0).size()) return fail("softmax axis out of range");
    return shape(0);
  }
  Result<Shape> operator()(const Gelu&) const { return same_shape(); }
  Result<Shape> operator()(const Relu&) const { return same_shape(); }
  Result<Shape> operator()(const Sigmoid&) const { return same_shape(); }
  Result<Shape> operator()(const Silu&) const { return same_shape(); }
  Result<Shape> operator()(const Tanh&) const { return same_shape(); }
  Result<Shape> operator()(const LeakyRelu&) const { return same_shape(); }
  Result<Shape> operator()(const GeluErf&) const { return same_shape(); }
  Result<Shape> operator()(const Map&) const { return same_shape(); }
  // Broadcasting binary operations and rms_norm.
  Result<Shape> operator()(const Sub&) const { return broadcast(); }
  Result<Shape> operator()(const Div&) const { return broadcast(); }
  Result<Shape> operator()(const BroadcastAdd&) const { return broadcast(); }
  Result<Shape> operator()(const BroadcastMul&) const { return broadcast(); }
  Result<Shape> operator()(const RmsNorm&) const { return same_shape(); }
  // Tensor operations.
  Result<Shape> operator()(const BatchMatMul&) const {
    if (!takes(2)) return wrong_count();
    const Shape& a = shape(0);
    const Shape& b = shape(1);
    const std::size_t rank = a.size();
    // The right operand either has the same leading dimensions as the left or is a single matrix
    // of rank 2 used for all of them. Leading dimensions are not broadcast: a 1 against an 8 is
    // refused.
    bool valid = rank >= 3 && (b.size() == rank || b.size() == 2);
    if (valid) {
      valid = b[b.size() - 2] == a[rank - 1];
      if (b.size() == rank) valid = valid && std::equal(a.begin(), a.end() - 2, b.begin());
    }
    if (!valid) return fail("incompatible batch matmul", a, " x ", b);
    // Takes the left shape without its last dimension and adds the right one's last: [8, 2, 3]
    // with [8, 3, 5] or with [3, 5] gives [8, 2, 5].
    Shape result(a.begin(), a.end() - 1);
    result.push_back(b.back());
    return result;
  }
  Result<Shape> operator()(const Slice& slice) const {
    if (!takes(1)) return wrong_count();
    Shape result = shape(0);
    if (slice.axis >= result.size()) return fail("slice axis out of range");
    // The range is half open and must hold at least one element, so the subtraction below cannot
    // wrap: 2 to 5 on a dimension of 8 leaves 3.
    if (!(slice.start < slice.end && slice.end <= result[slice.axis])) {
      return fail("slice [" + std::to_string(slice.start) + ", " + std::to_string(slice.end) +
                  ") is empty or out of range for dimension " + std::to_string(result[slice.axis]));
    }
    result[slice.axis] = slice.end - slice.start;
    return result;
  }
  Result<Shape> operator()(const Concat& concat) const {
    if (operands.empty()) return fail("concat of no tensors");
    const std::uint64_t axis = concat.axis;
    Shape result = shape(0);
    if (axis >= result.size()) return fail("concat axis out of range");
    for (std::size_t i = 1; i < operands.size(); ++i) {
      const Shape& next = shape(i);
      bool same = next.size() == result.size();
      // Each operand is compared with the result so far, whose concat axis is the only dimension
      // that grows. Along axis 1, [2, 3] and [2, 4] give [2, 7]; a lone operand keeps its shape.
      for (std::size_t d = 0; same && d < next.size(); ++d) same = d == axis || next[d] == result[d];
      // A sum too large for 64 bits is reported in the same way as mismatched shapes.
      const std::optional<std::uint64_t> sum = same ? checked_add(result[axis], next[axis]) : std::nullopt;
      if (!sum) return fail("concat shapes differ");
      result[axis] = *sum;
    }
    return result;
  }
  Result<Shape> operator()(const GatherRows&) const {
    if (!takes(2)) return wrong_count();
    if (shape(0).size() != 2) return fail("gather table must be rank 2");
    // The element type is checked here because Graph::op skips index operands in its own type
    // check.
    if (operands[1]->dtype != DType::I32) return fail("gather ids must be i32");
    Shape result = shape(1);
    // Each id is replaced by a whole table row: a table of [1000, 64] with ids of [2, 7] gives [2,
    // 7, 64].
    result.push_back(shape(0)[1]);
    return result;
  }
  // The vision operations and where.
  Result<Shape> operator()(const Conv2d& params) const {
    // The shape functions outside this struct receive shapes and not the operand list, so the
    // count has to be settled before they are called.
    if (!takes(2)) return wrong_count();
    return conv2d_shape(name, shape(0), shape(1), params);
  }
  Result<Shape> operator()(const MaxPool2d& params) const {
    if (!takes(1)) return wrong_count();
    return max_pool2d_shape(name, shape(0), params);
  }
  Result<Shape> operator()(const GlobalAvgPool&) const {
    if (!takes(1)) return wrong_count();
    return global_avg_pool_shape(name, shape(0));
  }
  Result<Shape> operator()(const Where&) const {
    if (!takes(3)) return wrong_count();
    return where_shape(name, shape(0), shape(1), shape(2));
  }
  Result<Shape> operator()(const Binary&) const {
    if (!takes(2)) return wrong_count();
    return binary_shape(name, shape(0), shape(1));
  }
  Result<Shape> operator()(const Reduce& reduce) const {
    if (!takes(1)) return wrong_count();
    return reduce_shape(name, shape(0), reduce);
  }
  // Data movement (movement.cpp).
  Result<Shape> operator()(const Pad& params) const {
    if (!takes(1)) return wrong_count();
    return pad_shape(name, shape(0), params);
  }
  Result<Shape> operator()(const Expand& params) const {
    if (!takes(1)) return wrong_count();
    return expand_shape(name, shape(0), params);
  }
  Result<Shape> operator()(const StridedSlice& params) const {
    if (!takes(1)) return wrong_count();
    return strided_slice_shape(name, shape(0), params);
  }
  Result<Shape> operator()(const Gather& params) const {
    if (!takes(2)) return wrong_count();
    return gather_shape(name, shape(0), shape(1), params);
  }
  Result<Shape> operator()(const GatherElements& params) const {
    if (!takes(2)) return wrong_count();
    return gather_elements_shape(name, shape(0), shape(1), params);
  }
  Result<Shape> operator()(const Resize& params) const {
    if (!takes(1)) return wrong_count();
    return resize_shape(name, shape(0), params);
  }
};

}  // namespace

// Only reads its arguments, so Graph::op can call it before changing anything. The name serves the
// error messages alone.
Result<Shape> result_shape(std::string_view name, const OpKind& kind, std::span<const Tensor* const> operands) {
  return std::visit(ShapeRules{name, operands}, kind);
}

}  // namespace internal

// The builder members: every id names a tensor, then the kind's rule, then the element
// types, as Graph documents.
Result<TensorId> Graph::op(std::string_view name, OpKind kind, std::vector<TensorId> inputs) {
  // These pointers lead into tensors and dangle once make_room or an append moves its storage, so
  // nothing may read operands after that point.
  std::vector<const Tensor*> operands;
  operands.reserve(inputs.size());
  for (const TensorId input : inputs) {
    if (!has_tensor(input)) return std::unexpected(CompileError::graph(message(name, "unknown input")));
    operands.push_back(&tensors[input.value]);
  }
  Result<Shape> shape = internal::result_shape(name, kind, operands);
  if (!shape) return std::unexpected(std::move(shape.error()));
  // Every operand is a float but the indices of gather_rows, gather and gather_elements
  // (their second operand). The result is of the type every float operand shares, F32
  // when they differ.
  std::optional<DType> shared;
  bool mixed = false;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    const Tensor& operand = *operands[i];
    if (internal::reads_indices(kind, i)) continue;
    if (!is_float(operand.dtype)) {
      return std::unexpected(CompileError::graph(message(name, operand.name + " is not f32")));
    }
    // Once set, mixed stays set, even if later operands agree again. F16 with F16 gives F16, F16
    // with BF16 gives F32, and an op without any float operand gives F32 too.
    mixed = mixed || (shared && *shared != operand.dtype);
    shared = operand.dtype;
  }
  const DType result_type = shared && !mixed ? *shared : DType::F32;
  // Both ids are taken before either append, so each record can name the other: the tensor its
  // producer, the op its output. validate checks this link.
  const OpId id{ops.size()};
  const TensorId output{tensors.size()};
  Tensor result{output, std::string(name), result_type, std::move(*shape), TensorKind::Intermediate, id};
  Op record{id, std::string(name), std::move(kind), std::move(inputs), output};
  make_room(tensors);
  // Room in both vectors comes before the first append. If this reservation threw after the tensor
  // had gone in, the graph would keep a tensor whose producer does not exist.
  make_room(ops);
  tensors.push_back(std::move(result));
  ops.push_back(std::move(record));
  return output;
}

// Like the other plain builders below, this only fixes the kind and the operand order; ids, shapes
// and types are checked in op.
Result<TensorId> Graph::matmul(std::string_view name, TensorId left, TensorId right) {
  return op(name, MatMul{}, {left, right});
}

Result<TensorId> Graph::add(std::string_view name, TensorId left, TensorId right) {
  return op(name, Add{}, {left, right});
}

Result<TensorId> Graph::mul(std::string_view name, TensorId left, TensorId right) {
  return op(name, Mul{}, {left, right});
}

Result<TensorId> Graph::reshape(std::string_view name, TensorId input, const Shape& shape) {
  return op(name, Reshape{shape}, {input});
}

Result<TensorId> Graph::transpose(std::string_view name, TensorId input, const Shape& permutation) {
  return op(name, Transpose{permutation}, {input});
}

Result<TensorId> Graph::layer_norm(std::string_view name, TensorId input, float epsilon) {
  return op(name, LayerNorm{epsilon}, {input});
}

Result<TensorId> Graph::softmax(std::string_view name, TensorId input, std::uint64_t axis) {
  return op(name, Softmax{axis}, {input});
}

Result<TensorId> Graph::gelu(std::string_view name, TensorId input) { return op(name, Gelu{}, {input}); }

Result<TensorId> Graph::relu(std::string_view name, TensorId input) { return op(name, Relu{}, {input}); }

Result<TensorId> Graph::sigmoid(std::string_view name, TensorId input) { return op(name, Sigmoid{}, {input}); }

Result<TensorId> Graph::silu(std::string_view name, TensorId input) { return op(name, Silu{}, {input}); }

Result<TensorId> Graph::tanh(std::string_view name, TensorId input) { return op(name, Tanh{}, {input}); }

Result<TensorId> Graph::gelu_erf(std::string_view name, TensorId input) { return op(name, GeluErf{}, {input}); }

// The alpha is checked here, not in the shape rule: evaluate takes any alpha of an edited
// graph.
Result<TensorId> Graph::leaky_relu(std::string_view name, TensorId input, float alpha) {
  // op would catch an unknown id as well; testing it here lets that error win over a bad alpha.
  if (!has_tensor(input)) return std::unexpected(CompileError::graph(message(name, "unknown input")));
  if (!std::isfinite(alpha)) {
    return std::unexpected(CompileError::graph(message(name, "leaky_relu alpha is not finite")));
  }
  return op(name, LeakyRelu{alpha}, {input});
}

// The function and parameters are checked here, as leaky_relu's alpha is.
Result<TensorId> Graph::map(std::string_view name, TensorId input, MapFunction function, float alpha, float beta) {
  if (!has_tensor(input)) return std::unexpected(CompileError::graph(message(name, "unknown input")));
  // A function value without a name is one outside the known set, for example a cast integer, and
  // is refused before it gets into the graph.
  if (map_function_name(function).empty()) {
    return std::unexpected(CompileError::graph(message(name, "unknown map function")));
  }
  // Only NaN is refused, so an infinite parameter is accepted here, while leaky_relu requires a
  // finite alpha.
  if (std::isnan(alpha) || std::isnan(beta)) {
    return std::unexpected(CompileError::graph(message(name, "map parameter is nan")));
  }
  return op(name, Map{function, alpha, beta}, {input});
}

// The function is checked here, as map's is.
Result<TensorId> Graph::binary(std::string_view name, BinaryFunction function, TensorId left, TensorId right) {
  if (!has_tensor(left) || !has_tensor(right)) {
    return std::unexpected(CompileError::graph(message(name, "unknown input")));
  }
  if (binary_function_name(function).empty()) {
    return std::unexpected(CompileError::graph(message(name, "unknown binary function")));
  }
  return op(name, Binary{function}, {left, right});
}

// The function is checked here, as map's is.
Result<TensorId> Graph::reduce(std::string_view name, ReduceFunction function, TensorId input, const Shape& axes,
                               bool keep_dims) {
  if (!has_tensor(input)) return std::unexpected(CompileError::graph(message(name, "unknown input")));
  if (reduce_function_name(function).empty()) {
    return std::unexpected(CompileError::graph(message(name, "unknown reduce function")));
  }
  // The axes are left to reduce_shape, which op reaches, so a bad list is reported from there with
  // the shape rule's message.
  return op(name, Reduce{function, axes, keep_dims}, {input});
}

Result<TensorId> Graph::sub(std::string_view name, TensorId left, TensorId right) {
  return op(name, Sub{}, {left, right});
}

Result<TensorId> Graph::div(std::string_view name, TensorId left, TensorId right) {
  return op(name, Div{}, {left, right});
}

Result<TensorId> Graph::add_broadcast(std::string_view name, TensorId left, TensorId right) {
  return op(name, BroadcastAdd{}, {left, right});
}

Result<TensorId> Graph::mul_broadcast(std::string_view name, TensorId left, TensorId right) {
  return op(name, BroadcastMul{}, {left, right});
}

Result<TensorId> Graph::rms_norm(std::string_view name, TensorId input, float epsilon) {
  return op(name, RmsNorm{epsilon}, {input});
}

Result<TensorId> Graph::batch_matmul(std::string_view name, TensorId left, TensorId right) {
  return op(name, BatchMatMul{}, {left, right});
}

Result<TensorId> Graph::slice(std::string_view name, TensorId input, std::uint64_t axis, std::uint64_t start,
                              std::uint64_t end) {
  return op(name, Slice{axis, start, end}, {input});
}

Result<TensorId> Graph::concat(std::string_view name, std::span<const TensorId> inputs, std::uint64_t axis) {
  // The caller's span is copied because the op record keeps its own list of inputs. An empty span
  // is refused by the concat rule.
  return op(name, Concat{axis}, std::vector<TensorId>(inputs.begin(), inputs.end()));
}

Result<TensorId> Graph::gather_rows(std::string_view name, TensorId table, TensorId ids) {
  return op(name, GatherRows{}, {table, ids});
}

Result<TensorId> Graph::conv2d(std::string_view name, TensorId input, TensorId weight, const Conv2d& params) {
  // The operand order matters to the shape rule, which reads the first shape as the image and the
  // second as the kernels.
  return op(name, params, {input, weight});
}

Result<TensorId> Graph::max_pool2d(std::string_view name, TensorId input, const MaxPool2d& params) {
  return op(name, params, {input});
}

Result<TensorId> Graph::global_avg_pool(std::string_view name, TensorId input) {
  return op(name, GlobalAvgPool{}, {input});
}

Result<TensorId> Graph::where(std::string_view name, TensorId condition, TensorId on_true, TensorId on_false) {
  return op(name, Where{}, {condition, on_true, on_false});
}

void Graph::mark_output(TensorId tensor) {
  outputs.push_back(tensor);  // first: the kind changes only once nothing can fail
  // An unknown id still goes into outputs, where validate reports it. The new kind replaces Input
  // or Weight but leaves producer alone, so producer is what tells whether an op computes the
  // tensor.
  if (has_tensor(tensor)) tensors[tensor.value].kind = TensorKind::Output;
}

// Stops at the first fault, taking tensors first, then ops, then outputs. It checks structure and
// does not run the shape rules again, so a shape edited by hand is not compared with the op that
// produces it.
Result<void> Graph::validate() const {
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const Tensor& t = tensors[i];
    // Computed tensors and weights are floats; an input may be of any type.
    const bool known_type =
        is_float(t.dtype) || (dtype_from_name(dtype_name(t.dtype)) && !t.producer && t.kind != TensorKind::Weight);
    // elements() reads an overflowing count as a huge number, so it catches only zero dimensions;
    // checked_bytes refuses what cannot be counted in 64 bits.
    if (t.id.value != i || t.shape.empty() || t.elements() == 0 || !t.checked_bytes() || !known_type) {
      return std::unexpected(CompileError::graph("invalid tensor " + t.name));
    }
  }
  for (std::size_t j = 0; j < ops.size(); ++j) {
    const Op& o = ops[j];
    bool valid = o.id.value == j;
    for (const TensorId input : o.inputs) valid = valid && has_tensor(input);
    // The output's id is tested before it is used as an index. As a tensor names a single
    // producer, two ops that claim the same output cannot both pass.
    valid = valid && has_tensor(o.output) && tensors[o.output.value].producer == o.id;
    if (!valid) return std::unexpected(CompileError::graph("invalid op " + o.name));
  }
  if (outputs.empty()) return std::unexpected(CompileError::graph("graph has no outputs"));
  for (const TensorId output : outputs) {
    if (!has_tensor(output)) {
      return std::unexpected(
          CompileError::graph("unknown output tensor " + std::to_string(output.value)));
    }
  }
  return {};
}

}  // namespace vok_compiler
