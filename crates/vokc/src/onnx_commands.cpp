/*
 * Defines the command-line options that name an ONNX model and its input values, imports the
 * model, evaluates it or runs its compiled schedule on a simulator, and writes the outputs as
 * JSON, .npy or .npz. The add functions fill the argument structs while parsing; run_model later
 * takes them through load_model, read_inputs and input_values, then execution, then one of three
 * writers. Each stage returns a ToolResult and the first failure ends the run, so an output is
 * written only after the whole computation has succeeded. A "-" argument means standard input, a
 * single stream that the model and the values cannot share.
 */
#include "onnx_commands.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <vok_formats/files.hpp>
#include <vok_formats/formats.hpp>
#include <vok_formats/graph_file.hpp>
#include <vok_formats/npy.hpp>
#include <vok_formats/numbers.hpp>

#include "vok_onnx/importer.hpp"
#include "vok_onnx/model.hpp"
#include "number_option.hpp"
#include "output_file.hpp"
#include "progress.hpp"

namespace vokc {

namespace {

using vok_formats::parse_unsigned;

// "x=1,8,32" -> ("x", [1, 8, 32]); nothing when the text is not of that form.
std::optional<std::pair<std::string, vok_compiler::Shape>> parse_input_shape(const std::string& text) {
  // The last '=' splits the text, so a model input name may itself contain one: "a=b=1,2" gives
  // the name "a=b" and the shape [1, 2]. An empty name or an empty dimension list is refused here.
  const std::size_t equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) return std::nullopt;
  vok_compiler::Shape shape;
  std::stringstream dimensions(text.substr(equals + 1));
  std::string dimension;
  while (std::getline(dimensions, dimension, ',')) {
    const std::optional<std::uint64_t> value = parse_unsigned(dimension);
    // Zero is refused along with text that is not a number, so a shape returned from here has only
    // positive dimensions.
    if (!value || *value == 0) return std::nullopt;
    shape.push_back(*value);
  }
  // getline yields no last empty field, so "x=1,8," would pass as [1, 8]; the trailing comma has
  // to be tested on the text itself.
  if (shape.empty() || text.back() == ',') return std::nullopt;
  return std::pair{text.substr(0, equals), shape};
}

// The name of a file argument in messages.
std::string argument_name(const std::string& path) { return path == "-" ? "standard input" : path; }

// Both import routes, mapped file and bytes in memory, share one set of options and end in a
// message that names the model argument. Shapes and the progress callback must be in the options
// before either import call, since the import runs inside that call.
ToolResult<vok_onnx::ImportedModel> load_model(const OnnxArgs& args) {
  vok_onnx::ImportOptions options;
  for (const std::string& text : args.input_shapes) {
    // Checked while parsing already; a repeated name keeps its last shape.
    if (const auto parsed = parse_input_shape(text)) options.input_shapes[parsed->first] = parsed->second;
  }
  // A big import takes seconds: its progress shows on standard error when that is a terminal.
  // The line is cleared when the import ends, however it ends.
  ProgressLine line;
  // The callback is installed only when the line is visible, so a redirected run builds no
  // progress text. It refers to the local line, so it must not be called after this function
  // returns.
  if (line.shown()) {
    options.progress = [&line](std::size_t done, std::size_t total) {
      line.show("import: " + std::to_string(done) + " of " + std::to_string(total) + " nodes");
    };
  }
  // A regular file is mapped by the importer. Anything else (standard input, a pipe, a
  // device) is read whole by the same rules and messages as --graph; a model with external
  // data then looks for its side files beside the named path (none for standard input).
  std::error_code error;
  // The error_code overload does not throw. A path whose status cannot be read goes on to
  // read_file_argument, which then reports the failure in its usual words.
  const std::filesystem::file_status status = std::filesystem::status(args.file, error);
  if (args.file == "-" || error || !std::filesystem::is_regular_file(status)) {
    const ToolResult<std::string> bytes = read_file_argument(args.file);
    if (!bytes) return std::unexpected(bytes.error());
    if (args.file != "-") {
      // A bare file name has an empty parent path, which becomes "."; "models/a.onnx" gives
      // "models".
      const std::string folder = std::filesystem::path(args.file).parent_path().string();
      options.model_folder = folder.empty() ? "." : folder;
    }
    vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model(
        {reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, options);
    // The importer received only bytes here, so the argument's name is put before its message.
    if (!model) return failure(argument_name(args.file) + ": " + model.error().message);
    return std::move(*model);
  }
  vok_compiler::Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(args.file, options);
  if (!model) {
    const std::string& message = model.error().message;
    // A message that already begins with the path is passed on as it is, so the path is not
    // printed twice.
    return failure(message.starts_with(args.file + ": ") ? message : args.file + ": " + message);
  }
  return std::move(*model);
}

// At most kNameCharacters characters of a name for a message, then "..." when cut.
constexpr std::size_t kNameCharacters = 40;
// Counts UTF-8 sequences rather than bytes, so a cut does not split a well-formed character. A
// name of 45 ASCII letters gives the first 40 and "...", while one of exactly 40 is returned
// whole.
std::string short_name(std::string_view name) {
  std::size_t end = 0;
  for (std::size_t characters = 0; end < name.size() && characters < kNameCharacters; ++characters) {
    // Advancing by at least one byte keeps the loop moving if the sequence length comes back as 0.
    // A truncated last sequence may push end past the size, which substr and the comparison below
    // both tolerate.
    end += std::max<std::size_t>(1, vok_compiler::utf8_sequence_length(name.substr(end)));
  }
  return std::string(name.substr(0, end)) + (end < name.size() ? "..." : "");
}

// One model input's values and the argument they came from, for messages.
struct InputArray {
  // Kept with each array because input_values checks the arrays after all files have been read and
  // must still say which one is at fault.
  std::string source;
  vok_formats::NumberArray array;
};

// The path must be longer than the extension, so a file named just ".npy" does not count as having
// it. The comparison is case-sensitive.
bool has_extension(const std::string& path, std::string_view extension) {
  return path.size() > extension.size() && path.ends_with(extension);
}

// The file an --input argument reads: FILE of NAME=FILE.npy, else the argument itself.
std::string input_path(const std::string& argument) {
  // The first '=' splits here, unlike in parse_input_shape, so "x=a=b.npy" reads the file
  // "a=b.npy" for input "x". Without the .npy ending an '=' is part of the file name: "x=a.npz" is
  // read as a file of that whole name.
  const std::size_t equals = argument.find('=');
  if (!has_extension(argument, ".npy") || equals == std::string::npos || equals == 0) return argument;
  return argument.substr(equals + 1);
}

// The arrays of every --input, by model input name. An argument is a JSON object mapping
// input names to arrays ("-": standard input), an .npz archive of arrays by input name,
// NAME=FILE.npy for one input, or FILE.npy when the model has one input. A name the model
// does not have, or one given twice, is refused here, cut short for the message.
ToolResult<std::map<std::string, InputArray>> read_inputs(const std::vector<std::string>& arguments,
                                                          const vok_onnx::ImportedModel& model) {
  // Collects across all arguments, which is what lets a name given in two different files be
  // noticed.
  std::map<std::string, InputArray> inputs;
  for (const std::string& argument : arguments) {
    const std::string path = input_path(argument);
    std::string npy_name;
    if (path != argument) {
      // A path that differs from the argument means input_path removed a "NAME=" prefix. For
      // "x=a.npy" the sizes are 7 and 5, so 7 - 5 - 1 = 1 character is the name.
      npy_name = argument.substr(0, argument.size() - path.size() - 1);
    } else if (has_extension(argument, ".npy")) {
      // A bare .npy file carries no input name, so it is accepted only when there is a single
      // input it could belong to.
      if (model.inputs.size() == 1) {
        npy_name = model.inputs.front().name;
      } else {
        return usage_error("run: --input " + argument + ": name the input as NAME=FILE.npy (the model has " +
                           std::to_string(model.inputs.size()) + " inputs)");
      }
    }
    const std::string source = argument_name(path);
    const ToolResult<std::string> bytes = read_file_argument(path);
    if (!bytes) return std::unexpected(bytes.error());
    vok_formats::FormatResult<std::map<std::string, vok_formats::NumberArray>> arrays;
    // The path decides the parser: .npz first, then named JSON arrays when no .npy name was set,
    // else a single .npy array. Standard input has no extension and so is read as JSON.
    if (has_extension(path, ".npz")) {
      arrays = vok_formats::parse_npz(source, *bytes);
    } else if (npy_name.empty()) {
      arrays = vok_formats::parse_named_arrays(source, *bytes);
    } else if (vok_formats::FormatResult<vok_formats::NumberArray> array = vok_formats::parse_npy(source, *bytes)) {
      // emplace() puts an empty map in the result and returns it, so the single array takes the
      // same checks below as the arrays of an archive.
      arrays.emplace()[npy_name] = std::move(*array);
    } else {
      arrays = std::unexpected(array.error());
    }
    if (!arrays) return failure(std::move(arrays.error().message));
    for (auto& [name, array] : *arrays) {
      const bool known = std::any_of(model.inputs.begin(), model.inputs.end(),
                                     [&](const vok_onnx::ModelTensor& input) { return input.name == name; });
      // Refusing unknown names here is what allows input_values to use its lookup without testing
      // for a miss.
      if (!known) return failure(source + ": unknown model input " + short_name(name));
      if (inputs.contains(name)) return failure(source + ": model input " + short_name(name) + " is given twice");
      inputs.emplace(name, InputArray{source, std::move(array)});
    }
  }
  return inputs;
}

// Gives "[1, 8]", and "[]" for an empty shape. The text goes into error messages and also straight
// into the JSON output, so it must stay a valid JSON array.
std::string shape_text(const vok_compiler::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + "]";
}

// The values evaluate takes for the model's inputs. An array given with a shape must
// have the input's. A whole number given for an integer (i32) input is checked exactly,
// before it becomes a float: past [-2^24, 2^24], where floats stop holding every
// integer, it is refused as evaluate refuses such a float (and as the Python module
// does), never rounded to a neighbouring id.
ToolResult<std::map<std::string, std::vector<float>>> input_values(std::map<std::string, InputArray> inputs,
                                                                   const vok_onnx::ImportedModel& model) {
  // 2^24 is 16777216. The next integer, 16777217, has no float of its own and would round to
  // 16777216, silently selecting another id.
  constexpr std::int64_t kLimit = std::int64_t{1} << 24;
  std::map<std::string, std::vector<float>> values;
  for (auto& [name, input] : inputs) {
    // The result is dereferenced unchecked: every name must belong to a model input, which
    // read_inputs has ensured.
    const auto model_input = std::find_if(model.inputs.begin(), model.inputs.end(),
                                          [&](const vok_onnx::ModelTensor& candidate) { return candidate.name == name; });
    const vok_compiler::Tensor& tensor = model.graph.tensors.at(model_input->tensor.value);
    const vok_formats::NumberArray& array = input.array;
    // An array that came without a shape skips this test, and its length is not compared with the
    // model's here.
    if (array.shape && *array.shape != model_input->shape) {
      return failure(input.source + ": input " + short_name(name) + " has shape " + shape_text(*array.shape) +
                     ", the model's is " + shape_text(model_input->shape));
    }
    // The range applies only to i32 inputs; whole numbers given for a tensor of another type are
    // not limited here.
    if (tensor.dtype == vok_compiler::DType::I32) {
      for (std::size_t i = 0; i < array.integers.size(); ++i) {
        if (array.integers[i] < -kLimit || array.integers[i] > kLimit) {
          return failure(input.source + ": tensor " + tensor.name + " value " + std::to_string(array.integers[i]) +
                         " at " + std::to_string(i) + " is not an integer");
        }
      }
    }
    // Only the floats go on. The source names end here, which is why run_model builds its own list
    // of arguments for later failures.
    values.emplace(name, std::move(input.array.values));
  }
  return values;
}

// The format -o writes, by its extension: .npz, .npy, else JSON.
enum class OutputKind { Json, Npy, Npz };

// An empty path, meaning standard output, matches neither extension and therefore gets JSON.
OutputKind output_kind(const std::string& path) {
  if (has_extension(path, ".npz")) return OutputKind::Npz;
  if (has_extension(path, ".npy")) return OutputKind::Npy;
  return OutputKind::Json;
}

// The outputs as a JSON object mapping each name to {"shape": [...], "values": [...]}.
void write_json_outputs(std::ostream& out, const std::vector<vok_formats::FloatArray>& arrays,
                        const std::vector<vok_onnx::ModelTensor>& names) {
  // Entry i of names labels entry i of arrays, so names must be at least as long. With no arrays
  // the result is still a valid object, "{" and "}" on separate lines. Values must be finite,
  // which run_model checks before calling this.
  out << "{";
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    out << (i == 0 ? "\n  " : ",\n  ");
    vok_formats::write_json_string(out, names[i].name);
    out << ": {\"shape\": " << shape_text(arrays[i].shape) << ", \"values\": [";
    const std::span<const float> output = arrays[i].values;
    for (std::size_t k = 0; k < output.size(); ++k) {
      out << (k == 0 ? "" : ", ") << vok_formats::shortest(output[k]);
    }
    out << "]}";
  }
  out << "\n}\n";
}

}  // namespace

