// The ONNX face of the tool: --onnx FILE (with --input-shape) wherever a graph is read,
// and `vokc run`, which evaluates an imported model on a JSON file of input values.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>

#include "tool.hpp"

namespace vokc {

// Standard input as text, for a file argument "-".
[[nodiscard]] ToolResult<std::string> read_standard_input();

// The whole content of the file argument `path`: standard input for "-", else the file,
// read as graph files are (a failure names the file and the reason).
[[nodiscard]] ToolResult<std::string> read_file_argument(const std::string& path);

struct OnnxArgs {
  std::string file;                       // empty when no model is given; "-": standard input
  std::vector<std::string> input_shapes;  // "NAME=D0,D1,..."
};

// Adds --onnx FILE and --input-shape NAME=D0,D1,... to `command`; returns the --onnx option.
CLI::Option* add_onnx_options(CLI::App& command, OnnxArgs& args);

// The graph of the model `args` names; failures name the file.
[[nodiscard]] ToolResult<vok_compiler::Graph> load_onnx_graph(const OnnxArgs& args);

struct RunArgs {
  OnnxArgs model;
  std::vector<std::string> inputs;  // each a JSON file, an .npz, or [NAME=]FILE.npy
  std::string output;
  std::string threads;  // empty: one per core
  std::string precision = "f32";
  // For `simulate`: compile for these options and run the schedule on the tile
  // simulator instead of evaluating.
  std::optional<vok_compiler::CompilerOptions> simulate;
};

// Adds the `run` subcommand.
CLI::App* add_run_command(CLI::App& app, RunArgs& args, const char* statuses);

// Adds the `simulate` subcommand: --onnx, --input and -o as for `run`; the caller adds
// the target options.
CLI::App* add_simulate_command(CLI::App& app, RunArgs& args, const char* statuses);

// Imports the model, evaluates it (or compiles and simulates it, for `simulate`) on the input files' values and writes every output by
// name with its shape: as JSON, or as numpy arrays for an -o name ending .npz or .npy.
[[nodiscard]] ToolResult<void> run_model(const RunArgs& args);

// Prints the ONNX operators the importer maps (its lowering table): each with the opsets
// it follows and a short note, one per line.
[[nodiscard]] ToolResult<void> print_supported_operators();

}  // namespace vokc
