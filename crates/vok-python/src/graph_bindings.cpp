// Graph, its records and ids, the builder and graph files.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <vok_formats/formats.hpp>
#include <vok_formats/graph_file.hpp>

#include "arguments.hpp"
#include "bindings.hpp"

namespace vok_python {

namespace {

using vok_compiler::Graph;
using vok_compiler::Op;
using vok_compiler::OpId;
using vok_compiler::Tensor;
using vok_compiler::TensorId;

// Inherits from every lambda it is given and lifts their call operators into one overload set, so
// that std::visit picks a lambda by the type of the alternative. It is an aggregate filled with
// braces, and its template arguments are deduced from the lambdas.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

// A Python tuple cannot grow, so its size is fixed first and each slot is then filled in order. An
// empty vector gives the empty tuple.
py::tuple tuple_of(const std::vector<std::uint64_t>& values) {
  py::tuple result(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) result[i] = py::int_(values[i]);
  return result;
}

// The payload of an operation kind: {"permutation": (1, 0)}, {"epsilon": 1e-05},
// {"axis": 1}, {"shape": (...)}, {"alpha": 0.01} or {}; rms_norm's {"epsilon": 1e-06}.
py::dict attributes(const vok_compiler::OpKind& kind) {
  // Each call builds a new dict of new Python values, so a caller who changes it does not change
  // the operation.
  py::dict result;
  // The generic lambda at the end would accept any kind, but overload resolution prefers a lambda
  // that names the type exactly, so it catches only the kinds not listed and leaves their dict
  // empty. A new kind with parameters therefore compiles without an entry here and shows as {}
  // until one is added.
  std::visit(Overloaded{
                 [&](const vok_compiler::Transpose& op) { result["permutation"] = tuple_of(op.permutation); },
                 [&](const vok_compiler::Reshape& op) { result["shape"] = tuple_of(op.shape); },
                 [&](const vok_compiler::LayerNorm& op) { result["epsilon"] = py::float_(op.epsilon); },
                 [&](const vok_compiler::Softmax& op) { result["axis"] = py::int_(op.axis); },
                 [&](const vok_compiler::LeakyRelu& op) { result["alpha"] = py::float_(op.alpha); },
                 [&](const vok_compiler::RmsNorm& op) { result["epsilon"] = py::float_(op.epsilon); },
                 [&](const vok_compiler::Slice& op) {
                   // Start and end are kept as the half-open range the builder took, so the length
                   // along the axis is end - start: 2 and 5 mean three indices.
                   result["axis"] = py::int_(op.axis);
                   result["start"] = py::int_(op.start);
                   result["end"] = py::int_(op.end);
                 },
                 [&](const vok_compiler::Concat& op) { result["axis"] = py::int_(op.axis); },
                 // The families: the function by name, and a map's parameters.
                 [&](const vok_compiler::Map& op) {
                   // The name is copied into a std::string and from there into a Python str, so
                   // the dict holds on to nothing of the operation.
                   result["function"] = py::str(std::string(vok_compiler::map_function_name(op.function)));
                   result["alpha"] = py::float_(op.alpha);
                   result["beta"] = py::float_(op.beta);
                 },
                 [&](const vok_compiler::Binary& op) {
                   result["function"] = py::str(std::string(vok_compiler::binary_function_name(op.function)));
                 },
                 [&](const vok_compiler::Reduce& op) {
                   // Holds the bare function name, such as "sum", which is what Graph.reduce
                   // accepts. The kind property has the prefix "reduce_" in front of it.
                   result["function"] = py::str(std::string(vok_compiler::reduce_function_name(op.function)));
                   result["axes"] = tuple_of(op.axes);
                   result["keep_dims"] = py::bool_(op.keep_dims);
                 },
                 // The vision operations' parameters.
                 [&](const vok_compiler::Conv2d& op) {
                   // The parameters are fixed-size arrays and tuple_of takes a vector, so a
                   // temporary one is built. The braces hold two iterators, which do not convert
                   // to integers, so the vector's range constructor is chosen and the tuple gets
                   // the elements: two here, four for the padding.
                   result["stride"] = tuple_of({op.stride.begin(), op.stride.end()});
                   result["padding"] = tuple_of({op.padding.begin(), op.padding.end()});
                   result["dilation"] = tuple_of({op.dilation.begin(), op.dilation.end()});
                   result["groups"] = py::int_(op.groups);
                 },
                 [&](const vok_compiler::MaxPool2d& op) {
                   // The kernel has to be stored here, since a pool has no weight tensor whose
                   // last two dimensions could tell the window size, as a convolution has.
                   result["kernel"] = tuple_of({op.kernel.begin(), op.kernel.end()});
                   result["stride"] = tuple_of({op.stride.begin(), op.stride.end()});
                   result["padding"] = tuple_of({op.padding.begin(), op.padding.end()});
                   result["dilation"] = tuple_of({op.dilation.begin(), op.dilation.end()});
                 },
                 // Data movement.
                 [&](const vok_compiler::Pad& op) {
                   result["mode"] = py::str(std::string(vok_compiler::pad_mode_name(op.mode)));
                   // One flat list, with the amounts before each axis first and the amounts after
                   // each axis behind them. For rank 2, (0, 1, 2, 3) grows axis 0 by 0 before and
                   // 2 after, and axis 1 by 1 before and 3 after.
                   result["pads"] = tuple_of(op.pads);
                   result["value"] = py::float_(op.value);
                 },
                 [&](const vok_compiler::Expand& op) { result["shape"] = tuple_of(op.shape); },
                 [&](const vok_compiler::StridedSlice& op) {
                   result["starts"] = tuple_of(op.starts);
                   // Steps may be negative, so they cannot go through tuple_of, whose elements are
                   // unsigned; a step of -1 would become 2**64 - 1. The tuple is filled by hand
                   // instead.
                   py::tuple steps(op.steps.size());
                   for (std::size_t i = 0; i < op.steps.size(); ++i) steps[i] = py::int_(op.steps[i]);
                   result["steps"] = steps;
                   result["sizes"] = tuple_of(op.sizes);
                 },
                 [&](const vok_compiler::Gather& op) { result["axis"] = py::int_(op.axis); },
                 [&](const vok_compiler::GatherElements& op) { result["axis"] = py::int_(op.axis); },
                 [&](const vok_compiler::Resize& op) {
                   result["mode"] = py::str(std::string(vok_compiler::resize_mode_name(op.mode)));
                   result["coordinates"] = py::str(std::string(vok_compiler::resize_coordinates_name(op.coordinates)));
                   result["rounding"] = py::str(std::string(vok_compiler::resize_rounding_name(op.rounding)));
                   result["sizes"] = tuple_of(op.sizes);
                   // The scales are fractions such as 0.5, which tuple_of would cut down to
                   // integers, so this tuple is filled by hand as well.
                   py::tuple scales(op.scales.size());
                   for (std::size_t i = 0; i < op.scales.size(); ++i) scales[i] = py::float_(op.scales[i]);
                   result["scales"] = scales;
                 },
                 [](const auto&) {}},
             kind);
  return result;
}

// A fixed-length list of a vision operation's parameters: ValueError when the count is
// not N.
template <std::size_t N>
std::array<std::uint64_t, N> parameters(const ShapeArg& value, const std::string& name) {
  // The numbers are converted first and counted afterwards, so an argument that is not a list of
  // ints is reported by to_shape, under the same argument name.
  const vok_compiler::Shape numbers = to_shape(value.value, name);
  if (numbers.size() != N) {
    // N comes from the call, so one message serves every parameter: a stride of (1, 2, 3) gives
    // "stride: expected 2 ints, got 3".
    throw py::value_error(name + ": expected " + std::to_string(N) + " ints, got " + std::to_string(numbers.size()));
  }
  std::array<std::uint64_t, N> result{};
  // Relies on the count check above. The array has exactly N slots, and a longer list would be
  // written past its end.
  std::copy(numbers.begin(), numbers.end(), result.begin());
  return result;
}

// Quotes and escapes a name as Python does, so that a quote or a line break in it cannot break up
// the one-line repr of a Tensor or an Op.
std::string python_repr(const std::string& text) { return py::repr(decoded(text)).cast<std::string>(); }

// TensorId and OpId: hashable, ordered, int()-convertible values.
template <class Id>
void bind_id(py::module_& module, const char* name, const char* doc) {
  // One template serves both ids, so they behave alike and yet are two Python types. With
  // is_operator a comparison against another type returns NotImplemented instead of raising:
  // TensorId(3) == OpId(3) is False, while TensorId(3) < OpId(3) raises TypeError. The hash is
  // that of the plain int and depends on the position alone, so equal ids hash alike, as sets and
  // dicts need. It has to be given explicitly, because a class with __eq__ and no __hash__ is
  // unhashable.
  py::class_<Id>(module, name, doc)
      .def(py::init([](const IntArg& value) { return Id{to_unsigned(value.value, "value")}; }),
           py::arg("value"), "Makes the id with this value, an int from 0 to 2**64 - 1.")
      .def_property_readonly("value", [](Id id) { return id.value; }, "The position as an int.")
      .def("__int__", [](Id id) { return id.value; }, "The position as an int.")
      .def("__eq__", [](Id left, Id right) { return left == right; }, py::is_operator())
      .def("__ne__", [](Id left, Id right) { return left != right; }, py::is_operator())
      .def("__lt__", [](Id left, Id right) { return left.value < right.value; }, py::is_operator())
      .def("__le__", [](Id left, Id right) { return left.value <= right.value; }, py::is_operator())
      .def("__gt__", [](Id left, Id right) { return left.value > right.value; }, py::is_operator())
      .def("__ge__", [](Id left, Id right) { return left.value >= right.value; }, py::is_operator())
      .def("__hash__", [](Id id) { return py::hash(py::int_(id.value)); })
      .def("__repr__", [](Id id) { return rendering(id); });
}

using GraphClass = py::class_<Graph>;

// The record Tensor, a read-only copy of one of a graph's tensors.
void bind_tensor(py::module_& module) {
  // No constructor and no setter is bound, so Python code cannot make or alter a Tensor; it gets
  // one from Graph.tensors. Equality compares the C++ records, and as no __hash__ is given, a
  // Tensor cannot be a dict key. Use its id for that.
  py::class_<Tensor>(module, "Tensor", "One tensor of a graph, as a read-only record.")
      .def_property_readonly("id", [](const Tensor& tensor) { return tensor.id; },
                             "Its TensorId: its position in Graph.tensors.")
      .def_property_readonly("name", [](const Tensor& tensor) { return decoded(tensor.name); },
                             "Its name (also the name of the operation that makes it).")
      .def_property_readonly(
          "dtype",
          [](const Tensor& tensor) { return numpy_dtype_name(tensor.dtype); },
          "The element type by its numpy name: \"float32\", \"int32\", \"float16\", \"bfloat16\", "
          "\"int8\", \"uint8\", \"int64\" or \"bool\".")
      .def_property_readonly("shape", [](const Tensor& tensor) { return tuple_of(tensor.shape); },
                             "The dimensions as a tuple of ints, outermost first.")
      .def_property_readonly(
          "kind", [](const Tensor& tensor) { return std::string(vok_formats::kind_name(tensor.kind)); },
          "\"input\", \"weight\", \"intermediate\" or \"output\".")
      .def_property_readonly(
          "producer",
          [](const Tensor& tensor) -> py::object {
            // The optional is tested before it is read. Both branches have to give a py::object,
            // so the id is cast to one here.
            return tensor.producer ? py::cast(*tensor.producer) : py::none();
          },
          "The OpId of the operation that makes it, or None for inputs and weights.")
      .def_property_readonly("elements", &Tensor::elements,
                             "The product of the shape, saturating at 2**64 - 1.")
      .def("__eq__", [](const Tensor& left, const Tensor& right) { return left == right; },
           py::is_operator())
      .def("__repr__", [](const Tensor& tensor) {
        // Python's own repr of the tuple is used, so a shape with one dimension prints with its
        // comma, as (3,).
        std::string shape = py::repr(tuple_of(tensor.shape)).cast<std::string>();
        // Gives for example Tensor(id=TensorId(0), name='x', kind='input', shape=(2, 3)). The
        // dtype and the producer are not printed, so two tensors that compare unequal may still
        // look alike here.
        return "Tensor(id=" + rendering(tensor.id) + ", name=" + python_repr(tensor.name) +
               ", kind='" + std::string(vok_formats::kind_name(tensor.kind)) + "', shape=" + shape +
               ")";
      });
}

// The record Op, a read-only copy of one of a graph's operations.
void bind_op(py::module_& module) {
  // As with Tensor, there is no constructor and no setter. The inputs and attributes are built
  // anew at each read, so code that needs them often should keep the returned object, and changing
  // that object does not change the operation.
  py::class_<Op>(module, "Op", "One operation of a graph, as a read-only record.")
      .def_property_readonly("id", [](const Op& op) { return op.id; },
                             "Its OpId: its position in Graph.ops.")
      .def_property_readonly("name", [](const Op& op) { return decoded(op.name); },
                             "Its name, also the name of the tensor it makes.")
      .def_property_readonly(
          "kind", [](const Op& op) { return std::string(vok_compiler::operation_name(op.kind)); },
          "\"matmul\", \"add\", \"mul\", \"reshape\", \"transpose\", \"layer_norm\", "
          "\"softmax\", \"gelu\", \"relu\", \"sigmoid\", \"silu\", \"tanh\", "
          "\"leaky_relu\", \"gelu_erf\", \"sub\", \"div\", \"add_broadcast\", "
          "\"mul_broadcast\", \"rms_norm\", \"batch_matmul\", \"slice\", \"concat\", "
          "\"gather_rows\", \"conv2d\", \"max_pool2d\", \"global_avg_pool\", \"where\", \"pad\", "
          "\"expand\", \"strided_slice\", \"gather\", \"gather_elements\", \"resize\", or for a "
          "map or a binary its function's name (\"exp\", \"pow\"; attributes[\"function\"] tells a binary "
          "\"add\" from the kind \"add\"), for a reduce \"reduce_\" and its function's (\"reduce_sum\").")
      .def_property_readonly("attributes", [](const Op& op) { return attributes(op.kind); },
                             "The payload of its kind as a dict: permutation (transpose), "
                             "epsilon (layer_norm, rms_norm), axis (softmax), shape (reshape), "
                             "alpha (leaky_relu), axis, start, end (slice), axis (concat), stride, "
                             "padding, dilation and groups (conv2d), kernel, stride, padding and "
                             "dilation (max_pool2d), function, alpha and beta (a map), function "
                             "(a binary), function, axes and keep_dims (a reduce), mode, pads and value "
                             "(pad), shape (expand), starts, steps and sizes (strided_slice), axis (gather, "
                             "gather_elements), mode, coordinates, rounding, sizes and scales (resize); empty "
                             "for the others.")
      .def_property_readonly(
          "inputs",
          [](const Op& op) {
            py::list inputs;
            // py::cast copies the id, so the list stays valid when the Op is gone. The order is
            // that of the operands, which matters for kinds such as sub or matmul.
            for (const TensorId input : op.inputs) inputs.append(py::cast(input));
            return inputs;
          },
          "The TensorIds it reads, left operand first.")
      .def_property_readonly("output", [](const Op& op) { return op.output; },
                             "The TensorId of the tensor it makes.")
      .def("__eq__", [](const Op& left, const Op& right) { return left == right; }, py::is_operator())
      .def("__repr__", [](const Op& op) {
        std::string inputs = "[";
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
          // The separator goes before every item but the first, so no input gives nothing after
          // the bracket, and two give "[TensorId(0), TensorId(1)". The closing bracket is added in
          // the return statement below.
          inputs += (i == 0 ? "" : ", ") + rendering(op.inputs[i]);
        }
        return "Op(id=" + rendering(op.id) + ", name=" + python_repr(op.name) + ", kind='" +
               std::string(vok_compiler::operation_name(op.kind)) + "', inputs=" + inputs +
               "], output=" + rendering(op.output) +
               ", attributes=" + py::repr(attributes(op.kind)).cast<std::string>() + ")";
      });
}

// The inputs and weights of a graph.
void bind_sources(GraphClass& graph_class) {
  // Unlike the operations, these two return the id without value_or_throw: the builder has nothing
  // to refuse at this point, and a bad shape only shows when the whole graph is checked. The dtype
  // names taken here are the short ones, such as "f32", while Tensor.dtype reports numpy names,
  // such as "float32", so the one cannot be passed back as the other.
  graph_class
      .def(
          "input",
          [](Graph& graph, const py::str& name, const ShapeArg& shape, const std::string& dtype) {
            // The lookup gives an empty optional for a name it does not know. It comes before the
            // builder is called, so a wrong dtype leaves the graph unchanged.
            const std::optional<vok_compiler::DType> type = vok_compiler::dtype_from_name(dtype);
            if (!type) {
              // The refused text goes through Python's repr, so that an empty string or one with
              // blanks stays visible in the message.
              throw py::value_error("dtype: expected \"f32\", \"f16\", \"bf16\", \"i8\", \"u8\", \"i32\", \"i64\" "
                                    "or \"bool\", got " + py::repr(py::str(dtype)).cast<std::string>());
            }
            // Arguments are converted before the call is made, so a shape that to_shape refuses
            // appends nothing either.
            return graph.input(name.cast<std::string>(), to_shape(shape.value, "shape"), *type);
          },
          py::arg("name"), py::arg("shape"), py::arg("dtype") = "f32",
          "Appends an input tensor and returns its TensorId: float32 elements, or those of "
          "dtype (\"f32\", \"f16\", \"bf16\", \"i8\", \"u8\", \"i32\" for the ids of "
          "gather_rows, \"i64\", \"bool\"; ValueError for another). "
          "An empty shape or a zero dimension is refused by validate() and compile().")
      .def(
          "weight",
          [](Graph& graph, const py::str& name, const ShapeArg& shape, const std::string& dtype) {
            const std::optional<vok_compiler::DType> type = vok_compiler::dtype_from_name(dtype);
            // A known name is not enough: "i32" is found by the lookup but refused here, because
            // weights must have a floating type. The empty case is tested first, so the optional
            // is not read without a value.
            if (!type || !vok_compiler::is_float(*type)) {
              throw py::value_error("dtype: expected \"f32\", \"f16\" or \"bf16\", got " +
                                    py::repr(py::str(dtype)).cast<std::string>());
            }
            return graph.weight(name.cast<std::string>(), to_shape(shape.value, "shape"), *type);
          },
          py::arg("name"), py::arg("shape"), py::arg("dtype") = "f32",
          "Appends a weight tensor of dtype \"f32\", \"f16\" or \"bf16\" (ValueError for "
          "another) and returns its TensorId.");
}

// Products, sums and element-wise products of equal shapes.
void bind_products_and_sums(GraphClass& graph_class) {
  // The pattern of all the operations bound below: Python arguments become C++ values, the builder
  // checks the operands and appends, and value_or_throw returns the new TensorId or raises. A
  // TensorId is a bare position and does not know its graph. An id taken from another graph is
  // therefore read as a position in this one, and is reported as unknown only when this graph has
  // no tensor there.
  graph_class
      .def(
          "matmul",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // Shapes [2, 3] and [3, 4] give [2, 4]. With [2, 3] and [4, 3] the inner sizes 3 and 4
            // differ, and the call raises.
            return value_or_throw(graph.matmul(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left @ right and returns its TensorId. Both must be rank 2 with equal "
          "inner sizes; raises CompileError \"{name}: incompatible matmul [a, b] x [c, d]\" "
          "otherwise, or \"{name}: unknown input\" for an id that names no tensor.")
      .def(
          "add",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // Shapes [4, 3] and [3] are refused here. Use add_broadcast, or binary with "add", to
            // repeat the smaller operand.
            return value_or_throw(graph.add(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left + right (equal shapes, no broadcasting) and returns its TensorId. "
          "Raises CompileError \"{name}: binary shapes differ\" or \"{name}: unknown input\".")
      .def(
          "mul",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // Has the same rule of equal shapes as add; mul_broadcast is the counterpart that
            // repeats the right operand.
            return value_or_throw(graph.mul(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends the element-wise product left * right (equal shapes, no broadcasting) and "
          "returns its TensorId. Raises CompileError \"{name}: binary shapes differ\" or "
          "\"{name}: unknown input\".");
}

// Reshapes and transposes.
void bind_layout(GraphClass& graph_class) {
  // Both take a list of unsigned numbers through ShapeArg, though only the first one is a shape.
  // The second argument of to_shape tells which parameter an error is about.
  graph_class
      .def(
          "reshape",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& shape) {
            // A [2, 6] tensor can become (3, 4), as both hold 12 elements, but not (5, 2), which
            // holds 10. Every dimension has to be written out: the numbers are unsigned, so there
            // is no -1 for a dimension to be worked out.
            return value_or_throw(graph.reshape(name.cast<std::string>(), input, to_shape(shape.value, "shape")));
          },
          py::arg("name"), py::arg("input"), py::arg("shape"),
          "Appends input with the same elements in the same row-major order under shape and "
          "returns its TensorId. Raises CompileError \"{name}: reshape to [...] has a zero "
          "dimension\", \"{name}: reshape [...] to [...] changes the element count\" or "
          "\"{name}: unknown input\".")
      .def(
          "transpose",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& permutation) {
            // The permutation says where each result dimension comes from, not where an input
            // dimension goes: [2, 3, 4] under (2, 0, 1) becomes [4, 2, 3].
            return value_or_throw(graph.transpose(name.cast<std::string>(), input,
                                                  to_shape(permutation.value, "permutation")));
          },
          py::arg("name"), py::arg("input"), py::arg("permutation"),
          "Appends the transpose of input (dimension i of the result is dimension "
          "permutation[i] of input) and returns its TensorId. Raises CompileError "
          "\"{name}: invalid transpose permutation\" or \"{name}: unknown input\".");
}

// Layer normalisation, softmax and the element-wise activations.
void bind_normalisations_and_activations(GraphClass& graph_class) {
  // The parameters epsilon, axis and alpha have no defaults, so a caller has to choose them. They
  // are converted before the builder runs, which means that a value refused by to_float or
  // to_unsigned leaves the graph as it was. The remaining functions take only a name and an input.
  graph_class
      .def(
          "layer_norm",
          [](Graph& graph, const py::str& name, TensorId input, const FloatArg& epsilon) {
            // The value is narrowed to float32 here, so what the graph stores can differ slightly
            // from the Python float that was passed.
            return value_or_throw(graph.layer_norm(name.cast<std::string>(), input,
                                                   to_float(epsilon.value, "epsilon")));
          },
          py::arg("name"), py::arg("input"), py::arg("epsilon"),
          "Appends the row-wise layer normalisation of input and returns its TensorId. "
          "epsilon is rounded to the nearest float32 (OverflowError beyond its range). "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "softmax",
          [](Graph& graph, const py::str& name, TensorId input, const IntArg& axis) {
            // The axis is unsigned and counts from the outermost dimension. The last axis of a
            // rank-3 input is 2, and -1 does not work for it.
            return value_or_throw(
                graph.softmax(name.cast<std::string>(), input, to_unsigned(axis.value, "axis")));
          },
          py::arg("name"), py::arg("input"), py::arg("axis"),
          "Appends the softmax of input along axis and returns its TensorId. Raises "
          "CompileError \"{name}: softmax axis out of range\" or \"{name}: unknown input\".")
      .def(
          "gelu",
          [](Graph& graph, const py::str& name, TensorId input) {
            // A different operation from gelu_erf below, which is the exact form. The two have
            // separate kinds, so swapping one for the other changes the graph.
            return value_or_throw(graph.gelu(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the GELU of input and returns its TensorId. Raises CompileError "
          "\"{name}: unknown input\".")
      .def(
          "relu",
          [](Graph& graph, const py::str& name, TensorId input) {
            // The result for negative elements is positive zero: an input of -3 gives +0 and not
            // -0.
            return value_or_throw(graph.relu(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the ReLU (x above zero, else +0) of input, element by element, and returns its TensorId. "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "sigmoid",
          [](Graph& graph, const py::str& name, TensorId input) {
            // An input of 0 gives 0.5, and large positive or negative inputs approach 1 and 0.
            return value_or_throw(graph.sigmoid(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the logistic sigmoid of input, element by element, and returns its TensorId. "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "silu",
          [](Graph& graph, const py::str& name, TensorId input) {
            // For x = 2 the sigmoid is about 0.8808, so the result is about 1.7616. Unlike ReLU,
            // it is slightly below zero for negative inputs.
            return value_or_throw(graph.silu(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the SiLU (x times its sigmoid) of input, element by element, and returns its TensorId. "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "tanh",
          [](Graph& graph, const py::str& name, TensorId input) {
            return value_or_throw(graph.tanh(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the hyperbolic tangent of input, element by element, and returns its TensorId. "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "gelu_erf",
          [](Graph& graph, const py::str& name, TensorId input) {
            // The kind is reported as "gelu_erf", so a reader of Op.kind can tell it from gelu.
            return value_or_throw(graph.gelu_erf(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the exact (erf) GELU of input, element by element, and returns its TensorId. "
          "Raises CompileError \"{name}: unknown input\".")
      .def(
          "leaky_relu",
          [](Graph& graph, const py::str& name, TensorId input, const FloatArg& alpha) {
            // With alpha 0.01 an element of -5 becomes -0.05 and one of 5 stays as it is. Two
            // checks apply in turn: a finite alpha too large for float32 raises OverflowError in
            // to_float, and an infinite one gets through to the builder, which raises
            // CompileError.
            return value_or_throw(
                graph.leaky_relu(name.cast<std::string>(), input, to_float(alpha.value, "alpha")));
          },
          py::arg("name"), py::arg("input"), py::arg("alpha"),
          "Appends the leaky ReLU of input (x above zero, else alpha x) and returns its "
          "TensorId. alpha is rounded to the nearest float32 (OverflowError beyond its "
          "range). Raises CompileError \"{name}: leaky_relu alpha is not finite\" or "
          "\"{name}: unknown input\".");
}

// Element-wise operations whose right operand is broadcast onto the left.
void bind_broadcasts(GraphClass& graph_class) {
  // Two broadcasting rules meet here. In the first four operations the result keeps left's shape
  // and only right may be repeated, so [4, 3] with [3] or [4, 1] fits, while [3] with [4, 3]
  // raises. The binary family repeats either side. In map, binary and reduce the function is given
  // by name and looked up before the builder is called, so an unknown name raises ValueError and
  // appends nothing.
  graph_class
      // Broadcasting binary operations and rms_norm.
      .def(
          "sub",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // The operands cannot simply be swapped when the smaller one stands on the left, since
            // that changes the sign. Use binary with "sub" for that case.
            return value_or_throw(graph.sub(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left - right element by element, right broadcast onto left (aligned at the "
          "last axis, each dimension equal or 1), and returns its TensorId (left's shape). "
          "Raises CompileError \"{name}: cannot broadcast [b] to [a]\" or \"{name}: unknown input\".")
      .def(
          "div",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // A zero divisor raises nothing: under IEEE rules 1 / 0 gives infinity and 0 / 0 gives
            // NaN.
            return value_or_throw(graph.div(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left / right (IEEE division) element by element, right broadcast onto left (aligned at the "
          "last axis, each dimension equal or 1), and returns its TensorId (left's shape). "
          "Raises CompileError \"{name}: cannot broadcast [b] to [a]\" or \"{name}: unknown input\".")
      .def(
          "add_broadcast",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // For left [4, 3] and right [3], the three values of right are added to each of the
            // four rows.
            return value_or_throw(graph.add_broadcast(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left + right element by element, right broadcast onto left (aligned at the "
          "last axis, each dimension equal or 1), and returns its TensorId (left's shape). "
          "Raises CompileError \"{name}: cannot broadcast [b] to [a]\" or \"{name}: unknown input\".")
      .def(
          "mul_broadcast",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // For left [4, 3] and right [4, 1], each row is multiplied by a factor of its own.
            return value_or_throw(graph.mul_broadcast(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends left * right element by element, right broadcast onto left (aligned at the "
          "last axis, each dimension equal or 1), and returns its TensorId (left's shape). "
          "Raises CompileError \"{name}: cannot broadcast [b] to [a]\" or \"{name}: unknown input\".")
      // The families of element-wise functions, each named by a string.
      .def(
          "map",
          [](Graph& graph, const py::str& name, TensorId input, const std::string& function, const FloatArg& alpha,
             const FloatArg& beta) {
            // An unknown name gives an empty optional, which the next line refuses, so the value
            // is read only when there is one.
            const std::optional<vok_compiler::MapFunction> known = vok_compiler::map_function_named(function);
            if (!known) throw py::value_error("function: unknown map function " + py::repr(py::str(function)).cast<std::string>());
            // Both parameters are passed on for every function, also for one such as "exp" that
            // takes none. They default to 0.0, and Op.attributes shows them in either case.
            return value_or_throw(graph.map(name.cast<std::string>(), input, *known, to_float(alpha.value, "alpha"),
                                            to_float(beta.value, "beta")));
          },
          py::arg("name"), py::arg("input"), py::arg("function"), py::arg("alpha") = 0.0, py::arg("beta") = 0.0,
          "Appends function (a name such as \"exp\", \"clip\" or \"hard_sigmoid\") applied to every element "
          "of input with its parameters alpha and beta, and returns its TensorId (input's shape). alpha and "
          "beta are rounded to the nearest float32 (OverflowError beyond its range; infinities are kept). "
          "Raises ValueError for an unknown function, CompileError \"{name}: map parameter is nan\", "
          "\"{name}: {tensor} is not f32\" or \"{name}: unknown input\".")
      .def(
          "binary",
          [](Graph& graph, const py::str& name, const std::string& function, TensorId left, TensorId right) {
            // The function stands before the operands here and in reduce, but after the input in
            // map, which matters to callers that pass arguments by position.
            const std::optional<vok_compiler::BinaryFunction> known = vok_compiler::binary_function_named(function);
            if (!known) {
              throw py::value_error("function: unknown binary function " + py::repr(py::str(function)).cast<std::string>());
            }
            // Shapes [4, 1] and [3] give [4, 3]: right is repeated over the rows and left over the
            // columns. A comparison gives a float mask, which can serve as the condition of where.
            return value_or_throw(graph.binary(name.cast<std::string>(), *known, left, right));
          },
          py::arg("name"), py::arg("function"), py::arg("left"), py::arg("right"),
          "Appends function (\"add\", \"sub\", \"mul\", \"div\", \"pow\", \"max\", \"min\", \"mod\", \"prelu\", "
          "\"equal\", \"less\", \"less_or_equal\", \"greater\", \"greater_or_equal\", \"and\", \"or\" or \"xor\") "
          "of left and right broadcast together as in numpy (either may repeat, ranks may differ), and returns "
          "its TensorId (the broadcast shape). Comparisons and and/or/xor give a 1.0/0.0 mask. Raises "
          "ValueError for an unknown function, CompileError \"{name}: cannot broadcast [a] and [b]\", "
          "\"{name}: {tensor} is not f32\" or \"{name}: unknown input\".")
      .def(
          "reduce",
          [](Graph& graph, const py::str& name, const std::string& function, TensorId input, const ShapeArg& axes,
             bool keep_dims) {
            // Takes the bare name, "sum", and not "reduce_sum" as Op.kind prints it.
            const std::optional<vok_compiler::ReduceFunction> known = vok_compiler::reduce_function_named(function);
            if (!known) {
              throw py::value_error("function: unknown reduce function " + py::repr(py::str(function)).cast<std::string>());
            }
            // For an input [2, 3, 4], axes (1,) give [2, 1, 4], or [2, 4] without keep_dims. The
            // default empty axes reduce everything, to [1, 1, 1] or, without keep_dims, to [1].
            // The axes are neither sorted nor cleared of duplicates on the way, so (2, 0) and (1,
            // 1) raise.
            return value_or_throw(
                graph.reduce(name.cast<std::string>(), *known, input, to_shape(axes.value, "axes"), keep_dims));
          },
          py::arg("name"), py::arg("function"), py::arg("input"), py::arg("axes") = py::tuple(),
          py::arg("keep_dims") = true,
          "Appends function (\"sum\", \"mean\", \"max\", \"min\", \"prod\", \"l1\", \"l2\", \"log_sum\", "
          "\"log_sum_exp\" or \"sum_square\") over axes of input (sorted, distinct; empty for every axis) and "
          "returns its TensorId. keep_dims keeps each reduced axis as a dimension of 1, else it is dropped (a "
          "result without axes is [1]). Elements are folded in row-major order in float32 (mean: the sum "
          "divided by the count; log_sum_exp: the maximum taken out first). Raises ValueError for an unknown "
          "function, CompileError \"{name}: reduce axes [a] are not sorted, distinct and below rank {r}\", "
          "\"{name}: {tensor} is not f32\" or \"{name}: unknown input\".");
}

// RMS normalisation, batched products, slices, concatenation and row gathers.
void bind_rows_and_slices(GraphClass& graph_class) {
  // None of these repeats an operand by the numpy rules; the one sharing allowed is the rank-2
  // right operand of batch_matmul. Axes and bounds are unsigned throughout, so nothing counts from
  // the end.
  graph_class
      .def(
          "rms_norm",
          [](Graph& graph, const py::str& name, TensorId input, const FloatArg& epsilon) {
            // Each row is divided by the root of its mean square. For the row (3, 4) the mean
            // square is 12.5 and the root about 3.536, so with a negligible epsilon the result is
            // about (0.849, 1.131). No mean is subtracted, in contrast to a layer normalisation.
            return value_or_throw(graph.rms_norm(name.cast<std::string>(), input,
                                                 to_float(epsilon.value, "epsilon")));
          },
          py::arg("name"), py::arg("input"), py::arg("epsilon"),
          "Appends the row-wise root-mean-square normalisation of input (no gain) and "
          "returns its TensorId. epsilon is rounded to the nearest float32 (OverflowError "
          "beyond its range). Raises CompileError \"{name}: unknown input\".")
      // Tensor operations.
      .def(
          "batch_matmul",
          [](Graph& graph, const py::str& name, TensorId left, TensorId right) {
            // Left [8, 2, 3] gives [8, 2, 4] with a right operand of [8, 3, 4], and also with [3,
            // 4], which is then used for all 8 batches. The batch dimensions must be equal
            // otherwise; a 1 is not stretched, so [1, 3, 4] does not fit.
            return value_or_throw(graph.batch_matmul(name.cast<std::string>(), left, right));
          },
          py::arg("name"), py::arg("left"), py::arg("right"),
          "Appends the batched product of left [B..., m, k] (rank 3 or more) and right "
          "[B..., k, n], or a rank-2 right [k, n] shared by every batch, and returns its "
          "TensorId ([B..., m, n]). Raises CompileError \"{name}: incompatible batch matmul "
          "[a] x [b]\", \"{name}: {tensor} is not f32\" or \"{name}: unknown input\".")
      .def(
          "slice",
          [](Graph& graph, const py::str& name, TensorId input, const IntArg& axis, const IntArg& start,
             const IntArg& end) {
            // Of a dimension of 10, start 2 and end 5 keep three indices. Bounds are not clamped
            // as in a Python slice: an end of 11 raises, and so does a start equal to the end. C++
            // does not fix the order in which the three conversions run, so with several bad
            // arguments any of them may be the one reported.
            return value_or_throw(graph.slice(name.cast<std::string>(), input, to_unsigned(axis.value, "axis"),
                                              to_unsigned(start.value, "start"), to_unsigned(end.value, "end")));
          },
          py::arg("name"), py::arg("input"), py::arg("axis"), py::arg("start"), py::arg("end"),
          "Appends indices [start, end) of input along axis and returns its TensorId. Raises "
          "CompileError \"{name}: slice axis out of range\", \"{name}: slice [start, end) is "
          "empty or out of range for dimension {d}\", \"{name}: {tensor} is not f32\" or "
          "\"{name}: unknown input\".")
      .def(
          "concat",
          [](Graph& graph, const py::str& name, const py::sequence& inputs, const IntArg& axis) {
            // The ids are collected and checked before the builder is called, so one wrong item
            // leaves the graph unchanged.
            std::vector<TensorId> ids;
            for (const py::handle item : inputs) {
              // Tested before the cast, so that the error names the argument and the type found
              // instead of being pybind11's general cast failure. A list holding the plain int 3
              // gives "inputs: expected TensorIds, got int".
              if (!py::isinstance<TensorId>(item)) {
                throw py::type_error("inputs: expected TensorIds, got " +
                                     py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
              }
              ids.push_back(item.cast<TensorId>());
            }
            // An empty list passes the loop and is refused by the builder. Joining [2, 3] and [4,
            // 3] along axis 0 gives [6, 3]; along axis 1 the sizes 2 and 4 differ and the call
            // raises.
            return value_or_throw(graph.concat(name.cast<std::string>(), ids, to_unsigned(axis.value, "axis")));
          },
          py::arg("name"), py::arg("inputs"), py::arg("axis"),
          "Appends the inputs (a list of TensorIds) joined along axis in order and returns its "
          "TensorId. Raises CompileError \"{name}: concat of no tensors\", \"{name}: concat "
          "axis out of range\", \"{name}: concat shapes differ\", \"{name}: {tensor} is not "
          "f32\" or \"{name}: unknown input\".")
      .def(
          "gather_rows",
          [](Graph& graph, const py::str& name, TensorId table, TensorId ids) {
            // Ids of shape [2, 5] and a table [100, 16] give [2, 5, 16]: each id is replaced by
            // its row. The ids must come from a tensor of dtype "i32", which is not the default of
            // input().
            return value_or_throw(graph.gather_rows(name.cast<std::string>(), table, ids));
          },
          py::arg("name"), py::arg("table"), py::arg("ids"),
          "Appends the rows of table [V, d] that the i32 ids pick and returns its TensorId "
          "(ids.shape + [d]). Raises CompileError \"{name}: gather table must be rank 2\", "
          "\"{name}: gather ids must be i32\", \"{name}: {tensor} is not f32\" or \"{name}: "
          "unknown input\".");
}

// Convolutions and pooling.
void bind_vision(GraphClass& graph_class) {
  // The window parameters stand behind kw_only, so they must be passed by name, and lists that
  // look alike, such as stride and dilation, cannot be confused by position. Their defaults are
  // Python tuples and go through the same conversion as a caller's values. The count of each list
  // is checked here, by parameters; whether the numbers suit the shapes is checked by the builder.
  graph_class
      // The vision operations.
      .def(
          "conv2d",
          [](Graph& graph, const py::str& name, TensorId input, TensorId weight, const ShapeArg& stride,
             const ShapeArg& padding, const ShapeArg& dilation, const IntArg& groups) {
            // The members are filled by position. Stride and dilation have the same type, so
            // swapping them would compile and only give wrong results. Braces are evaluated from
            // left to right, so with several bad arguments the first in this order is reported.
            const vok_compiler::Conv2d params{parameters<2>(stride, "stride"), parameters<4>(padding, "padding"),
                                              parameters<2>(dilation, "dilation"),
                                              to_unsigned(groups.value, "groups")};
            // An input [1, 3, 32, 32] and a weight [8, 3, 3, 3] with padding (1, 1, 1, 1) and the
            // other defaults keep the plane size, 32 + 1 + 1 - 3 + 1 = 32, so the result is [1, 8,
            // 32, 32]. With groups = 3 the weight's second dimension would have to be 3 / 3 = 1.
            return value_or_throw(graph.conv2d(name.cast<std::string>(), input, weight, params));
          },
          py::arg("name"), py::arg("input"), py::arg("weight"), py::kw_only(),
          py::arg("stride") = py::make_tuple(1, 1), py::arg("padding") = py::make_tuple(0, 0, 0, 0),
          py::arg("dilation") = py::make_tuple(1, 1), py::arg("groups") = 1,
          "Appends the 2-D convolution of input [N, C, H, W] with weight [O, C / groups, kh, kw] "
          "(no bias) and returns its TensorId, shaped [N, O, Ho, Wo]. stride and dilation are "
          "(rows, columns), padding is (top, left, bottom, right). Raises CompileError "
          "\"{name}: conv2d input must be rank 4\", \"{name}: conv2d weight must be rank 4\", "
          "\"{name}: conv2d stride and dilation must be positive\", \"{name}: conv2d groups do not "
          "divide the channels\", \"{name}: conv2d weight [...] does not match input [...]\", "
          "\"{name}: conv2d window larger than the padded input\" or \"{name}: unknown input\"; "
          "ValueError for a list of the wrong length.")
      .def(
          "max_pool2d",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& kernel, const ShapeArg& stride,
             const ShapeArg& padding, const ShapeArg& dilation) {
            // Again filled by position, with the kernel first. Kernel, stride and dilation share
            // one type, so the compiler would not notice a swap. The kernel is the one parameter
            // here without a default.
            const vok_compiler::MaxPool2d params{parameters<2>(kernel, "kernel"), parameters<2>(stride, "stride"),
                                                 parameters<4>(padding, "padding"),
                                                 parameters<2>(dilation, "dilation")};
            // Dilation widens the window: a kernel of 3 with dilation 2 spans 2 * (3 - 1) + 1 = 5
            // positions, so it does not fit a dimension of 4 unless that is padded.
            return value_or_throw(graph.max_pool2d(name.cast<std::string>(), input, params));
          },
          py::arg("name"), py::arg("input"), py::kw_only(), py::arg("kernel"),
          py::arg("stride") = py::make_tuple(1, 1), py::arg("padding") = py::make_tuple(0, 0, 0, 0),
          py::arg("dilation") = py::make_tuple(1, 1),
          "Appends the 2-D max pool of input [N, C, H, W] (padded positions left out) and returns "
          "its TensorId. Raises CompileError \"{name}: max_pool2d input must be rank 4\", "
          "\"{name}: max_pool2d kernel, stride and dilation must be positive\", \"{name}: "
          "max_pool2d window larger than the padded input\" or \"{name}: unknown input\"; "
          "ValueError for a list of the wrong length.")
      .def(
          "global_avg_pool",
          [](Graph& graph, const py::str& name, TensorId input) {
            // The result keeps rank 4, with both plane dimensions 1. A reshape to (N, C) is needed
            // before an operation that wants rank 2, such as matmul.
            return value_or_throw(graph.global_avg_pool(name.cast<std::string>(), input));
          },
          py::arg("name"), py::arg("input"),
          "Appends the mean of each [H, W] plane of input [N, C, H, W], shaped [N, C, 1, 1], and "
          "returns its TensorId. Raises CompileError \"{name}: global_avg_pool input must be rank "
          "4\" or \"{name}: unknown input\".")
      .def(
          "where",
          [](Graph& graph, const py::str& name, TensorId condition, TensorId on_true, TensorId on_false) {
            // All three operands may be repeated: a condition [4, 1], on_true [3] and on_false [1]
            // give [4, 3]. The comparisons of binary make a mask that fits as the condition.
            return value_or_throw(graph.where(name.cast<std::string>(), condition, on_true, on_false));
          },
          py::arg("name"), py::arg("condition"), py::arg("on_true"), py::arg("on_false"),
          "Appends the selection on_true where condition is nonzero, on_false elsewhere, and "
          "returns its TensorId. The three shapes broadcast together as in numpy (aligned at the "
          "last axis, each dimension equal or 1) into the result's shape. Elements are copied bit "
          "for bit; a NaN condition counts as nonzero, -0 as zero. The condition is an f32 mask. "
          "Raises CompileError \"{name}: cannot broadcast [c], [a] and [b]\", \"{name}: unknown "
          "input\" or \"{name}: {tensor} is not f32\".");
}

// A mode given by name: ValueError naming the argument for a name of none.
template <class Named>
auto mode_named(Named named, const std::string& text, const char* argument, const char* what) {
  // The lookup function is a parameter and the return type is deduced, so one template serves the
  // pad modes and the three kinds of resize names, each with its own result type. The lookup only
  // has to return something that tests false when the name is unknown.
  const auto found = named(text);
  // The argument name starts the message and what describes the list of names, so a mode of "wrap"
  // for a pad gives "mode: unknown pad mode 'wrap'".
  if (!found) throw py::value_error(std::string(argument) + ": unknown " + what + " " + py::repr(py::str(text)).cast<std::string>());
  // Reached only when the lookup found a value, so reading it is valid.
  return *found;
}

// Data movement: pad, expand, strided_slice, gather, gather_elements and resize.
void bind_movement(GraphClass& graph_class) {
  // Parameters are gathered into the operation's own struct (Pad, StridedSlice, Resize) and handed
  // to the builder in one piece, which checks them against the input. Those structs are filled by
  // position, so a change to the order of their members has to be followed here.
  graph_class
      .def(
          "pad",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& pads, const std::string& mode,
             const FloatArg& value) {
            // Looked up in a statement of its own, so an unknown mode is reported before the pads
            // and the value are converted.
            const vok_compiler::PadMode known = mode_named(&vok_compiler::pad_mode_named, mode, "mode", "pad mode");
            // For an input [3, 4], pads (1, 0, 2, 0) give [6, 4]: axis 0 grows by pads[0] = 1
            // before and pads[2] = 2 after, and axis 1 by nothing. The value is stored in every
            // mode, though only "constant" fills with it.
            return value_or_throw(graph.pad(name.cast<std::string>(), input,
                                            vok_compiler::Pad{known, to_shape(pads.value, "pads"),
                                                              to_float(value.value, "value")}));
          },
          py::arg("name"), py::arg("input"), py::arg("pads"), py::arg("mode") = "constant",
          py::arg("value") = py::float_(0.0),
          "Appends input grown along every axis by pads[axis] elements before and pads[rank + axis] after, "
          "and returns its TensorId. mode \"constant\" fills them with value, \"reflect\" mirrors the axis "
          "about its end elements (each pad below the dimension), \"edge\" repeats the end elements. Raises "
          "ValueError for an unknown mode, CompileError \"{name}: pad needs 2 x rank {r} pads, got {n}\", "
          "\"{name}: reflect pad {p} is not below dimension {d}\", \"{name}: pad value is nan\" or \"{name}: "
          "unknown input\".")
      .def(
          "expand",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& shape) {
            // The shape is a partner to broadcast with and not always the result: [3, 1] with (1,
            // 4) gives [3, 4]. A 1 in it keeps the input's dimension, and [3] cannot become (4,).
            return value_or_throw(graph.expand(name.cast<std::string>(), input, to_shape(shape.value, "shape")));
          },
          py::arg("name"), py::arg("input"), py::arg("shape"),
          "Appends input broadcast with shape as in numpy (the result has the broadcast of both shapes) and "
          "returns its TensorId. Raises CompileError \"{name}: cannot expand [a] to [b]\" or \"{name}: unknown "
          "input\".")
      .def(
          "strided_slice",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& starts, const py::sequence& steps,
             const ShapeArg& sizes) {
            // Signed numbers, as a negative step walks backwards. That is why steps come as a
            // plain sequence and are cast one by one, while starts and sizes go through to_shape.
            std::vector<std::int64_t> step_values;
            for (const py::handle step : steps) step_values.push_back(step.cast<std::int64_t>());
            // The sizes count elements and are not end positions. On a dimension of 10, start 8,
            // step -3 and size 3 read positions 8, 5 and 2; a size of 4 would need position -1 and
            // raises. Every axis needs an entry, also one that is kept whole, with start 0, step 1
            // and its full size.
            return value_or_throw(graph.strided_slice(
                name.cast<std::string>(), input,
                vok_compiler::StridedSlice{to_shape(starts.value, "starts"), step_values, to_shape(sizes.value, "sizes")}));
          },
          py::arg("name"), py::arg("input"), py::arg("starts"), py::arg("steps"), py::arg("sizes"),
          "Appends, along every axis, sizes[axis] elements of input from starts[axis], one every steps[axis] "
          "(negative steps walk backwards), and returns its TensorId. Raises CompileError \"{name}: "
          "strided_slice axis {a} reads outside dimension {d}\" or \"{name}: unknown input\".")
      .def(
          "gather",
          [](Graph& graph, const py::str& name, TensorId data, TensorId indices, const IntArg& axis) {
            // Data [5, 7] with indices [2, 3] along axis 1 gives [5, 2, 3]. Only shapes are known
            // while the graph is built, so the index values themselves cannot be checked before it
            // is evaluated. The axis is unsigned, although the indices may be negative.
            return value_or_throw(
                graph.gather(name.cast<std::string>(), data, indices, to_unsigned(axis.value, "axis")));
          },
          py::arg("name"), py::arg("data"), py::arg("indices"), py::arg("axis") = py::int_(0),
          "Appends the slices of data along axis that indices name (negative ones counted from the end; the "
          "indices' shape takes the axis' place) and returns its TensorId. Raises CompileError \"{name}: gather "
          "axis out of range\" or \"{name}: unknown input\"; evaluate refuses an index out of range.")
      .def(
          "gather_elements",
          [](Graph& graph, const py::str& name, TensorId data, TensorId indices, const IntArg& axis) {
            // The result has the shape of indices. For data [[1, 2], [3, 4]] and indices [[1, 0]]
            // along axis 0, the first column takes row 1 and the second row 0, which gives [[3,
            // 2]].
            return value_or_throw(
                graph.gather_elements(name.cast<std::string>(), data, indices, to_unsigned(axis.value, "axis")));
          },
          py::arg("name"), py::arg("data"), py::arg("indices"), py::arg("axis") = py::int_(0),
          "Appends, for every position of indices (of data's rank), data at that position with its axis "
          "coordinate replaced by the index, and returns its TensorId. Raises CompileError \"{name}: "
          "gather_elements axis out of range\" or \"{name}: gather_elements indices must have data's rank\".")
      .def(
          "resize",
          [](Graph& graph, const py::str& name, TensorId input, const ShapeArg& sizes, const py::sequence& scales,
             const std::string& mode, const std::string& coordinates, const std::string& rounding) {
            // Kept as double, without the float32 rounding that to_float applies to other
            // parameters.
            std::vector<double> factors;
            for (const py::handle scale : scales) factors.push_back(scale.cast<double>());
            // The three names are looked up first, from left to right, so an unknown mode is
            // reported before unknown coordinates, and those before an unknown rounding. The sizes
            // are converted after them.
            const vok_compiler::Resize params{
                mode_named(&vok_compiler::resize_mode_named, mode, "mode", "resize mode"),
                mode_named(&vok_compiler::resize_coordinates_named, coordinates, "coordinates", "coordinates"),
                mode_named(&vok_compiler::resize_rounding_named, rounding, "rounding", "rounding"),
                to_shape(sizes.value, "sizes"), factors};
            // Sizes and scales are both given by the caller, and neither is worked out from the
            // other here. Doubling the planes of [1, 3, 8, 8] takes sizes (1, 3, 16, 16) and
            // scales (1, 1, 2, 2); the axes that stay the same need entries too. The rounding is
            // passed on in linear mode as well.
            return value_or_throw(graph.resize(name.cast<std::string>(), input, params));
          },
          py::arg("name"), py::arg("input"), py::arg("sizes"), py::arg("scales"), py::arg("mode") = "nearest",
          py::arg("coordinates") = "half_pixel", py::arg("rounding") = "round_prefer_floor",
          "Appends input resampled to sizes with one scale factor per axis and returns its TensorId. mode "
          "\"nearest\" or \"linear\"; coordinates \"half_pixel\", \"pytorch_half_pixel\", \"align_corners\", "
          "\"asymmetric\" or \"tf_half_pixel_for_nearest\"; rounding (nearest) \"round_prefer_floor\", "
          "\"round_prefer_ceil\", \"floor\" or \"ceil\". Raises ValueError for an unknown name, CompileError "
          "\"{name}: resize needs sizes and scales of rank {r}\" or \"{name}: resize scales must be finite and "
          "positive\".");
}

// Outputs, validation and the lists of records.
void bind_outputs_and_records(GraphClass& graph_class) {
  // The three list properties build a whole new list at each read. A loop that asks for
  // graph.tensors[i] each time copies all tensors on every pass, so the list should be read once
  // and kept. Appending to such a list does not change the graph; only the builder methods and
  // mark_output do.
  graph_class
      .def("mark_output", &Graph::mark_output, py::arg("tensor"),
           "Marks a tensor as a graph output (its kind becomes \"output\"). An id that names "
           "no tensor is kept and reported by validate().")
      .def(
          "validate", [](const Graph& graph) { value_or_throw(graph.validate()); },
          "Checks the whole graph; returns None or raises CompileError (kind \"graph\"): "
          "\"invalid tensor {name}\", \"invalid op {name}\", \"graph has no outputs\" or "
          "\"unknown output tensor {id}\".")
      .def_property_readonly(
          "tensors",
          [](const Graph& graph) {
            py::list tensors;
            // py::cast copies a record it is given by reference. The copy is needed, since the
            // vector may move its elements when the graph grows, and a reference held by Python
            // would then dangle.
            for (const Tensor& tensor : graph.tensors) tensors.append(py::cast(tensor));
            return tensors;
          },
          "A list of copies of the tensors (Tensor), by id.")
      .def_property_readonly(
          "ops",
          [](const Graph& graph) {
            py::list ops;
            // Copied for the same reason as the tensors. A list read earlier does not show
            // operations appended later.
            for (const Op& op : graph.ops) ops.append(py::cast(op));
            return ops;
          },
          "A list of copies of the operations (Op), by id.")
      .def_property_readonly(
          "outputs",
          [](const Graph& graph) {
            py::list outputs;
            // The order is kept because it carries meaning: it is the order in which the outputs
            // were marked, not the order of their ids.
            for (const TensorId output : graph.outputs) outputs.append(py::cast(output));
            return outputs;
          },
          "The TensorIds marked as outputs, in marking order.");
}

// Graph files, read and written.
void bind_files(GraphClass& graph_class) {
  // Files are read and written through Python file objects with the GIL held, and only the parsing
  // runs without it. load and from_json share one parser, save and to_json one writer, so text
  // from to_json is also what save puts in a file.
  graph_class
      .def_static(
          "load",
          [](const py::object& path) {
            // Read in binary mode, so the parser gets the bytes as they are, without newline
            // translation, and the copy in text is independent of the Python object.
            const std::string text = with_file(path, "rb", [](const py::object& file) {
              return file.attr("read")().cast<std::string>();
            });
            // Used in the parser's messages. It is taken now because the path is a Python object
            // and must not be touched once the GIL is released.
            const std::string name = path_text(path);
            // Declared outside the block, so that the parsed graph is still there when the GIL is
            // held again.
            vok_formats::FormatResult<Graph> graph;
            {
              // From here to the end of the block only C++ strings are used, so other Python
              // threads can run while a large file is parsed.
              const py::gil_scoped_release release;
              graph = vok_formats::parse_graph(name, text);
            }
            // Raising CompileError needs the GIL, so the result is unpacked after the block. It is
            // moved, which avoids a copy of the whole graph.
            return value_or_throw(std::move(graph));
          },
          py::arg("path"),
          "Reads a graph file (the format vokc reads and writes) and returns its Graph. "
          "Raises OSError when the file cannot be read and CompileError (kind \"graph\") "
          "for malformed JSON, a wrong field or a builder error; the message names the "
          "file and the position or element.")
      .def(
          "save",
          [](const Graph& graph, const py::object& path) {
            // The full text is made before the file is opened. Opening with "wb" empties an
            // existing file, so in the other order a graph that cannot be written would destroy
            // the old contents before the error is raised.
            const std::string text = value_or_throw(vok_formats::graph_file_text(graph));
            with_file(path, "wb", [&](const py::object& file) {
              // Written as bytes, so that no newline or encoding conversion comes between the text
              // and the file.
              return file.attr("write")(py::bytes(text));
            });
          },
          py::arg("path"),
          "Writes the graph as a graph file, the bytes vokc export writes. Raises OSError "
          "when the file cannot be written.")
      .def_static(
          "from_json",
          [](const py::str& text) {
            // Copied out of the Python str while the GIL is held; the parser then works on this
            // copy alone.
            const std::string content = text.cast<std::string>();
            // As in load, this outlives the block and is unpacked once the GIL is back.
            vok_formats::FormatResult<Graph> graph;
            {
              const py::gil_scoped_release release;
              // Where load gives the path, a fixed name is passed here, and the parser puts it at
              // the start of its messages.
              graph = vok_formats::parse_graph("json", content);
            }
            return value_or_throw(std::move(graph));
          },
          py::arg("text"),
          "Reads a graph from the text of a graph file and returns it. Raises CompileError "
          "(kind \"graph\"); messages start with \"json: \".")
      .def(
          "to_json", [](const Graph& graph) { return decoded(value_or_throw(vok_formats::graph_file_text(graph))); },
          "The graph as the text of a graph file, one tensor or op per line.");
}

}  // namespace

// The order of registration matters. pybind11 writes a method's signature when the method is
// bound, and a type that is not registered by then appears in the docstring under its C++ name.
// The ids therefore come first, then the two records that return them, and Graph, which uses all
// four, last.
void bind_graph(py::module_& module) {
  bind_id<TensorId>(module, "TensorId",
                    "The position of a tensor in Graph.tensors. Hashable and ordered; int(id) "
                    "is the position; repr is TensorId(3).");
  bind_id<OpId>(module, "OpId",
                "The position of an operation in Graph.ops. Hashable and ordered; int(id) is "
                "the position; repr is OpId(3).");
  bind_tensor(module);
  bind_op(module);

  // One class object is handed by reference to each of the groups below, which all add their
  // methods to the same Python type.
  GraphClass graph_class(module, "Graph",
                         "A dataflow graph of float32 tensors, filled through the builder methods.\n\n"
                         "Each operation appends its result tensor and returns its TensorId. A "
                         "builder method whose shapes do not fit raises CompileError (kind "
                         "\"graph\") and leaves the graph exactly as it was.");
  graph_class.def(py::init<>(), "Makes an empty graph.");
  // The groups do not depend on each other and may be called in any order. No method name is bound
  // in two of them, and that should stay so: pybind11 would take the second one as a further
  // overload and not as a replacement.
  bind_sources(graph_class);
  bind_products_and_sums(graph_class);
  bind_layout(graph_class);
  bind_normalisations_and_activations(graph_class);
  bind_broadcasts(graph_class);
  bind_rows_and_slices(graph_class);
  bind_movement(graph_class);
  bind_vision(graph_class);
  bind_outputs_and_records(graph_class);
  bind_files(graph_class);
  // Equality is that of the C++ graphs and does not ask whether both are the same Python object.
  // No __hash__ is given, which suits an object that changes as it is built, so a Graph cannot be
  // a dict key.
  graph_class
      .def("__eq__", [](const Graph& left, const Graph& right) { return left == right; },
           py::is_operator())
      .def("__repr__", [](const Graph& graph) {
        // Prints only the counts, so it stays short for a large graph. An empty graph gives
        // "<vok_compiler.Graph with 0 tensors, 0 ops and 0 outputs>".
        return "<vok_compiler.Graph with " + std::to_string(graph.tensors.size()) +
               " tensors, " + std::to_string(graph.ops.size()) + " ops and " +
               std::to_string(graph.outputs.size()) + " outputs>";
      });
}

}  // namespace vok_python