// Reads until end of input. Empty input sets the fail bit on the string stream, not on std::cin,
// so it returns an empty string rather than a failure, leaving the parser to judge it.
ToolResult<std::string> read_standard_input() {
  std::ostringstream text;
  text << std::cin.rdbuf();
  if (std::cin.bad()) return failure("standard input: cannot read");
  return text.str();
}

// Gives model and input files the same meaning of "-" and the same read errors; load_model and
// read_inputs both go through it.
ToolResult<std::string> read_file_argument(const std::string& path) {
  if (path == "-") return read_standard_input();
  vok_formats::FormatResult<std::string> text = vok_formats::read_file(path);
  if (!text) return failure(std::move(text.error().message));
  return std::move(*text);
}

// Parsing writes into args through captured references, so args must outlive the parse. The --onnx
// option is returned so that the caller can decide whether it is required, as run and simulate do.
CLI::Option* add_onnx_options(CLI::App& command, OnnxArgs& args) {
  // Taken as a list so that a second --onnx gets the tool's own message.
  CLI::Option* file = command
                          .add_option_function<std::vector<std::string>>(
                              "--onnx",
                              [&args](const std::vector<std::string>& files) {
                                // TakeAll hands over the values of every occurrence together, so
                                // two --onnx options arrive as a list of two and are refused here
                                // instead of the last one winning.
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
            // Only validates; the text is stored unchanged and load_model parses it again to get
            // the name and shape.
            if (parse_input_shape(text)) return {};
            return "expected NAME=D0,D1,... with positive dimensions, got " + text;
          },
          "", "SHAPE"))
      ->needs(file);
  return file;
}

