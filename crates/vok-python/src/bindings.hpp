// The parts of the module, each adding its classes and functions to it.
#pragma once

#include <pybind11/pybind11.h>

#include <vok_compiler/lib.hpp>
#include <vok_formats/formats.hpp>

namespace vok_python {

// TensorId, OpId, Tensor, Op and Graph with its builder and graph files.
void bind_graph(pybind11::module_& module);

// CompilerOptions, the schedule records, Schedule with its writers, and compile.
void bind_schedule(pybind11::module_& module);

// EncoderConfig, the encoder graphs, EncoderWeights, encoder_reference and the kernels.
void bind_encoder(pybind11::module_& module);

// fit and its FitResult.
void bind_fit(pybind11::module_& module);

// import_onnx, which returns the records ModelTensor and OnnxModel of `types` (the
// package's vok_compiler._types), and evaluate.
void bind_onnx(pybind11::module_& module, const pybind11::module_& types);

// What Python calls a Schedule: the compiled schedule with the graph and options it was
// compiled from, which the writers need. Never changed after compile() makes it, so the
// writers may read it without the GIL.
struct CompiledSchedule {
  vok_compiler::Graph graph;
  vok_compiler::CompilerOptions options;
  vok_compiler::Schedule schedule;

  [[nodiscard]] vok_formats::Compiled compiled() const { return {graph, schedule, options}; }
};

}  // namespace vok_python
