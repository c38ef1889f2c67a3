// What the bindings share: Python arguments taken as given and checked here, so that every
// refusal names the argument and says what was expected; library errors raised as
// vok_compiler.CompileError; float arrays in and out of numpy without copies.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <expected>
#include <limits>
#include <sstream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <vok_compiler/lib.hpp>
#include <vok_formats/format_error.hpp>

namespace vok_python {

namespace py = pybind11;

// Arguments the function checks itself. pybind11 would refuse a negative or too-large
// integer with a generic message, and accepts a bool for an integer and a float; these
// take any object, and the binding converts it with the checks below. They differ only
// in the type their signatures show.
struct IntArg {
  py::object value;
};
struct FloatArg {
  py::object value;
};
struct ShapeArg {
  py::object value;
};
struct ArrayArg {
  py::object value;
};
struct TileArg {
  py::object value;
};

// The numpy name of an element type: "float32", "int32", "float16", "bfloat16", "int8",
// "uint8", "int64" or "bool".
const char* numpy_dtype_name(vok_compiler::DType dtype);

// A precision from its name, "f32", "f16" or "bf16"; TypeError for anything but a str,
// ValueError for another name, each naming `name`.
vok_compiler::Precision to_precision(py::handle value, std::string_view name = "precision");

// A library error on its way to Python, where it becomes vok_compiler.CompileError.
struct LibraryError {
  vok_compiler::CompileError error;
};

// Keeps the exception class that module initialisation defines, for raise_library_error.
void set_compile_error_type(py::handle type);
// Sets the Python error to a CompileError with the error's kind ("graph" or "memory") and
// message. Needs the GIL.
void raise_library_error(const vok_compiler::CompileError& error);

// The value of a library result, or a LibraryError carrying its error.
template <class T>
T value_or_throw(vok_compiler::Result<T>&& result) {
  if (!result) throw LibraryError{std::move(result.error())};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A formats error is about a graph: it surfaces as a CompileError of kind "graph".
template <class T>
T value_or_throw(vok_formats::FormatResult<T>&& result) {
  if (!result) throw LibraryError{vok_compiler::CompileError::graph(std::move(result.error().message))};
  return std::move(*result);
}

// An integer from 0 to `max`: TypeError for anything but an int (a bool included; numpy
// integers are ints), OverflowError outside the range. `name` starts each message.
[[nodiscard]] std::uint64_t to_unsigned(py::handle value, std::string_view name,
                                        std::uint64_t max = UINT64_MAX);

template <class T>
[[nodiscard]] T to_unsigned_as(py::handle value, std::string_view name) {
  return static_cast<T>(to_unsigned(value, name, std::numeric_limits<T>::max()));
}

// A thread count for evaluate and run, from 1 to 256: TypeError for anything but an int
// (a bool included), OverflowError above 256, ValueError below 1; "threads" starts each
// message.
[[nodiscard]] unsigned to_threads(py::handle value);

// A read-write property of an unsigned integer field whose setter checks the range.
template <class Record, class Field>
void checked_field(py::class_<Record>& record, const char* name, Field Record::*field, const char* doc) {
  record.def_property(
      name, [field](const Record& value) { return value.*field; },
      [field, name](Record& value, const IntArg& number) {
        value.*field = to_unsigned_as<Field>(number.value, name);
      },
      doc);
}

// A real number rounded to the nearest 32-bit float: TypeError for anything but an int
// or a float (a bool included), OverflowError for a finite value beyond the float range.
[[nodiscard]] float to_float(py::handle value, std::string_view name);

// A list or tuple of integers from 0 to 2^64 - 1.
[[nodiscard]] vok_compiler::Shape to_shape(py::handle value, std::string_view name);

// A numpy float32 array, C-contiguous and aligned, of `ndim` dimensions (any when -1):
// TypeError for anything else than an ndarray of native float32, ValueError for its
// layout or dimension count.
[[nodiscard]] py::array to_float_array(py::handle value, std::string_view name, int ndim);

// The elements of a checked float array, read in place: only while holding the GIL, since
// any Python thread may write them.
[[nodiscard]] std::span<const float> float_span(const py::array& array);

// A copy of the elements of a checked float array, which code running without the GIL
// may read while Python threads change the array.
[[nodiscard]] std::vector<float> float_values(const py::array& array);

// A new float32 array of `shape` holding `values`, which it takes without copying.
[[nodiscard]] py::array to_numpy(std::vector<float>&& values, std::vector<py::ssize_t> shape);

// A dimension as numpy holds it; OverflowError when it does not fit.
[[nodiscard]] py::ssize_t to_dimension(std::uint64_t value, std::string_view name);

// Library text (a name, a message, a writer's output) as a Python str: bytes that are not
// UTF-8 (names from ONNX files are bytes) become U+FFFD instead of an error.
[[nodiscard]] py::str decoded(std::string_view text);

// A path argument: a str, bytes or os.PathLike, as os.fspath gives it (str or bytes).
// TypeError for anything else, an int or a bool included, which io.open would take for
// a file descriptor to use and close.
[[nodiscard]] py::object to_path(py::handle value, std::string_view name);

// A path that to_path took, as text for messages.
[[nodiscard]] std::string path_text(const py::object& path);

// Runs `use` on the file at `path` (checked by to_path), opened by Python's io.open in
// `mode`, and closes it: a file that cannot be opened raises OSError.
template <class Use>
auto with_file(const py::object& path, const char* mode, Use use) {
  const py::object file = py::module_::import("io").attr("open")(to_path(path, "path"), mode);
  try {
    auto result = use(file);
    file.attr("close")();
    return result;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

// `out << value` as a string: the debug rendering of a library record.
template <class T>
[[nodiscard]] std::string rendering(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace vok_python

namespace pybind11::detail {

// Each taken argument loads any object unchanged.
#define VOK_TAKEN_ARGUMENT(type, shown)                                           \
  template <>                                                                     \
  struct type_caster<vok_python::type> {                                          \
    PYBIND11_TYPE_CASTER(vok_python::type, const_name(shown));                    \
    bool load(handle source, bool) {                                              \
      value.value = reinterpret_borrow<object>(source);                           \
      return true;                                                                \
    }                                                                             \
    static handle cast(const vok_python::type& taken, return_value_policy, handle) { \
      return taken.value.inc_ref();                                               \
    }                                                                             \
  }

VOK_TAKEN_ARGUMENT(IntArg, "int");
VOK_TAKEN_ARGUMENT(FloatArg, "float");
VOK_TAKEN_ARGUMENT(ShapeArg, "Sequence[int]");
VOK_TAKEN_ARGUMENT(ArrayArg, "numpy.ndarray[numpy.float32]");
VOK_TAKEN_ARGUMENT(TileArg, "int | str | None");

#undef VOK_TAKEN_ARGUMENT

}  // namespace pybind11::detail
