/*
 * Turns Python objects into checked C++ values, and C++ results into Python objects, for the
 * functions of the module. An argument converter checks the type first, then any range or layout,
 * and its refusals are worded with text() and type_name(). Arrays must pass to_float_array before
 * float_span or float_values read them, since those two check nothing; to_numpy goes the other
 * way. The one shared state is the exception class, which set_compile_error_type must store before
 * raise_library_error uses it.
 */
#include "arguments.hpp"

#include <cmath>
#include <memory>

namespace vok_python {

namespace {

// The exception class vok_compiler.CompileError; set once while the module initialises
// and kept for the life of the interpreter.
py::handle compile_error_type;

std::string type_name(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

std::string text(std::string_view name, std::string_view rest) {
  std::string message(name);
  message += ": ";
  message += rest;
  return message;
}

// Raises OverflowError with `message`.
[[noreturn]] void raise_overflow(const std::string& message) {
  // The error has to be set before the throw: error_already_set takes over the Python error that
  // is pending at that moment.
  PyErr_SetString(PyExc_OverflowError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

const char* numpy_dtype_name(vok_compiler::DType dtype) {
  switch (dtype) {
    case vok_compiler::DType::F32: return "float32";
    case vok_compiler::DType::I32: return "int32";
    case vok_compiler::DType::F16: return "float16";
    case vok_compiler::DType::BF16: return "bfloat16";
    case vok_compiler::DType::I8: return "int8";
    case vok_compiler::DType::U8: return "uint8";
    case vok_compiler::DType::I64: return "int64";
    case vok_compiler::DType::Bool: return "bool";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

vok_compiler::Precision to_precision(py::handle value, std::string_view name) {
  const std::string expected = "expected \"f32\", \"f16\" or \"bf16\"";
  // The type is checked before the cast because pybind11 also converts bytes to std::string, so
  // b"f32" would otherwise be accepted.
  if (!py::isinstance<py::str>(value)) throw py::type_error(text(name, expected + ", got " + type_name(value)));
  const std::string given = value.cast<std::string>();
  const std::optional<vok_compiler::Precision> precision = vok_compiler::precision_from_name(given);
  if (!precision) throw py::value_error(text(name, expected + ", got \"" + given + "\""));
  return *precision;
}

// A py::handle owns no reference, so the extra one taken here is what keeps the class alive.
void set_compile_error_type(py::handle type) { compile_error_type = type.inc_ref(); }

// Leaves the error pending and returns normally; the caller must then hand control back to Python
// without clearing it.
void raise_library_error(const vok_compiler::CompileError& error) {
  const char* kind = error.kind == vok_compiler::CompileError::Kind::Memory ? "memory" : "graph";
  // Messages carry names as the caller gave them: decoded() keeps a second error from
  // being raised while this one is.
  const py::object instance = compile_error_type(kind, decoded(error.message));
  PyErr_SetObject(compile_error_type.ptr(), instance.ptr());
}

std::uint64_t to_unsigned(py::handle value, std::string_view name, std::uint64_t max) {
  const std::string range = "expected an int from 0 to " + std::to_string(max);
  // bool is a subclass of int, so True would otherwise pass as 1. A float has no __index__, so 3.0
  // is refused instead of truncated.
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(text(name, range + ", got " + type_name(value)));
  }
  // Gives a true Python int for whatever has __index__, such as numpy.int64(5); an exception
  // raised by __index__ itself goes on unchanged.
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  // The failure value -1 is also 2^64 - 1 as unsigned, a valid argument, so only a pending Python
  // error tells the two apart.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    // Negative or beyond 64 bits: Python's own OverflowError gives no name or range.
    PyErr_Clear();
    raise_overflow(text(name, range + ", got " + py::repr(number).cast<std::string>()));
  }
  // Matters for narrower limits: with max 255, 256 converts without error above and is refused
  // here.
  if (result > max) raise_overflow(text(name, range + ", got " + std::to_string(result)));
  return result;
}

unsigned to_threads(py::handle value) {
  constexpr unsigned kMost = 256;
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error("threads: expected an int from 1 to " + std::to_string(kMost) + ", got " + type_name(value));
  }
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  const std::string range = "threads: expected 1 to " + std::to_string(kMost) + ", got " +
                            py::repr(number).cast<std::string>();
  // Compared as Python ints, so a value such as 10**30 needs no conversion that could fail. 257
  // raises OverflowError and 0 ValueError; what remains fits an unsigned.
  if (number > py::int_(kMost)) raise_overflow(range);
  if (number < py::int_(1)) throw py::value_error(range);
  return number.cast<unsigned>();
}

float to_float(py::handle value, std::string_view name) {
  // Accepts floats, ints and objects with __float__, such as numpy.float32. A str has none of
  // these, so "1.5" is refused, not parsed.
  if (PyBool_Check(value.ptr()) || !(PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()) ||
                                     py::hasattr(value, "__float__"))) {
    throw py::type_error(text(name, "expected a float, got " + type_name(value)));
  }
  const double number = PyFloat_AsDouble(value.ptr());
  const std::string out_of_range =
      text(name, py::repr(value).cast<std::string>() + " is out of range for a 32-bit float");
  // -1.0 is also an ordinary argument; it counts as a failure only with an error pending.
  if (number == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) throw py::error_already_set();
    // An int beyond the range of a double.
    PyErr_Clear();
    raise_overflow(out_of_range);
  }
  const auto result = static_cast<float>(number);
  // 1e39 is finite as a double but infinite as a float, so it is refused; an infinity or NaN given
  // by the caller passes through.
  if (std::isfinite(number) && !std::isfinite(result)) raise_overflow(out_of_range);
  return result;
}

vok_compiler::Shape to_shape(py::handle value, std::string_view name) {
  if (!py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
    throw py::type_error(text(name, "expected a list or tuple of ints, got " + type_name(value)));
  }
  const auto items = py::reinterpret_borrow<py::sequence>(value);
  vok_compiler::Shape shape;
  shape.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Each element carries its index in the message: a bad second element of "shape" is reported
    // as "shape[1]". An empty list gives an empty shape.
    shape.push_back(to_unsigned(items[i], std::string(name) + "[" + std::to_string(i) + "]"));
  }
  return shape;
}

py::array to_float_array(py::handle value, std::string_view name, int ndim) {
  if (!py::isinstance<py::array>(value)) {
    throw py::type_error(text(name, "expected a numpy.ndarray of float32, got " + type_name(value)));
  }
  auto array = py::reinterpret_borrow<py::array>(value);
  // Only tests the dtype and never converts, so a float64 array is refused instead of being copied
  // into a float32 one.
  if (!py::isinstance<py::array_t<float>>(value)) {
    throw py::type_error(text(name, "expected a numpy.ndarray of float32, got one of " +
                                        py::str(array.dtype()).cast<std::string>()));
  }
  if (ndim >= 0 && array.ndim() != ndim) {
    throw py::value_error(text(name, "expected " + std::to_string(ndim) +
                                         " dimensions, got " + std::to_string(array.ndim())));
  }
  // numpy's own flags, as Python reads them.
  const py::object flags = array.attr("flags");
  // float_span walks size() elements from data() one after another. A slice such as a[:, ::2] has
  // gaps between its elements, which that walk would read as values.
  if (!flags.attr("c_contiguous").cast<bool>() || !flags.attr("aligned").cast<bool>()) {
    throw py::value_error(text(name,
                               "expected a C-contiguous, aligned array (numpy.ascontiguousarray "
                               "makes one)"));
  }
  return array;
}

// The span owns nothing, so the array must outlive it.
std::span<const float> float_span(const py::array& array) {
  return {static_cast<const float*>(array.data()), static_cast<std::size_t>(array.size())};
}

std::vector<float> float_values(const py::array& array) {
  const std::span<const float> values = float_span(array);
  return {values.begin(), values.end()};
}

py::array to_numpy(std::vector<float>&& values, std::vector<py::ssize_t> shape) {
  // The unique_ptr owns the vector until the capsule exists, so a failure to make the capsule
  // still frees it. The array then holds the capsule as its base, and the vector lives as long as
  // the array. The product of shape must equal the number of values; it is not checked here.
  auto owned = std::make_unique<std::vector<float>>(std::move(values));
  const float* data = owned->data();
  const py::capsule owner(owned.get(), [](void* pointer) {
    delete static_cast<std::vector<float>*>(pointer);
  });
  owned.release();  // the capsule deletes it from now on
  return py::array_t<float>(std::move(shape), data, owner);
}

py::ssize_t to_dimension(std::uint64_t value, std::string_view name) {
  // Compared as unsigned, before the cast could turn a large value negative: with 64-bit sizes,
  // 2^63 is the first one refused.
  if (value > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    raise_overflow(text(name, std::to_string(value) + " does not fit a numpy dimension"));
  }
  return static_cast<py::ssize_t>(value);
}

py::str decoded(std::string_view text) {
  // The length is passed along, so the text needs no terminating zero and may contain zero bytes.
  auto result = py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "replace"));
  if (!result) throw py::error_already_set();  // out of memory: MemoryError
  return result;
}

py::object to_path(py::handle value, std::string_view name) {
  const py::module_ os = py::module_::import("os");
  if (!py::isinstance<py::str>(value) && !py::isinstance<py::bytes>(value) &&
      !py::isinstance(value, os.attr("PathLike"))) {
    throw py::type_error(text(name, "expected a str, bytes or os.PathLike, got " + type_name(value)));
  }
  return os.attr("fspath")(value);
}

std::string path_text(const py::object& path) {
  // The file system's bytes: a name that is not UTF-8 is replaced only when the message
  // becomes a str.
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

}  // namespace vok_python
