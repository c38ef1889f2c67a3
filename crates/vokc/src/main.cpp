// vokc: the command-line face of the library. Compiles the built-in encoder or a graph
// file and writes the schedule in one of five formats, exports the encoder as a graph
// file, and runs the encoder's reference forward pass.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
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

#include "fit_command.hpp"
#include "number_option.hpp"
#include "onnx_commands.hpp"
#include "output_file.hpp"
#include "progress.hpp"
#include "tool.hpp"

namespace vokc {

namespace {

// The tool is a shell around the formats library: its readers, writers and numbers.
using namespace vok_formats;

using vok_compiler::checked_align_up;
using vok_compiler::CompilerOptions;
using vok_compiler::EncoderConfig;
using vok_compiler::Graph;
using vok_compiler::saturating_add;
using vok_compiler::saturating_mul;

constexpr const char* kStatuses =
    "Exit status: 0 on success; 1 when the graph, a file, the memory plan or an output\n"
    "file fails; 2 for a wrong command line (unknown option, bad number, missing or\n"
    "conflicting options). Results go to standard output, messages to standard error.";

// "all" or a tile number.
CLI::Validator tile_choice() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (text == "all" || parse_unsigned(text, UINT16_MAX)) return {};
        return "expected a tile number from 0 to 65535 or \"all\", got " + text;
      },
      "0 to 65535 or all", "TILE");
}

std::uint64_t number_of(const std::string& text) { return parse_unsigned(text).value_or(0); }

// "12345 bytes", or "2^64 bytes or more" for a saturated count.
std::string bytes_text(std::uint64_t bytes) {
  return bytes == UINT64_MAX ? "2^64 bytes or more" : std::to_string(bytes) + " bytes";
}

// The memory of this machine in bytes: what no process here can hope to exceed.
std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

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

// The one check of the encoder options, the same for every command: every dimension
// at least 1 (the option parser sees to that), heads dividing hidden, and every matrix
// of the block (S x H, S x S, S x F, H x H, H x F) countable in bytes within 64 bits.
ToolResult<EncoderConfig> checked_config(const EncoderArgs& args) {
  const EncoderConfig config = args.config();
  if (config.hidden % config.heads != 0) {
    return usage_error("--heads " + args.heads + " does not divide --hidden " + args.hidden);
  }
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  for (const auto& [rows, columns] : {std::pair{s, h}, {s, s}, {s, f}, {h, h}, {h, f}}) {
    if (saturating_mul(saturating_mul(rows, columns), sizeof(float)) == UINT64_MAX) {
      return failure("encoder: encoder dimensions overflow");
    }
  }
  return config;
}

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
    option->check(unsigned_number(1, UINT64_MAX))->capture_default_str()->type_name("N");
    if (needs != nullptr) option->needs(needs);
  }
}

// Where a graph comes from: the built-in encoder or a graph file.
struct GraphArgs {
  bool encoder = false;
  std::string graph_file;
  EncoderArgs dimensions;
  OnnxArgs onnx;
};

