// The Python module vok_compiler: the library's graphs, compiler, schedules, encoder and
// reference kernels, with numpy arrays for tensors and the memory plan.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "bindings.hpp"

namespace py = pybind11;

namespace {

// The one exception class of the module. Defined in Python so that it is an ordinary
// exception: str() is the message, and it pickles through its arguments.
constexpr const char* kCompileError = R"py(
class CompileError(Exception):
    """A library error: kind is "graph" (anything about a graph, the options or an
    exchange) or "memory" (tile memory that cannot be planned); message is the library's
    lower-case message, which str() gives."""

    def __init__(self, kind, message):
        super().__init__(kind, message)
        self.kind = kind
        self.message = message

    def __str__(self):
        return self.message

    def __repr__(self):
        return f"CompileError({self.kind!r}, {self.message!r})"
)py";

}  // namespace

PYBIND11_MODULE(vok_compiler, module) {
  module.doc() =
      "Ahead-of-time compilation of tensor dataflow graphs for a many-tile processor, with a "
      "bit-reproducible single-precision reference of a transformer encoder block.\n\n"
      "Build a Graph, compile() it with CompilerOptions into a Schedule, read its peaks, "
      "allocations (as a numpy structured array) and pictures. Library errors raise "
      "CompileError; wrong arguments raise TypeError, ValueError or OverflowError.";
  module.attr("__version__") = VOK_VERSION;

  py::dict scope;
  scope["__name__"] = "vok_compiler";
  py::exec(kCompileError, scope);
  module.attr("CompileError") = scope["CompileError"];
  vok_python::set_compile_error_type(scope["CompileError"]);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const vok_python::LibraryError& library) {
      vok_python::raise_library_error(library.error);
    }
  });

  vok_python::bind_graph(module);
  vok_python::bind_schedule(module);
  vok_python::bind_fit(module);
  vok_python::bind_encoder(module);
  vok_python::bind_onnx(module);
}
