// vokc: the command-line face of the library. Compiles the built-in encoder or a graph
// file and writes the schedule in one of four formats, exports the encoder as a graph
// file, and runs the encoder's reference forward pass.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>
#include <vok_formats/formats.hpp>
#include <vok_formats/graph_file.hpp>
#include <vok_formats/memory_profile.hpp>
#include <vok_formats/numbers.hpp>

#include "onnx_commands.hpp"
#include "output_file.hpp"
#include "tool.hpp"

namespace vokc {

namespace {

// The tool is a shell around the formats library: its readers, writers and numbers.
using namespace vok_formats;

using vok_compiler::CompilerOptions;
using vok_compiler::EncoderConfig;
using vok_compiler::Graph;

constexpr const char* kStatuses =
    "Exit status: 0 on success; 1 when the graph, a file, the memory plan or an output\n"
    "file fails; 2 for a wrong command line (unknown option, bad number, missing or\n"
    "conflicting options). Results go to standard output, messages to standard error.";

// An option's text is checked here, during parsing, so that a bad number is a usage error.
CLI::Validator unsigned_number(std::uint64_t max) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        if (parse_unsigned(text, max)) return {};
        return "expected an integer from 0 to " + std::to_string(max) +
               " (decimal, or hexadecimal after 0x), got " + text;
      },
      "", "UNSIGNED");
}

// "all" or a tile number.
CLI::Validator tile_choice() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "all" || parse_unsigned(text, UINT16_MAX)) return {};
        return "expected a tile number from 0 to 65535 or \"all\", got " + text;
      },
      "", "TILE");
}

std::uint64_t number_of(const std::string& text) { return parse_unsigned(text).value_or(0); }

// The encoder's dimensions as given on the command line, parsed after the fact.
struct EncoderArgs {
  std::string sequence = "32";
  std::string hidden = "64";
  std::string heads = "4";
  std::string feed_forward = "256";
  std::string layers = "1";

  [[nodiscard]] EncoderConfig config() const {
    return EncoderConfig{.sequence = number_of(sequence),
                         .hidden = number_of(hidden),
                         .heads = number_of(heads),
                         .feed_forward = number_of(feed_forward)};
  }
};

// The options that describe the encoder; with `needs`, each of them needs that flag.
void add_encoder_options(CLI::App& command, EncoderArgs& args, CLI::Option* needs, bool with_layers) {
  std::vector<CLI::Option*> options = {
      command.add_option("--sequence", args.sequence, "Rows of the encoder input (S)"),
      command.add_option("--hidden", args.hidden, "Width of the input and of attention (H)"),
      command.add_option("--heads", args.heads, "Attention heads; must divide --hidden"),
      command.add_option("--feed-forward", args.feed_forward, "Width of the feed-forward layer (F)")};
  if (with_layers) {
    options.push_back(command.add_option(
        "--layers", args.layers,
        "Encoder blocks stacked, each with its own weights, one feeding the next; with more\n"
        "than one, block i names its tensors \"layer<i>.<name>\""));
  }
  for (CLI::Option* option : options) {
    option->check(unsigned_number(UINT64_MAX))->capture_default_str()->type_name("N");
    if (needs != nullptr) option->needs(needs);
  }
}

// Where a graph comes from: the built-in encoder, a graph file or an ONNX model.
struct GraphArgs {
  bool encoder = false;
  std::string graph_file;
  EncoderArgs dimensions;
  OnnxArgs onnx;

  // What messages call the graph's source.
  [[nodiscard]] std::string source() const {
    if (encoder) return "encoder";
    return onnx.file.empty() ? graph_file : onnx.file;
  }
};

void add_graph_options(CLI::App& command, GraphArgs& args) {
  CLI::Option* encoder = command.add_flag("--encoder", args.encoder,
                                          "Use the built-in transformer encoder block");
  CLI::Option* file = command.add_option("--graph", args.graph_file,
                                         "Read the graph from this graph file (format in the README)")
                          ->type_name("FILE");
  encoder->excludes(file);
  CLI::Option* model = add_onnx_options(command, args.onnx);
  model->excludes(encoder)->excludes(file);
  add_encoder_options(command, args.dimensions, encoder, true);
}

// A reader's failure, as the tool reports it.
template <class T>
ToolResult<T> lift(FormatResult<T> result) {
  if (!result) return failure(std::move(result.error().message));
  return std::move(*result);
}

