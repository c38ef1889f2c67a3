// The compiled core of the Python package vok_compiler (vok_compiler._core): the library's
// graphs, compiler, schedules, encoder and reference kernels, with numpy arrays for tensors
// and the memory plan. The package's __init__.py exports it with the exception and record
// classes of vok_compiler._types, which the bindings raise and return.
#include <pybind11/pybind11.h>

#include "arguments.hpp"
#include "bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_core, module) {
  module.doc() =
      "The compiled core of vok_compiler: import vok_compiler, which exports all of it.";
  module.attr("__version__") = VOK_VERSION;

  // The package's own classes; importing the submodule while the package initialises is
  // fine, as it imports nothing from the package itself.
  const py::module_ types = py::module_::import("vok_compiler._types");
  vok_python::set_compile_error_type(types.attr("CompileError"));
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
  vok_python::bind_onnx(module, types);
}
