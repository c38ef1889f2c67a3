// The encoder workload: its configuration and graphs, the deterministic weights as numpy
// arrays, the reference forward pass and the single-precision kernels.
#include <pybind11/numpy.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "bindings.hpp"

namespace vok_python {

namespace {

using vok_compiler::EncoderConfig;
using vok_compiler::EncoderWeights;

using Matrix = std::vector<float> EncoderWeights::*;

// The six matrices in field order, with their names.
constexpr std::array<std::pair<const char*, Matrix>, 6> kMatrices = {{{"wq", &EncoderWeights::wq},
                                                                      {"wk", &EncoderWeights::wk},
                                                                      {"wv", &EncoderWeights::wv},
                                                                      {"wo", &EncoderWeights::wo},
                                                                      {"w1", &EncoderWeights::w1},
                                                                      {"w2", &EncoderWeights::w2}}};

using MatrixShape = std::array<py::ssize_t, 2>;

// What Python calls EncoderWeights: the library's weights with the shape of each matrix,
// which the flat arrays do not carry. Never changed after it is made.
struct Weights {
  // Each matrix is a flat vector in row-major order.
  EncoderWeights weights;
  // Indexed like kMatrices: shapes[4] belongs to w1.
  std::array<MatrixShape, 6> shapes{};