// The graph the arguments name, and what to call its source in messages.
ToolResult<Graph> load_graph(const GraphArgs& args, const std::string& command) {
  if (!args.onnx.file.empty()) return load_onnx_graph(args.onnx);
  if (!args.encoder && args.graph_file.empty()) {
    return usage_error(command + ": give --encoder, --graph FILE or --onnx FILE");
  }
  if (!args.encoder) return lift(read_graph_file(args.graph_file));
  const vok_compiler::Result<Graph> graph =
      vok_compiler::encoder_stack_graph(args.dimensions.config(), number_of(args.dimensions.layers));
  if (!graph) return failure("encoder: " + graph.error().message);
  return *graph;
}

struct CompileArgs {
  GraphArgs graph;
  std::string tiles = std::to_string(CompilerOptions{}.tile_count);
  std::string data_base = hex(CompilerOptions{}.data_base);
  std::string data_limit = hex(CompilerOptions{}.data_limit);
  std::string format = "text";
  std::string tile;
  std::string output;
};

ToolResult<void> run_compile(const CompileArgs& args) {
  if (!args.tile.empty() && args.format != "svg") {
    return usage_error("compile: --tile applies to --format svg only");
  }
  const ToolResult<Graph> graph = load_graph(args.graph, "compile");
  if (!graph) return std::unexpected(graph.error());
  const CompilerOptions options{.tile_count = static_cast<std::uint16_t>(number_of(args.tiles)),
                                .data_base = static_cast<std::uint32_t>(number_of(args.data_base)),
                                .data_limit = static_cast<std::uint32_t>(number_of(args.data_limit))};
  const vok_compiler::Result<vok_compiler::Schedule> schedule = vok_compiler::compile(*graph, options);
  if (!schedule) {
    return failure(args.graph.source() + ": " + schedule.error().message);
  }
  const Compiled compiled{*graph, *schedule, options};

  if (args.format == "text") return write_output(args.output, [&](std::ostream& out) { write_text(out, compiled); });
  if (args.format == "json") return write_output(args.output, [&](std::ostream& out) { write_json(out, compiled); });
  if (args.format == "trace") return write_output(args.output, [&](std::ostream& out) { write_trace(out, compiled); });
  if (args.tile == "all") {
    return write_output(args.output, [&](std::ostream& out) { write_peaks_svg(out, compiled); });
  }
  std::optional<std::uint16_t> tile = busiest_tile(*schedule);
  if (!args.tile.empty()) {
    tile = static_cast<std::uint16_t>(number_of(args.tile));
    if (!schedule->peak_sram.contains(*tile)) {
      std::vector<std::uint16_t> used;
      for (const auto& [used_tile, peak] : schedule->peak_sram) used.push_back(used_tile);
      return usage_error("compile: --tile " + args.tile + ": the tile holds no blocks (tiles " +
                         tile_ranges(used) + " do)");
    }
  }
  return write_output(args.output, [&](std::ostream& out) { write_tile_svg(out, compiled, *tile); });
}

struct ExportArgs {
  GraphArgs graph;
  std::string output;
};

ToolResult<void> run_export(const ExportArgs& args) {
  const ToolResult<Graph> graph = load_graph(args.graph, "export");
  if (!graph) return std::unexpected(graph.error());
  const FormatResult<std::string> text = graph_file_text(*graph);
  if (!text) return failure("export: " + text.error().message);
  return write_output(args.output, [&](std::ostream& out) { out << *text; });
}

struct ReferenceArgs {
  EncoderArgs dimensions;
  std::string input;
  std::string output;
};