// Moves the graph out of the imported model and drops the rest, for callers that do not need the
// weights or the input and output lists.
ToolResult<vok_compiler::Graph> load_onnx_graph(const OnnxArgs& args) {
  ToolResult<vok_onnx::ImportedModel> model = load_model(args);
  if (!model) return std::unexpected(model.error());
  return std::move(model->graph);
}

// Registers the options only. The chosen values land in args, and run_model acts on them after
// parsing. The statuses text becomes the footer of the command's help.
CLI::App* add_run_command(CLI::App& app, RunArgs& args, const char* statuses) {
  CLI::App* run = app.add_subcommand(
      "run",
      "Evaluate an ONNX model in single precision on input values and write its outputs\n"
      "as a JSON object mapping each output name to its shape and flat row-major values");
  add_onnx_options(*run, args.model)->required();
  // With extra arguments disallowed, each --input takes one value; further files need the option
  // repeated, and a following word is not swallowed as another input.
  run->add_option("--input", args.inputs,
                  "The input values: a JSON object mapping model input names to flat row-major\n"
                  "arrays or to {\"shape\": [...], \"values\": [...]} (\"-\": standard input);\n"
                  "FILE.npz: numpy arrays by input name; NAME=FILE.npy: one input's array\n"
                  "(FILE.npy alone for a model's only input). Repeat to combine files")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->required();
  run->add_option("-o,--output", args.output,
                  "Write to FILE (complete or not at all) instead of standard output: FILE.npz\n"
                  "holds every output as a float32 array by name, FILE.npy a model's only\n"
                  "output; any other name is JSON")
      ->type_name("FILE");
  // Stored as text, so that an empty string can mean the option was not given. The check admits 1
  // to 256, so 0 and 257 are usage errors and the later narrowing to unsigned loses nothing.
  run->add_option("--threads", args.threads,
                  "Evaluate on N threads (default: one per core); the outputs are the same\n"
                  "bit for bit for every N")
      ->type_name("N")
      ->check(unsigned_number(1, 256));
  // IsMember limits the text to the three names before run_model turns it into a precision.
  run->add_option("--precision", args.precision,
                  "f32: as the model types its tensors; f16 or bf16: every f32 input, weight\n"
                  "and result rounded to that 16-bit type (nearest even) as it is stored,\n"
                  "each operation computing in f32")
      ->check(CLI::IsMember({"f32", "f16", "bf16"}))
      ->capture_default_str()
      ->type_name("f32|f16|bf16");
  run->footer(statuses);
  return run;
}