  // Shapes count too: the same six values held as 2 x 3 and as 3 x 2 are not equal.
  friend bool operator==(const Weights&, const Weights&) = default;
};

// Writes a shape as Python prints a tuple: "()" for no dimensions, "(3,)" for one, "(2, 3)" for
// two.
std::string shape_text(const std::vector<py::ssize_t>& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  }
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Copies the dimensions between the two pointers, so the result does not depend on the array
// afterwards. An array of no dimensions gives an empty vector.
std::vector<py::ssize_t> shape_of(const py::array& array) {
  return {array.shape(), array.shape() + array.ndim()};
}

// A read-only view of one matrix that keeps the weights alive.
py::array matrix_view(const py::object& self, std::size_t index) {
  const auto& weights = self.cast<const Weights&>();
  const std::vector<float>& values = weights.weights.*kMatrices.at(index).second;
  const MatrixShape& shape = weights.shapes.at(index);
  // Passing self as the base makes pybind11 wrap the existing memory instead of copying it, and
  // the view's reference to self keeps that memory valid after the caller drops the weights.
  py::array_t<float> view({shape[0], shape[1]}, values.data(), self);
  // The memory belongs to a const object that encoder_reference reads without the GIL; a write
  // through the view would change it under a running pass.
  view.attr("setflags")(py::arg("write") = false);
  return view;
}

// Written as the keyword call that makes an equal configuration; the defaults give
// "EncoderConfig(sequence=32, hidden=64, heads=4, feed_forward=256)".
std::string config_repr(const EncoderConfig& config) {
  return "EncoderConfig(sequence=" + std::to_string(config.sequence) +
         ", hidden=" + std::to_string(config.hidden) + ", heads=" + std::to_string(config.heads) +
         ", feed_forward=" + std::to_string(config.feed_forward) + ")";
}

// Registers the class before the functions that take it, so that their generated signatures can
// show its Python name.
void bind_config(py::module_& module) {
  py::class_<EncoderConfig> config(
      module, "EncoderConfig",
      "Dimensions of one encoder block: sequence (S, rows of the input), hidden (H, width of "
      "the input and of attention), heads, feed_forward (F). Each an int from 0 to 2**64 - 1; "
      "the encoder functions refuse what does not make a block.");
  // The defaults come from a default-made EncoderConfig, so the library stays the one place that
  // defines them. They pass through the same checks as given values.
  config.def(py::init([](const IntArg& sequence, const IntArg& hidden, const IntArg& heads,
                         const IntArg& feed_forward) {
               // Braced initialisers are evaluated in order, so with several bad arguments the
               // first in field order is the one reported.
               return EncoderConfig{.sequence = to_unsigned(sequence.value, "sequence"),
                                    .hidden = to_unsigned(hidden.value, "hidden"),
                                    .heads = to_unsigned(heads.value, "heads"),
                                    .feed_forward = to_unsigned(feed_forward.value, "feed_forward")};
             }),
             py::kw_only(), py::arg("sequence") = EncoderConfig{}.sequence,
             py::arg("hidden") = EncoderConfig{}.hidden, py::arg("heads") = EncoderConfig{}.heads,
             py::arg("feed_forward") = EncoderConfig{}.feed_forward,
             "Makes a configuration from keyword arguments. Raises TypeError for a value that "
             "is not an int and OverflowError for a negative one or one of 2**64 or more.");
  // The setter keeps the name as a bare pointer for its error messages, so it must be a string
  // that lives as long as the class, as a literal does. Setters check one field's range only;
  // whether heads divides hidden is left to the functions that use the configuration, so fields
  // can be changed one after another.
  checked_field(config, "sequence", &EncoderConfig::sequence, "Rows of the input (default 32).");
  checked_field(config, "hidden", &EncoderConfig::hidden, "Width of the input and of attention (default 64).");
  checked_field(config, "heads", &EncoderConfig::heads, "Attention heads; must divide hidden (default 4).");
  checked_field(config, "feed_forward", &EncoderConfig::feed_forward,
               "Width of the feed-forward layer (default 256).");
  // With is_operator, comparing to an object of another type returns NotImplemented instead of
  // raising TypeError, so Python falls back to its own rule and == gives False.
  config.def("__eq__", [](const EncoderConfig& left, const EncoderConfig& right) { return left == right; },
             py::is_operator())
      .def("__repr__", config_repr);

  // The configuration is taken by pointer because pybind11 passes None as a null pointer, which
  // then stands for the default configuration.
  module.def(
      "encoder_graph",
      [](const EncoderConfig* config) {
        // A refused configuration leaves value_or_throw as a LibraryError, which carries the
        // library's message on its way to becoming a CompileError.
        return value_or_throw(vok_compiler::encoder_graph(config != nullptr ? *config : EncoderConfig{}));
      },
      py::arg("config") = py::none(),
      "The encoder block as a Graph of 22 tensors and 15 operations with the single output "
      "\"ffn_residual\" (EncoderConfig() when config is None). Raises CompileError "
      "\"invalid encoder dimensions\" when hidden, sequence or heads is 0 or heads does not "
      "divide hidden.\n\n"
      "Not the function encoder_reference computes: its attention is one head over the full "
      "width with unscaled scores, whatever heads says. encoder_heads_graph is the block "
      "encoder_reference computes.");
  module.def(
      "encoder_heads_graph",
      [](const EncoderConfig* config) {
        return value_or_throw(vok_compiler::encoder_heads_graph(config != nullptr ? *config : EncoderConfig{}));
      },
      py::arg("config") = py::none(),
      "The encoder block as encoder_reference computes it, as a Graph: heads attention heads "
      "over column bands of width d = hidden / heads, each head's scores multiplied by "
      "1 / sqrt(d) before the row softmax. It shares encoder_graph's names (\"input\", "
      "\"wq\" to \"w2\", the single output \"ffn_residual\"), adds tensors \"head{i}.…\" "
      "per head and reads the constant weights that encoder_heads_constants gives. evaluate "
      "with those, the input and the weights matches encoder_reference within a few units "
      "in the last place (exactly when d is a power of 4). Raises like encoder_graph.");
  module.def(
      "encoder_heads_constants",
      [](const EncoderConfig* config) {
        const EncoderConfig dimensions = config != nullptr ? *config : EncoderConfig{};
        // Has to run before the division by heads below: the library refuses heads 0 with an
        // error, and value_or_throw then leaves the function.
        std::map<std::string, std::vector<float>> constants =
            value_or_throw(vok_compiler::encoder_heads_constants(dimensions));
        // With the default configuration these are 32, 64 and 64 / 4 = 16: attention_scale is 32 x
        // 32 with every element 1 / sqrt(16) = 0.25, and each head's columns matrix is 64 x 16.
        // For head 1 the ones stand in rows 16 to 31, one per column.
        const py::ssize_t sequence = to_dimension(dimensions.sequence, "sequence");
        const py::ssize_t hidden = to_dimension(dimensions.hidden, "hidden");
        const py::ssize_t head_size = to_dimension(dimensions.hidden / dimensions.heads, "hidden");
        py::dict arrays;
        for (auto& [name, values] : constants) {
          // The map holds flat vectors, so the shape is chosen by name: attention_scale is the one
          // square matrix over the sequence, and the others are column selectors. A constant of
          // another shape added to the library would need its own case here.
          std::vector<py::ssize_t> shape = name == "attention_scale" ? std::vector<py::ssize_t>{sequence, sequence}
                                                                     : std::vector<py::ssize_t>{hidden, head_size};
          // Moves each vector into its array, so the map's values are used up by this loop.
          arrays[py::str(name)] = to_numpy(std::move(values), std::move(shape));
        }
        return arrays;
      },
      py::arg("config") = py::none(),
      "The values of encoder_heads_graph's constant weights as a dict of new float32 arrays: "
      "\"attention_scale\" (sequence x sequence, every element 1 / sqrt(d)) and "
      "\"head{i}.columns\" (hidden x d, 1 where row i*d + c meets column c, else 0). Raises "
      "CompileError like encoder_graph, or \"encoder dimensions overflow\".");
  module.def(
      "encoder_stack_graph",
      [](const EncoderConfig& config, const IntArg& layers) {
        // to_unsigned lets 0 through, as it is in range; the library refuses it as "invalid
        // encoder layers".
        return value_or_throw(vok_compiler::encoder_stack_graph(config, to_unsigned(layers.value, "layers")));
      },
      py::arg("config"), py::arg("layers"),
      "A stack of layers encoder blocks, each with its own weights, the output of one the "
      "input of the next; block i names its tensors \"layer<i>.<name>\" when there are more "
      "than one. Raises CompileError \"invalid encoder dimensions\" or \"invalid encoder "
      "layers\" (layers 0).");
}

// Binds the class first, then encoder_reference, which takes it as an argument.
void bind_weights(py::module_& module) {
  py::class_<Weights> weights(
      module, "EncoderWeights",
      "The six weight matrices of one encoder block as read-only float32 numpy arrays, rows "
      "= input features: wq, wk, wv, wo (H x H), w1 (H x F) and w2 (F x H).");
  weights.def(py::init([](const ArrayArg& wq, const ArrayArg& wk, const ArrayArg& wv, const ArrayArg& wo,
                          const ArrayArg& w1, const ArrayArg& w2) {
                Weights made;
                // The order must be that of kMatrices, since the loop pairs the two by index;
                // swapping two entries would store one matrix under the other's name without any
                // error when the shapes agree.
                const std::array<const ArrayArg*, 6> given = {&wq, &wk, &wv, &wo, &w1, &w2};
                for (std::size_t i = 0; i < given.size(); ++i) {
                  // The matrix name starts the message, as in "wq: expected 2 dimensions, got 1".
                  const py::array array = to_float_array(given.at(i)->value, kMatrices.at(i).first, 2);
                  const std::span<const float> values = float_span(array);
                  // The GIL is held here, so the array can be read in place while it is copied.
                  // Later writes to the caller's array do not reach the weights.
                  made.weights.*kMatrices.at(i).second = std::vector<float>(values.begin(), values.end());
                  // Any two dimensions are accepted: no configuration is known yet, so sizes are
                  // compared with one only when encoder_reference runs.
                  made.shapes.at(i) = {array.shape(0), array.shape(1)};
                }
                return made;
              }),
              py::kw_only(), py::arg("wq"), py::arg("wk"), py::arg("wv"), py::arg("wo"), py::arg("w1"),
              py::arg("w2"),
              "Makes weights from six 2-dimensional, C-contiguous float32 arrays, copied. "
              "encoder_reference raises CompileError \"encoder weight {name} too small\" for "
              "a matrix with fewer elements than the configuration needs.");
  weights.def_static(
      "deterministic",
      [](const EncoderConfig& config) {
        // Converted first, so a dimension numpy cannot hold raises OverflowError before any
        // weights are computed.
        const py::ssize_t hidden = to_dimension(config.hidden, "hidden");
        const py::ssize_t feed_forward = to_dimension(config.feed_forward, "feed_forward");
        Weights made;
        // Same order as kMatrices. With hidden 64 and feed_forward 256, w1 is 64 x 256 and w2 is
        // 256 x 64.
        made.shapes = {{{hidden, hidden}, {hidden, hidden}, {hidden, hidden}, {hidden, hidden},
                        {hidden, feed_forward}, {feed_forward, hidden}}};
        // A copy: another thread may change `config` while this one runs without the GIL.
        const EncoderConfig dimensions = config;
        {
          // No Python object may be touched inside this block. Its end takes the GIL back, also
          // when an exception leaves it, so the code after it and pybind11's error handling hold
          // the GIL again.
          const py::gil_scoped_release release;
          // By the formula in the docstring, element 0 of wq with hidden 64 is (31 - 50) / sqrt(50
          // * 64), about -0.336.
          made.weights = EncoderWeights::deterministic(dimensions);
        }
        return made;
      },
      py::arg("config"),
      "The weights of the formula the reference uses: element i of a matrix with R rows "
      "and salt s (1 to 6 in field order) is ((i*17 + s*31) mod 101 - 50) / sqrt(50 R) in "
      "single precision.");
  for (std::size_t i = 0; i < kMatrices.size(); ++i) {
    // The index is captured by value because the getter outlives the loop. It takes self as a
    // Python object, not as a Weights reference, since matrix_view needs the object itself as the
    // base of the view.
    weights.def_property_readonly(
        kMatrices.at(i).first, [i](const py::object& self) { return matrix_view(self, i); },
        "A read-only float32 view of the matrix (numpy.array(...) copies it).");
  }
  weights.def("__eq__", [](const Weights& left, const Weights& right) { return left == right; },
              py::is_operator())
      .def("__repr__", [](const Weights& value) {
        // Shows names and shapes but no values, as in "<vok_compiler.EncoderWeights: wq 64 x 64,
        // ...>".
        std::string text = "<vok_compiler.EncoderWeights:";
        for (std::size_t i = 0; i < kMatrices.size(); ++i) {
          text += std::string(i == 0 ? " " : ", ") + kMatrices.at(i).first + " " +
                  std::to_string(value.shapes.at(i)[0]) + " x " + std::to_string(value.shapes.at(i)[1]);
        }
        return text + ">";
      });

  module.def(
      "encoder_reference",
      [](const EncoderConfig& config, const ArrayArg& input, const Weights& weights) {
        const py::array array = to_float_array(input.value, "input", 2);
        // Copied while the GIL is held; it serves for the check, for the message and as the shape
        // of the result.
        const std::vector<py::ssize_t> shape = shape_of(array);
        // Each dimension is compared, not just the element count: a 64 x 32 array has as many
        // elements as the expected 32 x 64 but other rows. The cast goes to unsigned because a
        // configuration may hold values beyond the signed range, while numpy's dimensions are
        // never negative.
        if (static_cast<std::uint64_t>(shape[0]) != config.sequence ||
            static_cast<std::uint64_t>(shape[1]) != config.hidden) {
          throw py::value_error("input: expected the shape (sequence, hidden) = (" +
                                std::to_string(config.sequence) + ", " + std::to_string(config.hidden) +
                                "), got " + shape_text(shape));
        }
        const EncoderConfig dimensions = config;  // as in deterministic()
        // Copies as well: the pass runs without the GIL, while Python threads may write
        // the input array.
        const std::vector<float> values = float_values(array);
        // Declared outside the block so that it can be opened after the GIL is back.
        vok_compiler::Result<std::vector<float>> output;
        {
          const py::gil_scoped_release release;
          // The weights are read in place, not copied, which relies on a Weights never being
          // changed once made. The call holds a reference to the object for as long as it runs.
          output = vok_compiler::encoder_reference(dimensions, values, weights.weights);
        }
        // An error in the result is thrown here, before any array is made; otherwise the output
        // takes the shape of the input.
        return to_numpy(value_or_throw(std::move(output)), shape);
      },
      py::arg("config"), py::arg("input"), py::arg("weights"),
      "The encoder block's forward pass on a (sequence, hidden) float32 array: "
      "pre-normalised multi-head attention with a residual, then a pre-normalised GELU "
      "feed-forward with a residual. Returns a new (sequence, hidden) float32 array, "
      "bit-identical on every run. Raises TypeError or ValueError for an input of another "
      "dtype, layout or shape, and CompileError (kind \"graph\"): \"encoder dimensions "
      "overflow\", \"invalid encoder heads\", \"encoder weight {name} too small\". Runs "
      "without the GIL on a copy of its arguments.");
}

// Each kernel follows the same steps: check the arrays, copy their elements, compute without the
// GIL, then move the result into a new array. The checks and the final array need the GIL, so they
// stay outside the block that releases it.
void bind_kernels(py::module_& module) {
  module.def(
      "matmul",
      [](const ArrayArg& left, const ArrayArg& right) {
        const py::array a = to_float_array(left.value, "left", 2);
        const py::array b = to_float_array(right.value, "right", 2);
        const py::ssize_t rows = a.shape(0);
        const py::ssize_t inner = a.shape(1);
        const py::ssize_t columns = b.shape(1);
        // The kernel gets flat vectors and three sizes, so this is where a mismatch of the two
        // arrays is caught.
        if (b.shape(0) != inner) {
          throw py::value_error("matmul: left is " + shape_text(shape_of(a)) + " and right is " +
                                shape_text(shape_of(b)) + ": the inner sizes differ");
        }
        // Guards the product rows * columns by dividing, since the multiplication itself could
        // overflow. Small inputs can get here: arrays of 2^32 x 0 and 0 x 2^32 hold no elements,
        // yet their product would have 2^64. Zero columns make an empty result and must skip the
        // division.
        if (columns != 0 && rows > PY_SSIZE_T_MAX / columns) {
          throw py::value_error("matmul: a result of " + std::to_string(rows) + " x " +
                                std::to_string(columns) + " elements is too large");
        }
        // The kernels run without the GIL on copies, which no Python thread can change.
        const std::vector<float> left_values = float_values(a);
        const std::vector<float> right_values = float_values(b);
        std::vector<float> result;
        {
          const py::gil_scoped_release release;
          result = vok_compiler::matmul(left_values, right_values, static_cast<std::uint64_t>(rows),
                                        static_cast<std::uint64_t>(inner), static_cast<std::uint64_t>(columns));
        }
        return to_numpy(std::move(result), {rows, columns});
      },
      py::arg("left"), py::arg("right"),
      "left @ right for 2-dimensional C-contiguous float32 arrays, (rows, inner) and "
      "(inner, columns): a new (rows, columns) float32 array. Each sum starts at +0.0 and "
      "adds the products in ascending order, every operation rounded to float32. Raises "
      "TypeError for anything but float32 arrays, ValueError for another layout, dimension "
      "count or unequal inner sizes. Runs without the GIL on a copy of its arguments.");
  module.def(
      "layer_norm",
      [](const ArrayArg& input, const FloatArg& epsilon) {
        const py::array array = to_float_array(input.value, "input", 2);
        // Rounds to the nearest float32 and checks only type and range, so a zero, negative or NaN
        // epsilon reaches the kernel as given.
        const float eps = to_float(epsilon.value, "epsilon");
        const std::vector<float> values = float_values(array);
        std::vector<float> result;
        {
          const py::gil_scoped_release release;
          result = vok_compiler::layer_norm(values, static_cast<std::uint64_t>(array.shape(0)),
                                            static_cast<std::uint64_t>(array.shape(1)), eps);
        }
        return to_numpy(std::move(result), shape_of(array));
      },
      py::arg("input"), py::arg("epsilon"),
      "Row-wise (x - mean) / sqrt(variance + epsilon) of a 2-dimensional C-contiguous "
      "float32 array, population variance, no gain or bias: a new float32 array of the "
      "same shape. Raises like matmul. Runs without the GIL on a copy of its arguments.");
  module.def(
      "softmax_rows",
      [](const ArrayArg& values) {
        const py::array array = to_float_array(values.value, "values", 2);
        std::vector<float> result = float_values(array);  // softmax_rows works in place
        {
          const py::gil_scoped_release release;
          // The private copy is both input and output, so the caller's array keeps its values.
          vok_compiler::softmax_rows(result, static_cast<std::uint64_t>(array.shape(0)),
                                     static_cast<std::uint64_t>(array.shape(1)));
        }
        return to_numpy(std::move(result), shape_of(array));
      },
      py::arg("values"),
      "Row-wise softmax of a 2-dimensional C-contiguous float32 array, the row maximum "
      "subtracted first: a new float32 array of the same shape (values is not changed). "
      "Raises like matmul. Runs without the GIL on a copy of its arguments.");
  module.def(
      "gelu",
      [](const ArrayArg& values) {
        // -1 accepts any number of dimensions, as each element is computed alone. An array of no
        // dimensions has one element and an empty shape, and comes back in that form.
        const py::array array = to_float_array(values.value, "values", -1);
        std::vector<float> result = float_values(array);
        {
          const py::gil_scoped_release release;
          // Overwrites the copy element by element, so no second buffer is needed.
          for (float& value : result) value = vok_compiler::gelu(value);
        }
        return to_numpy(std::move(result), shape_of(array));
      },
      py::arg("values"),
      "The tanh form of GELU, 0.5 x (1 + tanh(0.7978846 (x + 0.044715 x^3))), of every "
      "element of a C-contiguous float32 array of any shape: a new float32 array of the "
      "same shape. Raises TypeError or ValueError like matmul. Runs without the GIL on a copy of its arguments.");
}

}  // namespace

// EncoderConfig has to be registered first, as the functions bound by bind_weights name it in
// their signatures.
void bind_encoder(py::module_& module) {
  bind_config(module);
  bind_weights(module);
  bind_kernels(module);
}

}  // namespace vok_python
