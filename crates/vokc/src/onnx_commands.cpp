#include "onnx_commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <vok_formats/files.hpp>
#include <vok_formats/formats.hpp>
#include <vok_formats/graph_file.hpp>
#include <vok_formats/numbers.hpp>

#include "vok_onnx/importer.hpp"
#include "output_file.hpp"

namespace vokc {

namespace {

using vok_formats::parse_unsigned;

// "x=1,8,32" -> ("x", [1, 8, 32]); nothing when the text is not of that form.
std::optional<std::pair<std::string, vok_compiler::Shape>> parse_input_shape(const std::string& text) {
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return std::nullopt;
  vok_compiler::Shape shape;
  std::stringstream dimensions(text.substr(equals + 1));
  std::string dimension;
  while (std::getline(dimensions, dimension, ',')) {
    const std::optional<std::uint64_t> value = parse_unsigned(dimension);
    if (!value || *value == 0) return std::nullopt;
    shape.push_back(*value);
  }
  if (shape.empty() || text.back() == ',') return std::nullopt;
  return std::pair{text.substr(0, equals), shape};
}

// The name of a file argument in messages.
std::string argument_name(const std::string& path) { return path == "-" ? "standard input" : path; }

ToolResult<vok_onnx::ImportedModel> load_model(const OnnxArgs& args) {
  vok_onnx::ImportOptions options;
  for (const std::string& text : args.input_shapes) {
    // Checked while parsing already; a repeated name keeps its last shape.
    if (const auto parsed = parse_input_shape(text)) options.input_shapes[parsed->first] = parsed->second;
  }
  // A big import takes seconds: its progress shows on standard error when that is a terminal.
  // The line is cleared when the import ends, however it ends.
  struct ProgressLine {
    bool shown = ::isatty(STDERR_FILENO) == 1;
    ~ProgressLine() {
      if (shown) std::cerr << "\r\033[K" << std::flush;
    }
  } line;
  if (line.shown) {
    options.progress = [](std::size_t done, std::size_t total) {
      std::cerr << "\rimport: " << done << " of " << total << " nodes" << std::flush;
    };
  }
  // A regular file is mapped by the importer. Anything else (standard input, a pipe, a
  // device) is read whole by the same rules and messages as --graph; a model with external
  // data then looks for its side files beside the named path (none for standard input).
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(args.file, error);
  if (args.file == "-" || error || !std::filesystem::is_regular_file(status)) {
    const ToolResult<std::string> bytes = read_file_argument(args.file);
    if (!bytes) return std::unexpected(bytes.error());
    if (args.file != "-") {
      const std::string folder = std::filesystem::path(args.file).parent_path().string();
      options.model_folder = folder.empty() ? "." : folder;
    }
    vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, options);
    if (!model) return failure(argument_name(args.file) + ": " + model.error().message);
    return std::move(*model);
  }
  vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(args.file, options);
  if (!model) {
    const std::string& message = model.error().message;
    return failure(message.starts_with(args.file + ": ") ? message : args.file + ": " + message);
  }
  return std::move(*model);
}

// At most kNameCharacters characters of a name for a message, then "..." when cut.
constexpr std::size_t kNameCharacters = 40;
std::string short_name(std::string_view name) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < name.size() && characters < kNameCharacters; ++characters) {
    end += std::max<std::size_t>(1, vok_compiler::utf8_sequence_length(name.substr(end)));
  }
  return std::string(name.substr(0, end)) + (end < name.size() ? "..." : "");
}

// The input file: a JSON object mapping each model input name to a flat array of 32-bit
// floats, read by the rules of the graph files and float arrays; a name the model does not
// have is refused here, cut short for the message.
ToolResult<std::map<std::string, std::vector<float>>> read_inputs(const std::string& path,
                                                                 const vok_onnx::ImportedModel& model) {
  const ToolResult<std::string> text = read_file_argument(path);
  if (!text) return std::unexpected(text.error());
  vok_formats::FormatResult<std::map<std::string, std::vector<float>>> inputs =
      vok_formats::parse_named_float_arrays(argument_name(path), *text);
  if (!inputs) return failure(std::move(inputs.error().message));
  for (const auto& [name, values] : *inputs) {
    const bool known = std::any_of(model.inputs.begin(), model.inputs.end(),
                                   [&](const vok_onnx::ModelTensor& input) { return input.name == name; });
    if (!known) return failure(argument_name(path) + ": unknown model input " + short_name(name));
  }
  return std::move(*inputs);
}

}  // namespace

ToolResult<std::string> read_standard_input() {
  std::ostringstream text;
  text << std::cin.rdbuf();
  if (std::cin.bad()) return failure("standard input: cannot read");
  return text.str();
}

ToolResult<std::string> read_file_argument(const std::string& path) {
  if (path == "-") return read_standard_input();
  vok_formats::FormatResult<std::string> text = vok_formats::read_file(path);
  if (!text) return failure(std::move(text.error().message));
  return std::move(*text);
}