// Fills the same RunArgs as run but offers neither threads nor precision, which the simulator
// branch of run_model does not use. It does not set args.simulate, the field that selects that
// branch.
CLI::App* add_simulate_command(CLI::App& app, RunArgs& args, const char* statuses) {
  CLI::App* simulate = app.add_subcommand(
      "simulate",
      "Compile an ONNX model with exact exchanges and run the schedule on a simulator of the\n"
      "tiles' memories; writes the outputs as `run` does, equal to its bit for bit");
  add_onnx_options(*simulate, args.model)->required();
  simulate->add_option("--input", args.inputs, "The input values, as for run")
      ->type_name("FILE")
      ->allow_extra_args(false)
      ->required();
  simulate->add_option("-o,--output", args.output, "Write to FILE instead of standard output, as for run")
      ->type_name("FILE");
  simulate->footer(statuses);
  return simulate;
}

ToolResult<void> print_supported_operators() {
  const std::vector<vok_onnx::SupportedOperator> operators = vok_onnx::supported_operators();
  // Starting from the header's own 8 characters keeps the column wide enough when all operator
  // names are shorter.
  std::size_t width = std::string_view("operator").size();
  for (const vok_onnx::SupportedOperator& op : operators) width = std::max(width, op.name.size());
  const auto row = [&](std::string_view name, const std::string& opsets, std::string_view note) {
    std::string line(name);
    // Every name is at most width long, so the subtraction cannot wrap, and two spaces remain
    // after the longest one.
    line.append(width + 2 - name.size(), ' ');
    line += opsets;
    // Opsets shorter than 8 characters are padded to 8, so "7-21" gets four spaces before the
    // note; longer text gets one space to stay separate. A row without a note ends without
    // trailing spaces.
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
  // Buffered output may fail only when it is flushed, so the stream is tested after the flush.
  std::cout.flush();
  if (!std::cout) return failure("cannot write to standard output");
  return {};
}

ToolResult<void> run_model(const RunArgs& args) {
  const std::string command = args.simulate ? "simulate" : "run";
  const bool input_from_standard_input = std::find(args.inputs.begin(), args.inputs.end(), "-") != args.inputs.end();
  // The first reader would consume the stream and leave nothing for the second.
  if (args.model.file == "-" && input_from_standard_input) {
    return usage_error(command + ": --onnx and --input cannot both read standard input");
  }
  ToolResult<vok_onnx::ImportedModel> model = load_model(args.model);
  if (!model) return std::unexpected(model.error());
  const OutputKind kind = output_kind(args.output);
  if (kind == OutputKind::Npy && model->outputs.size() != 1) {
    return usage_error(command + ": -o " + args.output + ": a .npy file holds one array, the model has " +
                       std::to_string(model->outputs.size()) + " outputs (write an .npz)");
  }
  ToolResult<std::map<std::string, InputArray>> arrays = read_inputs(args.inputs, *model);
  if (!arrays) return std::unexpected(arrays.error());
  ToolResult<std::map<std::string, std::vector<float>>> inputs = input_values(std::move(*arrays), *model);
  if (!inputs) return std::unexpected(inputs.error());
  // Failures of the values as a whole name every input argument.
  std::string sources;
  // Uses the file part of NAME=FILE.npy, so "x=a.npy" and "-" together give "a.npy, standard
  // input".
  for (const std::string& argument : args.inputs) sources += (sources.empty() ? "" : ", ") + argument_name(input_path(argument));
  // The weights are read where the model file holds them (decoded only where they cannot
  // be): a model's weights are held once.
  vok_compiler::Result<vok_onnx::Model> loaded = vok_onnx::Model::from(std::move(*model));
  if (!loaded) return failure(sources + ": " + loaded.error().message);
  // Starts with the weights and then adds the inputs under their tensor ids, giving one table for
  // both ways of execution. Keep loaded and inputs alive and unchanged until execution has
  // finished.
  vok_compiler::TensorViews values = loaded->weights();
  for (const vok_onnx::ModelTensor& input : loaded->inputs()) {
    const auto found = inputs->find(input.name);
    // Every model input must be given. The opposite case, a name the model lacks, was already
    // refused by read_inputs.
    if (found == inputs->end()) return failure(sources + ": missing model input " + input.name);
    values[input.tensor] = found->second;
  }
  const std::vector<vok_onnx::ModelTensor>& model_outputs = loaded->outputs();
  // Checked while parsing already.
  const unsigned threads = args.threads.empty() ? std::max(1U, std::thread::hardware_concurrency())
                                               : static_cast<unsigned>(parse_unsigned(args.threads).value_or(1));
  vok_compiler::Result<std::vector<std::vector<float>>> outputs;
  if (args.simulate) {
    ProgressLine progress;
    progress.clock("simulate: compiling");
    const vok_compiler::Result<vok_compiler::Schedule> schedule = vok_compiler::compile(loaded->graph(), *args.simulate);
    // Stopping ends the compiling clock before an error is returned or the running clock starts on
    // the same line.
    progress.stop();
    // Compilation has not looked at the input values, so its failure names the model, whereas a
    // failed execution below names the input arguments.
    if (!schedule) return failure(argument_name(args.model.file) + ": " + schedule.error().message);
    progress.clock("simulate: running");
    outputs = vok_compiler::simulate_views(loaded->graph(), *schedule, values);
    progress.stop();
  } else {
    ProgressLine progress;
    progress.clock("run: evaluating");
    outputs = vok_compiler::evaluate_views(loaded->graph(), values, {.threads = threads,
                                  .precision = vok_compiler::precision_from_name(args.precision).value_or(vok_compiler::Precision::F32)});
    progress.stop();
  }
  if (!outputs) return failure(sources + ": " + outputs.error().message);
  std::vector<vok_formats::FloatArray> arrays_out;
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const vok_compiler::Shape& shape = model_outputs[i].shape;
    // The declared shape is used only if it accounts for every value: [2, 3] fits 6 values, but
    // with 4 values the output is written as the flat shape [4].
    const bool fits = vok_compiler::element_count(shape) == (*outputs)[i].size();
    arrays_out.push_back({(*outputs)[i], fits ? shape : vok_compiler::Shape{(*outputs)[i].size()}});
  }
  if (kind == OutputKind::Npy) {
    // Taking the front is valid because a .npy output was refused above unless the model has
    // exactly one output.
    return write_output(args.output, [&](std::ostream& out) { vok_formats::write_npy(out, arrays_out.front()); });
  }
  if (kind == OutputKind::Npz) {
    std::vector<std::pair<std::string, vok_formats::FloatArray>> named;
    for (std::size_t i = 0; i < arrays_out.size(); ++i) named.emplace_back(model_outputs[i].name, arrays_out[i]);
    // The archive is built in memory first, so a failure in write_npz is reported before
    // write_output is called. The view refers to this stream, which lives until the write is done.
    std::ostringstream archive;
    if (const vok_formats::FormatResult<void> written = vok_formats::write_npz(archive, named); !written) {
      return failure(args.output + ": " + written.error().message);
    }
    return write_output(args.output, [&](std::ostream& out) { out << archive.view(); });
  }
  // JSON numbers cannot be NaN or infinite: such an output is an error, not a file.
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    // Only the JSON route gets here; the .npy and .npz routes have returned and carry no such
    // limit. All outputs are scanned before writing starts, and the message gives the flat index
    // of the first bad value.
    const std::vector<float>& output = (*outputs)[i];
    for (std::size_t k = 0; k < output.size(); ++k) {
      if (!std::isfinite(output[k])) {
        return failure(argument_name(args.model.file) + ": output " + model_outputs[i].name + "[" + std::to_string(k) +
                       "] is " + vok_formats::shortest(output[k]) + ", which JSON cannot hold");
      }
    }
  }
  return write_output(args.output, [&](std::ostream& out) { write_json_outputs(out, arrays_out, model_outputs); });
}

}  // namespace vokc