ToolResult<void> run_reference(const ReferenceArgs& args) {
  const EncoderConfig config = args.dimensions.config();
  std::vector<float> input;
  if (!args.input.empty()) {
    ToolResult<std::vector<float>> values = lift(read_float_file(args.input));
    if (!values) return std::unexpected(values.error());
    input = std::move(*values);
  } else if (config.hidden == 0 || config.sequence <= UINT64_MAX / config.hidden) {
    // The self-test's formula: element i is (i - 9) / 16. When S x H does not fit 64 bits
    // the input stays empty and the library reports the overflow.
    input.resize(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const vok_compiler::Result<std::vector<float>> result =
      vok_compiler::encoder_reference(config, input, vok_compiler::EncoderWeights::deterministic(config));
  if (!result) {
    std::string message = (args.input.empty() ? std::string("reference") : args.input) + ": " +
                          result.error().message;
    if (result.error().message == "encoder input size mismatch") {
      message += " (" + std::to_string(input.size()) + " values, sequence x hidden is " +
                 std::to_string(config.sequence * config.hidden) + ")";
    }
    return failure(message);
  }
  if (!args.output.empty()) {
    return write_output(args.output, [&](std::ostream& out) {
      out << '[';
      for (std::size_t i = 0; i < result->size(); ++i) {
        out << (i == 0 ? "" : ",") << (i % 8 == 0 ? "\n  " : " ") << shortest((*result)[i]);
      }
      out << "\n]\n";
    });
  }
  // Single precision, from -0.0, in ascending order.
  float checksum = -0.0F;
  for (const float value : *result) checksum += value;
  return write_output("", [&](std::ostream& out) { out << shortest(checksum) << '\n'; });
}

int run(int argc, char** argv) {
  CLI::App app{"vokc: compiles tensor dataflow graphs ahead of time for a many-tile processor.",
               "vokc"};
  app.require_subcommand(1, 1);
  app.set_version_flag("--version", std::string("vokc ") + VOKC_VERSION);
  app.footer(kStatuses);
  app.get_formatter()->column_width(36);

  CompileArgs compile_args;
  CLI::App* compile = app.add_subcommand(
      "compile", "Compile the built-in encoder, a graph file or an ONNX model and write the schedule");
  add_graph_options(*compile, compile_args.graph);
  compile->add_option("--tiles", compile_args.tiles, "Tiles tensors may occupy")
      ->check(unsigned_number(UINT16_MAX))
      ->capture_default_str()
      ->type_name("N");
  compile->add_option("--data-base", compile_args.data_base,
                      "First byte address of each tile's data window")
      ->check(unsigned_number(UINT32_MAX))
      ->capture_default_str()
      ->type_name("ADDRESS");
  compile->add_option("--data-limit", compile_args.data_limit,
                      "End of each tile's data window: no block reaches past it")
      ->check(unsigned_number(UINT32_MAX))
      ->capture_default_str()
      ->type_name("ADDRESS");
  compile->add_option("--format", compile_args.format,
                      "text: readable summary; json: the whole schedule; trace: Chrome trace\n"
                      "event format (Perfetto, chrome://tracing); svg: a picture of memory")
      ->check(CLI::IsMember({"text", "json", "trace", "svg"}))
      ->capture_default_str()
      ->type_name("FORMAT");
  compile->add_option("--tile", compile_args.tile,
                      "With --format svg: the tile whose memory plan to draw (default: the\n"
                      "tile with the highest peak), or \"all\" for a bar chart of every\n"
                      "tile's peak against the window")
      ->check(tile_choice())
      ->type_name("T|all");
  compile->add_option("-o,--output", compile_args.output,
                      "Write to FILE (complete or not at all) instead of standard output")
      ->type_name("FILE");
  compile->footer(kStatuses);

  ExportArgs export_args;
  CLI::App* export_command = app.add_subcommand(
      "export", "Write the built-in encoder, a graph file (normalised) or an imported ONNX model as a\ngraph file");
  add_graph_options(*export_command, export_args.graph);
  export_command->add_option("-o,--output", export_args.output,
                             "Write to FILE (complete or not at all) instead of standard output")
      ->type_name("FILE");
  export_command->footer(kStatuses);

  ReferenceArgs reference_args;
  CLI::App* reference = app.add_subcommand(
      "reference",
      "Run the encoder's reference forward pass with the deterministic weights and print\n"
      "the single-precision sum of its output (added from -0.0 in ascending order)");
  add_encoder_options(*reference, reference_args.dimensions, nullptr, false);
  reference->add_option("--input", reference_args.input,
                        "A JSON array of sequence x hidden numbers, row-major (default: element\n"
                        "i is (i - 9) / 16)")
      ->type_name("FILE");
  reference->add_option("-o,--output", reference_args.output,
                        "Write the output as a JSON array to FILE instead of printing the sum")
      ->type_name("FILE");
  reference->footer(kStatuses);

  RunArgs run_args;
  CLI::App* run_command = add_run_command(app, run_args, kStatuses);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // Help and version are successes that print to standard output.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    std::cerr << "vokc: " << error.what() << "\nrun 'vokc --help' for usage\n";
    return static_cast<int>(Status::Usage);
  }

  ToolResult<void> result;
  if (compile->parsed()) result = run_compile(compile_args);
  if (export_command->parsed()) result = run_export(export_args);
  if (reference->parsed()) result = run_reference(reference_args);
  if (run_command->parsed()) result = run_model(run_args);
  if (!result) {
    std::cerr << "vokc: " << result.error().message << '\n';
    if (result.error().status == Status::Usage) std::cerr << "run 'vokc --help' for usage\n";
    return static_cast<int>(result.error().status);
  }
  return static_cast<int>(Status::Ok);
}

}  // namespace

}  // namespace vokc

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  try {
    return vokc::run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "vokc: out of memory\n";
  } catch (const std::exception& error) {
    std::cerr << "vokc: internal error: " << error.what() << '\n';
  }
  return static_cast<int>(vokc::Status::Failure);
}