void add_graph_options(CLI::App& command, GraphArgs& args) {
  CLI::Option* encoder = command.add_flag("--encoder", args.encoder,
                                          "Use the built-in transformer encoder block");
  CLI::Option* file = command.add_option("--graph", args.graph_file,
                                         "Read the graph from this graph file (format in the README;\n"
                                         "\"-\": standard input)")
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

// Reads the file argument `path` ("-": standard input) with `parse`.
template <class T>
ToolResult<T> read_argument(const std::string& path, FormatResult<T> (*read)(const std::string&),
                            FormatResult<T> (*parse)(const std::string&, const std::string&)) {
  if (path != "-") return lift(read(path));
  const ToolResult<std::string> text = read_standard_input();
  if (!text) return std::unexpected(text.error());
  return lift(parse("standard input", *text));
}

// Bytes per layer of a stack beyond the tensor shares: the graph's records and names and
// the text an export writes (measured: about 12 KiB for an exported block).
constexpr std::uint64_t kLayerBytes = 16 * 1024;
// Bytes per tensor share (tensor x tile) that compiling a stack holds: its block, its
// place in the layouts, kernel commands and transfers (measured: about 170).
constexpr std::uint64_t kShareBytes = 256;

// Refuses a stack of layers that cannot possibly be built, before building any of it.
// Memory: layers x (kLayerBytes + kShareBytes x the tensor shares of one block on
// `tiles` tiles, none when not compiling) must stay within this machine's memory.
// Window, when compiling a stack: the weights of every block and the input are live from
// the first phase on, so on each tile the sum of their block sizes must fit the window.
ToolResult<void> check_stack(const EncoderConfig& config, std::uint64_t layers,
                             const CompilerOptions* options) {
  const vok_compiler::Result<Graph> block = vok_compiler::encoder_graph(config);
  if (!block) return failure("encoder: " + block.error().message);
  std::uint64_t shares = 0;
  std::vector<std::uint64_t> weights_on_tile;
  std::vector<std::uint64_t> input_on_tile;
  if (options != nullptr) {
    weights_on_tile.assign(options->tile_count, 0);
    input_on_tile.assign(options->tile_count, 0);
    for (const vok_compiler::Tensor& tensor : vok_compiler::stored_graph(*block, options->precision).tensors) {
      const vok_compiler::Layout layout = vok_compiler::choose_layout(tensor, options->tile_count);
      shares += layout.tiles.size();
      if (tensor.producer) continue;
      const std::uint64_t share = vok_compiler::local_bytes(tensor, layout);
      const std::uint64_t size = checked_align_up(share, layout.alignment).value_or(UINT64_MAX);
      std::vector<std::uint64_t>& sums =
          tensor.kind == vok_compiler::TensorKind::Weight ? weights_on_tile : input_on_tile;
      for (const std::uint16_t tile : layout.tiles) sums[tile] = saturating_add(sums[tile], size);
    }
  }
  const std::uint64_t needed =
      saturating_mul(layers, saturating_add(kLayerBytes, saturating_mul(shares, kShareBytes)));
  if (const std::uint64_t memory = physical_memory(); needed > memory) {
    return failure("encoder: --layers " + std::to_string(layers) + " would need " + bytes_text(needed) +
                   "; this machine has " + std::to_string(memory) + " bytes of memory");
  }
  // A single block goes to the compiler, whose message names the tensor that did not fit.
  if (options == nullptr || layers == 1) return {};
  const std::uint64_t window = options->data_limit - options->data_base;
  if (options->placement == vok_compiler::Placement::Balanced) {
    // Balanced layouts spread the blocks over every tile: only their sum is known to be
    // too much for all the windows together.
    std::uint64_t total = 0;
    for (std::size_t tile = 0; tile < weights_on_tile.size(); ++tile) {
      total = saturating_add(total, saturating_add(saturating_mul(layers, weights_on_tile[tile]),
                                                   input_on_tile[tile]));
    }
    const std::uint64_t windows = saturating_mul(window, options->tile_count);
    if (total > windows) {
      return failure("encoder: --layers " + std::to_string(layers) +
                     " cannot fit: the input and the weights of every layer are live from the first "
                     "phase and need " +
                     bytes_text(total) + " over the " + std::to_string(options->tile_count) +
                     " tiles, more than their windows of " + std::to_string(windows) + " bytes");
    }
    return {};
  }
  for (std::size_t tile = 0; tile < weights_on_tile.size(); ++tile) {
    const std::uint64_t live =
        saturating_add(saturating_mul(layers, weights_on_tile[tile]), input_on_tile[tile]);
    if (live > window) {
      return failure("encoder: --layers " + std::to_string(layers) +
                     " cannot fit: the input and the weights of every layer are live from the first "
                     "phase and need " +
                     bytes_text(live) + " on tile " + std::to_string(tile) + ", more than the window of " +
                     std::to_string(window) + " bytes");
    }
  }
  return {};
}

// The graph the arguments name; `options` are the compiler's when compiling.
ToolResult<Graph> load_graph(const GraphArgs& args, const std::string& command,
                             const CompilerOptions* options) {
  if (!args.onnx.file.empty()) return load_onnx_graph(args.onnx);
  if (!args.encoder && args.graph_file.empty()) {
    return usage_error(command + ": give --encoder, --graph FILE or --onnx FILE");
  }
  if (!args.encoder) return read_argument<Graph>(args.graph_file, read_graph_file, parse_graph);
  const ToolResult<EncoderConfig> config = checked_config(args.dimensions);
  if (!config) return std::unexpected(config.error());
  const std::uint64_t layers = number_of(args.dimensions.layers);
  if (ToolResult<void> fits = check_stack(*config, layers, options); !fits) {
    return std::unexpected(fits.error());
  }
  const vok_compiler::Result<Graph> graph = vok_compiler::encoder_stack_graph(*config, layers);
  if (!graph) return failure("encoder: " + graph.error().message);
  return *graph;
}

// The source of the graph in messages: "encoder", the file, or "standard input".
std::string source_name(const GraphArgs& args) {
  if (args.encoder) return "encoder";
  if (!args.onnx.file.empty()) return args.onnx.file == "-" ? "standard input" : args.onnx.file;
  return args.graph_file == "-" ? "standard input" : args.graph_file;
}

// The options of CompilerOptions beyond the tile count, as given on the command line.
struct TargetArgs {
  std::string data_base = hex(CompilerOptions{}.data_base);
  std::string data_limit = hex(CompilerOptions{}.data_limit);
  std::string placement = "packed";
  std::string received_pieces;  // empty: as the placement decides
  std::string precision = "f32";
  std::string exchange = "positional";
};

// --precision on `command`, into `precision`.
void add_precision_option(CLI::App& command, std::string& precision) {
  command.add_option("--precision", precision,
                     "f32: tensors as the graph types them; f16 or bf16: every f32 tensor\n"
                     "stored in that 16-bit type (half the bytes), computed in f32 and rounded\n"
                     "to nearest even on every store")
      ->check(CLI::IsMember({"f32", "f16", "bf16"}))
      ->capture_default_str()
      ->type_name("f32|f16|bf16");
}

void add_target_options(CLI::App& command, TargetArgs& args) {
  command.add_option("--data-base", args.data_base, "First byte address of each tile's data window")
      ->check(unsigned_number(0, UINT32_MAX))
      ->capture_default_str()
      ->type_name("ADDRESS");
  command.add_option("--data-limit", args.data_limit, "End of each tile's data window: no block reaches past it")
      ->check(unsigned_number(0, UINT32_MAX))
      ->capture_default_str()
      ->type_name("ADDRESS");
  command.add_option("--placement", args.placement,
                     "packed: every tensor from tile 0; balanced: each tensor on the tiles after\n"
                     "the one before it, round all the tiles, so shares spread evenly")
      ->check(CLI::IsMember({"packed", "balanced"}))
      ->capture_default_str()
      ->type_name("PLACEMENT");
  command.add_option("--received-pieces", args.received_pieces,
                     "planned: every piece an exchange copies gets a block on its tile;\n"
                     "unplanned: only each tensor's own tiles get blocks (default: planned\n"
                     "with --placement balanced, unplanned with packed)")
      ->check(CLI::IsMember({"planned", "unplanned"}))
      ->type_name("planned|unplanned");
  add_precision_option(command, args.precision);
  command.add_option("--exchange", args.exchange,
                     "positional: exchanges copy whole shares by position, a memory estimate;\n"
                     "exact: each tile receives exactly the ranges its kernel reads, a\n"
                     "program that vokc simulate can run")
      ->check(CLI::IsMember({"positional", "exact"}))
      ->capture_default_str()
      ->type_name("positional|exact");
}

// The compiler options the arguments give, or a usage error.
ToolResult<CompilerOptions> compiler_options(const std::string& command, std::uint16_t tiles, const TargetArgs& args) {
  CompilerOptions options{.tile_count = tiles,
                          .data_base = static_cast<std::uint32_t>(number_of(args.data_base)),
                          .data_limit = static_cast<std::uint32_t>(number_of(args.data_limit))};
  if (options.data_base >= options.data_limit) {
    return usage_error(command + ": --data-base " + args.data_base + " is not below --data-limit " +
                       args.data_limit);
  }
  options.placement = vok_compiler::placement_from_name(args.placement).value_or(vok_compiler::Placement::Packed);
  if (args.received_pieces == "planned") options.received_pieces = vok_compiler::ReceivedPieces::Planned;
  if (args.received_pieces == "unplanned") options.received_pieces = vok_compiler::ReceivedPieces::Unplanned;
  options.precision = vok_compiler::precision_from_name(args.precision).value_or(vok_compiler::Precision::F32);
  options.exchange = vok_compiler::exchange_from_name(args.exchange).value_or(vok_compiler::ExchangeRule::Positional);
  return options;
}

struct CompileArgs {
  GraphArgs graph;
  std::string tiles = std::to_string(CompilerOptions{}.tile_count);
  TargetArgs target;
  vok_compiler::CostRates rates;
  std::string format = "text";
  std::string tile;
  std::string output;
};

// The output formats of `compile`, by name, in the order --help lists them. "svg" has
// no plain writer: it draws one tile (--tile) or every tile's peak, chosen below.
struct OutputFormat {
  std::string_view name;
  void (*write)(std::ostream& out, const Compiled& compiled);
};
constexpr std::array<OutputFormat, 5> kFormats = {{
    {"text", write_text},
    {"json", write_json},
    {"trace", write_trace},
    {"svg", nullptr},
    {"html", write_html},
}};

std::vector<std::string> format_names() {
  std::vector<std::string> names;
  for (const OutputFormat& format : kFormats) names.emplace_back(format.name);
  return names;
}

ToolResult<void> run_compile(const CompileArgs& args) {
  if (!args.tile.empty() && args.format != "svg") {
    return usage_error("compile: --tile applies to --format svg only");
  }
  const ToolResult<CompilerOptions> chosen =
      compiler_options("compile", static_cast<std::uint16_t>(number_of(args.tiles)), args.target);
  if (!chosen) return std::unexpected(chosen.error());
  const CompilerOptions& options = *chosen;
  const ToolResult<Graph> graph = load_graph(args.graph, "compile", &options);
  if (!graph) return std::unexpected(graph.error());
  ProgressLine progress;
  progress.clock("compile: compiling");
  const vok_compiler::Result<vok_compiler::Schedule> schedule = vok_compiler::compile(*graph, options);
  progress.stop();
  if (!schedule) {
    std::string message = source_name(args.graph) + ": " + schedule.error().message;
    if (schedule.error().kind == vok_compiler::CompileError::Kind::Memory) {
      message += memory_advice(*graph, options, schedule.error());
    }
    return failure(std::move(message));
  }
  const Compiled compiled{*graph, *schedule, options, args.rates};

  const auto format = std::find_if(kFormats.begin(), kFormats.end(),
                                   [&](const OutputFormat& f) { return f.name == args.format; });
  if (format != kFormats.end() && format->write != nullptr) {
    return write_output(args.output, [&](std::ostream& out) { format->write(out, compiled); });
  }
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

struct FitArgs {
  GraphArgs graph;
  TargetArgs target;
  std::string tiles;  // empty: search
  std::string output;
};

ToolResult<void> run_fit_command(const FitArgs& args) {
  const ToolResult<CompilerOptions> chosen = compiler_options("fit", 1, args.target);
  if (!chosen) return std::unexpected(chosen.error());
  const std::optional<std::uint16_t> at =
      args.tiles.empty() ? std::nullopt : std::optional(static_cast<std::uint16_t>(number_of(args.tiles)));
  // The stack check needs a tile count: the one asked for, or the most there can be.
  CompilerOptions checked = *chosen;
  checked.tile_count = at.value_or(UINT16_MAX);
  const ToolResult<Graph> graph = load_graph(args.graph, "fit", at ? &checked : nullptr);
  if (!graph) return std::unexpected(graph.error());
  return run_fit(*graph, *chosen, at, source_name(args.graph), args.output);
}

struct ExportArgs {
  GraphArgs graph;
  std::string output;
  std::string precision = "f32";
};

ToolResult<void> run_export(const ExportArgs& args) {
  const ToolResult<Graph> graph = load_graph(args.graph, "export", nullptr);
  if (!graph) return std::unexpected(graph.error());
  // Under a 16-bit precision the file types every f32 input and weight with it; the
  // operations then compute in it as they read it.
  const vok_compiler::Precision precision =
      vok_compiler::precision_from_name(args.precision).value_or(vok_compiler::Precision::F32);
  const FormatResult<std::string> text = graph_file_text(vok_compiler::stored_graph(*graph, precision));
  if (!text) return failure("export: " + text.error().message);
  return write_output(args.output, [&](std::ostream& out) { out << *text; });
}

struct ReferenceArgs {
  EncoderArgs dimensions;
  std::string input;
  std::string output;
};

// Refuses a reference pass whose arrays cannot fit this machine's memory, before any
// weight is made: the weights (4 H x H + 2 H x F floats), the input, the output and the
// intermediate S x H arrays (12 in all) and the S x F feed-forward array.
ToolResult<void> check_reference_memory(const EncoderConfig& config) {
  const std::uint64_t s = config.sequence;
  const std::uint64_t h = config.hidden;
  const std::uint64_t f = config.feed_forward;
  std::uint64_t floats = saturating_mul(4, saturating_mul(h, h));
  floats = saturating_add(floats, saturating_mul(2, saturating_mul(h, f)));
  floats = saturating_add(floats, saturating_mul(12, saturating_mul(s, h)));
  floats = saturating_add(floats, saturating_mul(s, f));
  const std::uint64_t needed = saturating_mul(floats, sizeof(float));
  if (const std::uint64_t memory = physical_memory(); needed > memory) {
    return failure("encoder: the reference pass would need " + bytes_text(needed) + "; this machine has " +
                   std::to_string(memory) + " bytes of memory");
  }
  return {};
}

// The checksum line: the sum as the shortest decimal, or, when it is not finite, its
// spelling in the output file and how many output values are not finite.
std::string checksum_line(const std::vector<float>& values) {
  // Single precision, from -0.0, in ascending order.
  float checksum = -0.0F;
  std::uint64_t not_finite = 0;
  for (const float value : values) {
    checksum += value;
    if (!std::isfinite(value)) ++not_finite;
  }
  if (std::isfinite(checksum)) return shortest(checksum);
  return non_finite_text(checksum) + " (the sum is not finite; " + std::to_string(not_finite) + " of " +
         std::to_string(values.size()) + " output values are not finite)";
}

ToolResult<void> run_reference(const ReferenceArgs& args) {
  const ToolResult<EncoderConfig> checked = checked_config(args.dimensions);
  if (!checked) return std::unexpected(checked.error());
  const EncoderConfig config = *checked;
  if (ToolResult<void> fits = check_reference_memory(config); !fits) return fits;
  std::vector<float> input;
  if (!args.input.empty()) {
    ToolResult<std::vector<float>> values =
        read_argument<std::vector<float>>(args.input, read_float_file, parse_float_array);
    if (!values) return std::unexpected(values.error());
    input = std::move(*values);
  } else {
    // The self-test's formula: element i is (i - 9) / 16.
    input.resize(config.sequence * config.hidden);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  }
  const std::string source = args.input.empty()  ? std::string("reference")
                             : args.input == "-" ? std::string("standard input")
                                                 : args.input;
  if (input.size() != config.sequence * config.hidden) {
    return failure(source + ": encoder input size mismatch (" + std::to_string(input.size()) +
                   " values, sequence x hidden is " + std::to_string(config.sequence * config.hidden) +
                   ")");
  }
  const vok_compiler::Result<std::vector<float>> result =
      vok_compiler::encoder_reference(config, input, vok_compiler::EncoderWeights::deterministic(config));
  if (!result) return failure(source + ": " + result.error().message);
  if (!args.output.empty()) {
    return write_output(args.output, [&](std::ostream& out) { write_float_array(out, *result); });
  }
  return write_output("", [&](std::ostream& out) { out << checksum_line(*result) << '\n'; });
}

// The parser's own message as the tool writes messages: beginning in lower case.
std::string lower_case_start(std::string message) {
  if (message.size() >= 2 && std::isupper(static_cast<unsigned char>(message[0])) != 0 &&
      std::islower(static_cast<unsigned char>(message[1])) != 0) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

// Parses the command line into `app`. The first word that is no option must name a
// command; help and version print to standard output and end the process with 0.
ToolResult<void> parse_command_line(CLI::App& app, int argc, char** argv) {
  const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
  std::string names;
  for (const CLI::App* command : commands) names += (names.empty() ? "" : ", ") + command->get_name();
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with('-')) continue;
    if (std::none_of(commands.begin(), commands.end(), [&](CLI::App* c) { return c->check_name(word); })) {
      return usage_error("unknown command \"" + word + "\" (commands: " + names + ")");
    }
    break;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) std::exit(app.exit(error));
    // Only the missing command leaves no command parsed: every other required thing
    // belongs to a command.
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && app.get_subcommands().empty()) {
      return usage_error("no command given (commands: " + names + ")");
    }
    return usage_error(lower_case_start(error.what()));
  }
  return {};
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
      ->check(unsigned_number(1, UINT16_MAX))
      ->capture_default_str()
      ->type_name("N");
  add_target_options(*compile, compile_args.target);
  // The cost model's rates, per tile; text and JSON give the estimate of exact schedules.
  const auto positive = CLI::PositiveNumber;
  compile->add_option("--flops-per-cycle", compile_args.rates.flops_per_cycle,
                      "With --exchange exact: floating-point operations per cycle per tile")
      ->check(positive)
      ->capture_default_str();
  compile->add_option("--link-bytes-per-cycle", compile_args.rates.link_bytes_per_cycle,
                      "With --exchange exact: bytes per cycle on a tile's link, in and out together")
      ->check(positive)
      ->capture_default_str();
  compile->add_option("--sync-cycles", compile_args.rates.sync_cycles,
                      "With --exchange exact: cycles each exchange spends synchronising")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  compile->add_option("--clock-hz", compile_args.rates.clock_hz, "With --exchange exact: cycles per second")
      ->check(positive)
      ->capture_default_str();
  compile->add_option("--format", compile_args.format,
                      "text: readable summary; json: the whole schedule; trace: Chrome trace\n"
                      "event format (Perfetto, chrome://tracing); svg: a picture of memory;\n"
                      "html: an interactive memory report for the browser")
      ->check(CLI::IsMember(format_names()))
      ->capture_default_str()
      ->type_name("FORMAT");
  compile->add_option("--tile", compile_args.tile,
                      "With --format svg: the tile whose memory plan to draw (default: the\n"
                      "tile with the highest peak), or \"all\" for a bar chart of every\n"
                      "tile's peak against the window")
      ->check(tile_choice())
      ->type_name("T|all");
  compile->add_option("-o,--output", compile_args.output,
                      "Write to FILE instead of standard output (\"-\"): a regular file complete\n"
                      "or not at all, a device or FIFO directly")
      ->type_name("FILE");
  compile->footer(kStatuses);

  FitArgs fit_args;
  CLI::App* fit_command = app.add_subcommand(
      "fit", "Find the smallest tile count at which the built-in encoder, a graph file or an ONNX\n"
             "model fits the data window, with its memory figures");
  add_graph_options(*fit_command, fit_args.graph);
  add_target_options(*fit_command, fit_args.target);
  fit_command
      ->add_option("--tiles", fit_args.tiles,
                   "Compile at this tile count only and give its figures instead of searching")
      ->check(unsigned_number(1, UINT16_MAX))
      ->type_name("N");
  fit_command->add_option("-o,--output", fit_args.output, "Write the report to FILE instead of standard output")
      ->type_name("FILE");
  fit_command->footer(kStatuses);

  ExportArgs export_args;
  CLI::App* export_command = app.add_subcommand(
      "export", "Write the built-in encoder, a graph file (normalised) or an imported ONNX model as a\ngraph file");
  add_graph_options(*export_command, export_args.graph);
  add_precision_option(*export_command, export_args.precision);
  export_command->add_option("-o,--output", export_args.output,
                             "Write to FILE instead of standard output (\"-\"): a regular file complete\n"
                      "or not at all, a device or FIFO directly")
      ->type_name("FILE");
  export_command->footer(kStatuses);

  ReferenceArgs reference_args;
  CLI::App* reference = app.add_subcommand(
      "reference",
      "Run the encoder's reference forward pass with the deterministic weights and print\n"
      "the single-precision sum of its output (added from -0.0 in ascending order)");
  add_encoder_options(*reference, reference_args.dimensions, nullptr, false);
  reference->add_option("--input", reference_args.input,
                        "A JSON array of sequence x hidden numbers, row-major, or \"NaN\",\n"
                        "\"-NaN\", \"Infinity\", \"-Infinity\" (default: element i is (i - 9) / 16;\n"
                        "\"-\": standard input)")
      ->type_name("FILE");
  reference->add_option("-o,--output", reference_args.output,
                        "Write the output as a JSON array to FILE (\"-\": standard output)\n"
                        "instead of printing the sum")
      ->type_name("FILE");
  reference->footer(kStatuses);

  RunArgs run_args;
  CLI::App* run_command = add_run_command(app, run_args, kStatuses);

  RunArgs simulate_args;
  std::string simulate_tiles = std::to_string(CompilerOptions{}.tile_count);
  TargetArgs simulate_target;
  simulate_target.exchange = "exact";
  CLI::App* simulate_command = add_simulate_command(app, simulate_args, kStatuses);
  simulate_command->add_option("--tiles", simulate_tiles, "Tiles tensors may occupy")
      ->check(unsigned_number(1, UINT16_MAX))
      ->capture_default_str()
      ->type_name("N");
  add_target_options(*simulate_command, simulate_target);

  CLI::App* ops_command = app.add_subcommand(
      "ops", "List the ONNX operators the importer maps, with the opsets it follows and notes");
  ops_command->footer(kStatuses);

  ToolResult<void> result = parse_command_line(app, argc, argv);
  if (result) {
    if (compile->parsed()) result = run_compile(compile_args);
    if (fit_command->parsed()) result = run_fit_command(fit_args);
    if (export_command->parsed()) result = run_export(export_args);
    if (reference->parsed()) result = run_reference(reference_args);
    if (run_command->parsed()) result = run_model(run_args);
    if (simulate_command->parsed()) {
      const ToolResult<CompilerOptions> options =
          compiler_options("simulate", static_cast<std::uint16_t>(number_of(simulate_tiles)), simulate_target);
      if (options && options->precision != vok_compiler::Precision::F32) {
        // The simulator's tiles hold 4-byte floats: a 16-bit schedule is not a program it runs.
        result = usage_error("simulate: --precision " + simulate_target.precision +
                             " is not simulated (the simulator runs f32 storage)");
      } else if (options) {
        simulate_args.simulate = *options;
        result = run_model(simulate_args);
      } else {
        result = std::unexpected(options.error());
      }
    }
    if (ops_command->parsed()) result = print_supported_operators();
  }
  if (!result) {
    // Messages carry names from graph files: escaped, they stay one harmless line.
    std::cerr << "vokc: " << vok_compiler::escaped(result.error().message) << '\n';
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
