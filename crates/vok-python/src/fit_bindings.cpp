// fit(): the smallest tile count at which a graph fits the data window, and FitResult.
#include <pybind11/stl.h>

#include <string>
#include <utility>

#include "arguments.hpp"
#include "bindings.hpp"

namespace vok_python {

namespace py = pybind11;

namespace {

// What Python calls a FitResult: the search's answer with the tensor names it reports.
struct FitAnswer {
  // Names the tensors of the busiest tile by id only. An id means nothing without the graph it
  // came from, so the names are looked up once, in fit(), and kept in the next field.
  vok_compiler::FitResult result;
  std::vector<std::pair<std::string, std::uint32_t>> largest;  // names and block sizes
};

// Reads nothing but the stored answer, so it works after the graph is gone. With a tile_count of
// 12, a peak of 5000 and busiest tile 7 it gives "<vok_compiler.FitResult: fits on 12 tiles,
// highest peak 5000 bytes on tile 7>".
std::string fit_repr(const FitAnswer& answer) {
  const vok_compiler::MemoryFigures& figures = answer.result.figures;
  std::string text = "<vok_compiler.FitResult: ";
  text += answer.result.tile_count ? "fits on " + std::to_string(*answer.result.tile_count) + " tiles"
                                   : std::string("nothing up to 65535 tiles fits");
  return text + ", highest peak " + std::to_string(figures.highest_peak) + " bytes on tile " +
         std::to_string(figures.busiest.tile) + ">";
}

}  // namespace

// The class is registered before the function, so that pybind11 knows FitResult when it writes the
// signature of fit().
void bind_fit(py::module_& module) {
  py::class_<FitAnswer>(module, "FitResult",
                        "The answer of fit(): tile_count (None when nothing up to 65535 tiles fits) "
                        "and the memory figures there (at 65535 tiles when nothing fits).")
      .def_property_readonly(
          "tile_count",
          [](const FitAnswer& answer) -> py::object {
            // The return type is written out as py::object because the two branches return
            // different C++ types.
            if (!answer.result.tile_count) return py::none();
            return py::int_(*answer.result.tile_count);
          },
          "The smallest tile count found to fit, or None.")
      .def_property_readonly("highest_peak", [](const FitAnswer& a) { return a.result.figures.highest_peak; },
                             "The highest peak_sram value, in bytes above data_base.")
      .def_property_readonly("median_peak", [](const FitAnswer& a) { return a.result.figures.median_peak; },
                             "The lower median peak over all tiles, a tile without blocks counting 0.")
      .def_property_readonly("balance_bound", [](const FitAnswer& a) { return a.result.figures.balance_bound; },
                             "The perfect-balance bound: no plan of these blocks peaks lower.")
      .def_property_readonly("busiest_tile", [](const FitAnswer& a) { return a.result.figures.busiest.tile; },
                             "The tile with the highest peak.")
      .def_property_readonly("busiest_phase", [](const FitAnswer& a) { return a.result.figures.busiest.phase; },
                             "The first phase at which that tile's highest block is live.")
      .def_property_readonly("busiest_bytes", [](const FitAnswer& a) { return a.result.figures.busiest.bytes; },
                             "What that tile's window must hold then, in bytes.")
      .def_property_readonly("largest", [](const FitAnswer& a) { return a.largest; },
                             "Up to 3 (tensor name, block size) pairs live on that tile then, largest first.")
      .def_property_readonly("lower_bound", [](const FitAnswer& a) { return a.result.lower_bound; },
                             "No tile count below this can fit.")
      .def_property_readonly("tried", [](const FitAnswer& a) { return a.result.tried; },
                             "Every (tile count, fits) the search compiled, in order.")
      .def("__repr__", fit_repr);

  module.def(
      "fit",
      [](const vok_compiler::Graph& graph, const vok_compiler::CompilerOptions* options) {
        // Copied while the GIL is still held. Once it is released, another Python thread may
        // append to the caller's Graph, and the search must not read a graph that changes under
        // it.
        const vok_compiler::Graph copy = graph;
        // pybind11 hands None over as a null pointer. The options are copied for the same reason
        // as the graph.
        const vok_compiler::CompilerOptions chosen = options != nullptr ? *options : vok_compiler::CompilerOptions{};
        // Declared outside the block, so that the result outlives the release guard.
        vok_compiler::Result<vok_compiler::FitResult> found;
        {
          // No Python object may be touched while this guard lives. Its destructor takes the GIL
          // back, also when the search throws.
          const py::gil_scoped_release release;
          found = vok_compiler::fit(copy, chosen);
        }
        // Unpacked only now, because raising a Python exception needs the GIL.
        FitAnswer answer{value_or_throw(std::move(found)), {}};
        // The ids are positions in the graph that was searched, so they index the copy and not the
        // caller's graph, which may have changed meanwhile. The order of the blocks is kept.
        for (const vok_compiler::LiveBlock& block : answer.result.figures.busiest.largest) {
          answer.largest.emplace_back(copy.tensors[block.tensor.value].name, block.size);
        }
        return answer;
      },
      py::arg("graph"), py::arg("options") = py::none(),
      "Finds the smallest tile count at which graph compiles within the data window of options "
      "(CompilerOptions() when None; its tile_count is ignored) and returns a FitResult. The count "
      "doubles from the lower bound until one fits, then bisection finds a count T that fits while "
      "T - 1 does not; fitting is not monotone, so an untried count below T may fit too. Raises "
      "CompileError for a graph or option error. Runs without the GIL.");
}

}  // namespace vok_python