CLI::Option* add_onnx_options(CLI::App& command, OnnxArgs& args) {
  // Taken as a list so that a second --onnx gets the tool's own message.
  CLI::Option* file = command
                          .add_option_function<std::vector<std::string>>(
                              "--onnx",
                              [&args](const std::vector<std::string>& files) {
                                if (files.size() != 1) {
                                  throw CLI::ValidationError("--onnx", "given more than once (one model at a time)");
                                }
                                args.file = files.front();
                              },
                              "Import the model from this ONNX file (README: ONNX models;\n\"-\": standard input)")
                          ->type_name("FILE")
                          ->expected(1)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command.add_option("--input-shape", args.input_shapes,
                     "With --onnx: the shape of a model input, fixing its dynamic dimensions;\n"
                     "repeat for several inputs")
      ->type_name("NAME=D0,D1,...")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (parse_input_shape(text)) return {};
            return "expected NAME=D0,D1,... with positive dimensions, got " + text;
          },
          "", "SHAPE"))
      ->needs(file);
  return file;
}

ToolResult<vok_compiler::Graph> load_onnx_graph(const OnnxArgs& args) {
  ToolResult<vok_onnx::ImportedModel> model = load_model(args);
  if (!model) return std::unexpected(model.error());
  return std::move(model->graph);
}

CLI::App* add_run_command(CLI::App& app, RunArgs& args, const char* statuses) {
  CLI::App* run = app.add_subcommand(
      "run",
      "Evaluate an ONNX model in single precision on input values and write its outputs\n"
      "as a JSON object mapping each output name to its flat row-major array");
  add_onnx_options(*run, args.model)->required();
  run->add_option("--input", args.input,
                  "A JSON object mapping each model input name to a flat row-major array\n"
                  "(\"-\": standard input)")
      ->type_name("FILE")
      ->required();
  run->add_option("-o,--output", args.output,
                  "Write to FILE (complete or not at all) instead of standard output")
      ->type_name("FILE");
  run->add_option("--threads", args.threads,
                  "Evaluate on N threads (default: one per core); the outputs are the same\n"
                  "bit for bit for every N")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            unsigned value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc{} && end == text.data() + text.size() && value >= 1 && value <= 256) return {};
            return "expected an integer from 1 to 256, got " + text;
          },
          "1 to 256", "THREADS"));
  run->footer(statuses);
  return run;
}

ToolResult<void> print_supported_operators() {
  const std::vector<vok_onnx::SupportedOperator> operators = vok_onnx::supported_operators();
  std::size_t width = std::string_view("operator").size();
  for (const vok_onnx::SupportedOperator& op : operators) width = std::max(width, op.name.size());
  const auto row = [&](std::string_view name, const std::string& opsets, std::string_view note) {
    std::string line(name);
    line.append(width + 2 - name.size(), ' ');
    line += opsets;
    if (!note.empty()) line.append(opsets.size() < 8 ? 8 - opsets.size() : 1, ' ').append(note);
    std::cout << line << '\n';
  };
  row("operator", "opsets", "note");
  for (const vok_onnx::SupportedOperator& op : operators) {
    const std::string opsets = op.first_opset == op.last_opset
                                   ? std::to_string(op.first_opset)
                                   : std::to_string(op.first_opset) + "-" + std::to_string(op.last_opset);
    row(op.name, opsets, op.note);
  }
  std::cout.flush();
  if (!std::cout) return failure("cannot write to standard output");
  return {};
}

ToolResult<void> run_model(const RunArgs& args) {
  if (args.model.file == "-" && args.input == "-") {
    return usage_error("run: --onnx and --input cannot both read standard input");
  }
  ToolResult<vok_onnx::ImportedModel> model = load_model(args.model);
  if (!model) return std::unexpected(model.error());
  ToolResult<std::map<std::string, std::vector<float>>> inputs = read_inputs(args.input, *model);
  if (!inputs) return std::unexpected(inputs.error());
  // The weights move into the values, and evaluate frees each after its last reader: a
  // model's weights are held once.
  vok_compiler::Result<vok_compiler::TensorValues> values = vok_onnx::model_values(std::move(*model), *inputs);
  if (!values) return failure(argument_name(args.input) + ": " + values.error().message);
  const unsigned threads = args.threads != 0 ? args.threads : std::max(1U, std::thread::hardware_concurrency());
  const vok_compiler::Result<std::vector<std::vector<float>>> outputs =
      vok_compiler::evaluate(model->graph, std::move(*values), {.threads = threads});
  if (!outputs) return failure(argument_name(args.input) + ": " + outputs.error().message);
  // JSON numbers cannot be NaN or infinite: such an output is an error, not a file.
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const std::vector<float>& output = (*outputs)[i];
    for (std::size_t k = 0; k < output.size(); ++k) {
      if (!std::isfinite(output[k])) {
        return failure(argument_name(args.model.file) + ": output " + model->outputs[i].name + "[" + std::to_string(k) +
                       "] is " + vok_formats::shortest(output[k]) + ", which JSON cannot hold");
      }
    }
  }
  return write_output(args.output, [&](std::ostream& out) {
    out << "{";
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      out << (i == 0 ? "\n  " : ",\n  ");
      vok_formats::write_json_string(out, model->outputs[i].name);
      out << ": [";
      const std::vector<float>& output = (*outputs)[i];
      for (std::size_t k = 0; k < output.size(); ++k) {
        out << (k == 0 ? "" : ", ") << vok_formats::shortest(output[k]);
      }
      out << "]";
    }
    out << "\n}\n";
  });
}

}  // namespace vokc
