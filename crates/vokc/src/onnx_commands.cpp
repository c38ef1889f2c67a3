#include "onnx_commands.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include <vok_formats/files.hpp>
#include <vok_formats/formats.hpp>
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

ToolResult<vok_onnx::ImportedModel> load_model(const OnnxArgs& args) {
  vok_onnx::ImportOptions options;
  for (const std::string& text : args.input_shapes) {
    // Checked while parsing already; a repeated name keeps its last shape.
    if (const auto parsed = parse_input_shape(text)) options.input_shapes[parsed->first] = parsed->second;
  }
  vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(args.file, options);
  if (!model) {
    const std::string& message = model.error().message;
    return failure(message.starts_with(args.file + ": ") ? message : args.file + ": " + message);
  }
  return std::move(*model);
}

// The input file: a JSON object mapping each model input name to a flat array of
// numbers, each a finite 32-bit float.
ToolResult<std::map<std::string, std::vector<float>>> read_inputs(const std::string& path) {
  const vok_formats::FormatResult<std::string> text = vok_formats::read_file(path);
  if (!text) return failure(text.error().message);
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& error) {
    std::string message = error.what();
    if (const auto bracket = message.find("] "); bracket != std::string::npos) message.erase(0, bracket + 2);
    return failure(path + ": " + message);
  }
  if (!root.is_object()) return failure(path + ": top level: expected an object mapping input names to arrays");
  std::map<std::string, std::vector<float>> inputs;
  for (const auto& [name, values] : root.items()) {
    std::ostringstream quoted;
    vok_formats::write_json_string(quoted, name);
    if (!values.is_array()) return failure(path + ": " + quoted.str() + ": expected an array of numbers");
    std::vector<float>& array = inputs[name];
    array.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      const nlohmann::json& value = values[i];
      const double number = value.is_number() ? value.get<double>() : NAN;
      if (!std::isfinite(number) || std::fabs(number) > 3.4028234663852886e38) {
        return failure(path + ": " + quoted.str() + "[" + std::to_string(i) +
                       "]: expected a number within the range of a 32-bit float");
      }
      array.push_back(static_cast<float>(number));
    }
  }
  return inputs;
}

}  // namespace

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
                              "Import the model from this ONNX file (README: ONNX models)")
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
                  "A JSON object mapping each model input name to a flat row-major array")
      ->type_name("FILE")
      ->required();
  run->add_option("-o,--output", args.output,
                  "Write to FILE (complete or not at all) instead of standard output")
      ->type_name("FILE");
  run->footer(statuses);
  return run;
}

ToolResult<void> run_model(const RunArgs& args) {
  ToolResult<vok_onnx::ImportedModel> model = load_model(args.model);
  if (!model) return std::unexpected(model.error());
  ToolResult<std::map<std::string, std::vector<float>>> inputs = read_inputs(args.input);
  if (!inputs) return std::unexpected(inputs.error());
  const vok_compiler::Result<vok_compiler::TensorValues> values = vok_onnx::model_values(*model, *inputs);
  if (!values) return failure(args.input + ": " + values.error().message);
  const vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
  if (!outputs) return failure(args.input + ": " + outputs.error().message);
  // JSON numbers cannot be NaN or infinite: such an output is an error, not a file.
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const std::vector<float>& output = (*outputs)[i];
    for (std::size_t k = 0; k < output.size(); ++k) {
      if (!std::isfinite(output[k])) {
        return failure(args.model.file + ": output " + model->outputs[i].name + "[" + std::to_string(k) +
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
