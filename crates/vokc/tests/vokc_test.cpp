// Runs the built vokc as a process and checks what it writes against the library.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>
#include <vok_testing/check_schedule.hpp>

#include "vok_onnx/importer.hpp"

#ifdef VOKC_HAVE_EXPAT
#include <expat.h>
#endif

namespace vokc::tests {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace vok_compiler;

// Holds what one finished run of vokc left behind. The fields keep their defaults until `vokc`
// fills them after the run, and the two strings hold the whole of each stream, so tests can
// compare them to the byte.
struct Process {
  // The exit status of the shell that ran the command, which passes on vokc's own. It is -1 when
  // that shell did not end by a normal exit, so -1 matches neither 0 nor the error statuses 1 and
  // 2 the tests look for.
  int status = -1;
  std::string out;
  std::string err;
};

// Reads the file as raw bytes, so line ends and NUL bytes come back unchanged. A file that cannot
// be opened gives an empty string and no error. A test that expects text therefore fails on its
// comparison, while one that expects an empty string would not notice the absence.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces any earlier content. The stream is a temporary that is destroyed at the end of the
// statement, so the bytes are flushed and the file is closed before this returns and a vokc
// process started next sees all of it. The string's full length is written, NUL bytes included,
// which one of the bad-input cases needs.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Wraps the text in single quotes, inside which the shell takes every character but the quote
// itself literally. A quote is written by closing the string, adding an escaped quote and opening
// it again: `a'b` becomes `'a'\''b'`. An empty argument becomes `''`, so it still reaches vokc as
// an argument of its own.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Each test works in its own directory, since the test cases run in parallel.
class VokcTest : public ::testing::Test {
 protected:
  // The directory is named after suite and test, for example `VokcTest.OnnxErrors`, so two tests
  // cannot share files. Removing it first clears what an earlier run left, and tests that list the
  // directory or wait for its first entry rely on that empty start. Nothing removes it afterwards,
  // so the files of a failed test can be looked at.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(VOKC_TEST_DIR) / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // Runs vokc with `args` in the test's directory; `input`, when given, is its
  // standard input.
  Process vokc(const std::vector<std::string>& args, const std::optional<std::string>& input = {}) const {
    // The `cd` runs in the shell that std::system starts, so the test program's own working
    // directory stays as it is. For that reason tests pass vokc bare names such as `schedule.json`
    // but open the same files themselves through `dir_`. The `&&` keeps vokc from running in the
    // wrong place if the `cd` fails.
    std::string command = "cd " + shell_quoted(dir_.string()) + " && " + shell_quoted(VOKC_PATH);
    for (const std::string& arg : args) command += " " + shell_quoted(arg);
    // These redirections belong to the vokc command, after the `cd`, so both files land in the
    // test's directory. They exist while vokc runs and are removed below.
    command += " >stdout.txt 2>stderr.txt";
    // Without `input` the process inherits the standard input of the test program. With it,
    // standard input is a regular file, not a pipe; the one test that needs a pipe builds its own
    // command line.
    if (input) {
      write_text(dir_ / "stdin.txt", *input);
      command += " <stdin.txt";
    }
    const int status = std::system(command.c_str());
    Process run;
    // std::system returns a wait status, not an exit code, so it has to be unpacked: an exit with
    // 2 is commonly stored as 512 and only WEXITSTATUS gives 2 back.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_text(dir_ / "stdout.txt");
    run.err = read_text(dir_ / "stderr.txt");
    // The capture files go away before the caller looks, so a test that lists the directory sees
    // what it put there and what vokc wrote. Removing `stdin.txt` when there was no input is
    // harmless, since fs::remove just returns false for an absent file.
    fs::remove(dir_ / "stdout.txt");
    fs::remove(dir_ / "stderr.txt");
    fs::remove(dir_ / "stdin.txt");
    return run;
  }

  // Runs vokc and expects success with nothing on standard error.
  std::string vokc_ok(const std::vector<std::string>& args) const {
    // The checks are EXPECT and not ASSERT because ASSERT can only be used in functions that
    // return void. After a failure the output is still returned and the test goes on, so a later
    // parse error may follow the real cause in the log; the first message carries vokc's standard
    // error.
    const Process run = vokc(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    return run.out;
  }

  // Set by `SetUp` before the test body runs. The bad-input test deletes and recreates it for each
  // of its cases, since `SetUp` runs once per test and not once per case.
  fs::path dir_;
};

// The library's own answer, computed in this process, for the encoder and options that vokc uses
// when no dimension or compiler option is given. Tests compare vokc's output with it, so a default
// changed on just one side, in the command line or in `EncoderConfig` and `CompilerOptions`, shows
// up as a difference.
Schedule default_schedule(std::uint64_t layers = 1) {
  const Result<Graph> graph = encoder_stack_graph(EncoderConfig{}, layers);
  EXPECT_TRUE(graph.has_value());
  const Result<Schedule> schedule = compile(*graph, CompilerOptions{});
  EXPECT_TRUE(schedule.has_value());
  return *schedule;
}

// The least memory any plan needs on each tile, counted the slow way: at every phase
// position, the sizes of the blocks live there added up.
std::map<std::uint16_t, std::uint64_t> brute_force_lower_bounds(const Schedule& schedule) {
  // A tile gets an entry only if some block on it is live at some position, so the size of the
  // result is also the number of tiles in use. The trace test depends on that when it counts its
  // counters. The cost is phases times allocations, which is fine for the small encoders used
  // here.
  std::map<std::uint16_t, std::uint64_t> bounds;
  // The bound is inclusive, so the position just after the last phase is counted too and a block
  // that lives until the end is seen there.
  for (std::uint64_t phase = 0; phase <= schedule.phases.size(); ++phase) {
    std::map<std::uint16_t, std::uint64_t> live;
    for (const Allocation& block : schedule.allocations) {
      // Both ends of a lifetime count: a block of 1,024 bytes live from 1 until 3 adds to phases
      // 1, 2 and 3. Where `live_until` lies before `live_from`, the max makes the block count at
      // the single phase `live_from`, so its memory is not lost from the sum.
      const std::uint64_t until = std::max(block.live_from, block.live_until);
      if (block.live_from <= phase && phase <= until) live[block.tile] += block.size;
    }
    // The peak is taken per tile over the phases, not summed over them. Indexing `bounds` creates
    // a missing tile with 0, so the first phase that has blocks on it sets the value.
    for (const auto& [tile, bytes] : live) bounds[tile] = std::max(bounds[tile], bytes);
  }
  return bounds;
}

// ---- JSON: read back into the library's records --------------------------------------

std::vector<TensorId> ids_of(const json& values) {
  // Keeps the order of the list, since an operand's position matters: the inputs of a matmul
  // cannot be swapped, and schedules are compared with ==.
  std::vector<TensorId> ids;
  for (const json& value : values) ids.push_back(TensorId{value.get<std::uint64_t>()});
  return ids;
}

// Turns the written name back into the enum. A name outside the four fails the EXPECT and is then
// read as `Replicated`, so the test is marked as failed with the unknown spelling in its message
// while the rest of the document is still read.
Sharding sharding_of(const std::string& name) {
  if (name == "rows") return Sharding::Rows;
  if (name == "columns") return Sharding::Columns;
  if (name == "heads") return Sharding::Heads;
  EXPECT_EQ(name, "replicated");
  return Sharding::Replicated;
}

// Rebuilds a whole `Schedule` from vokc's JSON so that tests can compare it with the library's
// through a single ==. Fields are fetched with `at`, which throws when one is absent, so a field
// dropped from the format fails the test instead of reading as zero. Lists are appended in file
// order, because phase numbers are positions in the list.
Schedule schedule_from_json(const json& document) {
  Schedule schedule;
  schedule.tile_count = document.at("tile_count").get<std::uint16_t>();
  for (const json& layout : document.at("layouts")) {
    schedule.layouts.push_back(Layout{TensorId{layout.at("tensor").get<std::uint64_t>()},
                                      layout.at("tiles").get<std::vector<std::uint16_t>>(),
                                      sharding_of(layout.at("sharding").get<std::string>()),
                                      layout.at("alignment").get<std::uint32_t>()});
  }
  for (const json& phase : document.at("phases")) {
    // A phase marked `exchange` carries transfers. Any other type is read as a compute phase,
    // whose missing `op` or `commands` would then throw.
    if (phase.at("type") == "exchange") {
      Exchange exchange;
      for (const json& t : phase.at("transfers")) {
        exchange.transfers.push_back(Transfer{t.at("source_tile").get<std::uint16_t>(),
                                              t.at("destination_tile").get<std::uint16_t>(),
                                              TensorId{t.at("tensor").get<std::uint64_t>()},
                                              t.at("bytes").get<std::uint32_t>()});
      }
      schedule.phases.emplace_back(exchange);
      continue;
    }
    // The command list starts empty and is filled below. The op id sits on the phase, while tile,
    // output, inputs and specialization sit on each command.
    Compute compute{OpId{phase.at("op").get<std::uint64_t>()}, {}};
    for (const json& c : phase.at("commands")) {
      const json& key = c.at("specialization");
      compute.commands.push_back(KernelCommand{
          c.at("tile").get<std::uint16_t>(), TensorId{c.at("output").get<std::uint64_t>()},
          ids_of(c.at("inputs")),
          SpecializationKey{key.at("operation").get<std::string>(),
                            key.at("shape").get<std::vector<std::uint64_t>>(),
                            key.at("worker_count").get<std::uint8_t>(), key.at("role").get<std::string>(),
                            key.at("alignment").get<std::uint32_t>()}});
    }
    schedule.phases.emplace_back(compute);
  }
  for (const json& a : document.at("allocations")) {
    schedule.allocations.push_back(Allocation{
        TensorId{a.at("tensor").get<std::uint64_t>()}, a.at("tile").get<std::uint16_t>(),
        a.at("address").get<std::uint32_t>(), a.at("size").get<std::uint32_t>(),
        a.at("live_from").get<std::uint64_t>(), a.at("live_until").get<std::uint64_t>()});
  }
  for (const json& peak : document.at("peak_sram")) {
    // Peaks are written as a list of tile and bytes pairs and become a map again here. If a tile
    // were listed twice the later value would replace the earlier one, so a repeated row is not
    // detected at this point.
    schedule.peak_sram[peak.at("tile").get<std::uint16_t>()] = peak.at("bytes").get<std::uint32_t>();
  }
  return schedule;
}

// Compares vokc's JSON for a two-layer encoder with the library in three ways: the options record,
// the schedule rebuilt from the file, and the tensor table entry by entry. It then runs the
// command again without `-o` to show that the two routes give the same bytes.
TEST_F(VokcTest, JsonHoldsTheLibrarysScheduleAndTensors) {
  const std::uint64_t layers = 2;
  const Result<Graph> graph = encoder_stack_graph(EncoderConfig{}, layers);
  ASSERT_TRUE(graph.has_value());
  const std::string first =
      vokc_ok({"compile", "--encoder", "--layers", "2", "--format", "json", "-o", "schedule.json"});
  // With `-o` the document goes to the file, so nothing may appear on standard output.
  EXPECT_EQ(first, "");
  const std::string text = read_text(dir_ / "schedule.json");
  const json document = json::parse(text);

  EXPECT_EQ(document.at("format"), "vokc-schedule");
  EXPECT_EQ(document.at("version"), 1);
  // The whole object is compared, so an extra option recorded for a default run fails as well. The
  // addresses are decimal in the file: 335872 is 0x52000 and 917504 is 0xe0000, the defaults that
  // `--help` shows in hexadecimal.
  EXPECT_EQ(document.at("options"),
            json::parse(R"({"tile_count": 64, "data_base": 335872, "data_limit": 917504})"));
  EXPECT_EQ(schedule_from_json(document), default_schedule(layers));
  // Equality with the library would not notice a mistake that both share, so the schedule read
  // from the file also goes through the rule checker, which returns its complaints as a list that
  // has to be empty.
  const std::vector<std::string> complaints =
      vok_testing::check_schedule(*graph, CompilerOptions{}, schedule_from_json(document));
  EXPECT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
  ASSERT_EQ(document.at("tensors").size(), graph->tensors.size());
  for (const Tensor& tensor : graph->tensors) {
    // The entry is looked up by position with the tensor's id, and the next check compares the id
    // it holds. Together they fix that the list is written in id order without gaps.
    const json& entry = document.at("tensors").at(tensor.id.value);
    EXPECT_EQ(entry.at("id"), tensor.id.value);
    EXPECT_EQ(entry.at("name"), tensor.name);
    EXPECT_EQ(entry.at("shape").get<Shape>(), tensor.shape);
  }
  EXPECT_EQ(document.at("tensors").at(0).at("kind"), "input");
  EXPECT_EQ(document.at("tensors").back().at("kind"), "output");

  // Stable across runs: the same bytes again, on standard output this time.
  EXPECT_EQ(vokc_ok({"compile", "--encoder", "--layers", "2", "--format", "json"}), text);
}

// ---- text ----------------------------------------------------------------------------

// The rows of the text summary's section `title`, split into cells, header row first.
std::vector<std::vector<std::string>> section_rows(const std::string& text, const std::string& title) {
  // Works as a small state machine: it skips lines until one begins with `title`, then collects
  // rows until the first blank line or the end of the text. The title line itself is not returned.
  // If the title is not found the result is empty, which the callers catch by asserting the number
  // of rows.
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (!inside) {
      inside = line.starts_with(title);
      continue;
    }
    if (line.empty()) break;
    // Cells are split at white space, so a value with a space in it takes two cells. Column
    // numbers used by callers count those pieces: a shape such as `[32, 64]` fills cells 3 and 4,
    // and the tile range after it is cell 5.
    std::istringstream cells(line);
    std::vector<std::string> row;
    for (std::string cell; cells >> cell;) row.push_back(cell);
    rows.push_back(row);
  }
  return rows;
}

// --placement and --received-pieces reach the compiler and are recorded in the JSON; the
// schedule is the library's and keeps every rule of the shared checker.
TEST_F(VokcTest, PlacementOptionsReachTheScheduleAndItsRecord) {
  const Graph graph = encoder_stack_graph(EncoderConfig{}, 2).value();
  // Pairs the arguments given to vokc with the library options they should amount to, and with the
  // part of the JSON record they should add.
  struct Case {
    std::vector<std::string> args;
    CompilerOptions options;
    const char* recorded;  // the options object, or "" for the defaults' own
  };
  // The record names placement and received pieces together as soon as either is given, so
  // `--placement balanced` alone is recorded with `planned`, and `--received-pieces planned` alone
  // is recorded with `packed`. Precision is recorded on its own terms, and `--precision f32`,
  // being the default, adds nothing to the object.
  const std::vector<Case> cases = {
      {{}, CompilerOptions{}, ""},
      {{"--placement", "balanced"}, CompilerOptions{.placement = Placement::Balanced},
       R"("placement": "balanced", "received_pieces": "planned")"},
      {{"--placement", "balanced", "--received-pieces", "unplanned"},
       CompilerOptions{.placement = Placement::Balanced, .received_pieces = ReceivedPieces::Unplanned},
       R"("placement": "balanced", "received_pieces": "unplanned")"},
      {{"--received-pieces", "planned"}, CompilerOptions{.received_pieces = ReceivedPieces::Planned},
       R"("placement": "packed", "received_pieces": "planned")"},
      {{"--precision", "bf16"}, CompilerOptions{.precision = Precision::BF16}, R"("precision": "bf16")"},
      {{"--precision", "f16", "--placement", "balanced"},
       CompilerOptions{.placement = Placement::Balanced, .precision = Precision::F16},
       R"("placement": "balanced", "received_pieces": "planned", "precision": "f16")"},
      {{"--precision", "f32"}, CompilerOptions{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = {"compile", "--encoder", "--layers", "2", "--format", "json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const json document = json::parse(vokc_ok(args));
    const Schedule schedule = schedule_from_json(document);
    // The options are applied in this process and the result must equal the schedule read back. An
    // option that vokc accepted and recorded but did not hand to the compiler would fail here, not
    // at the record.
    EXPECT_EQ(schedule, compile(graph, c.options).value());
    const std::vector<std::string> complaints = vok_testing::check_schedule(graph, c.options, schedule);
    EXPECT_TRUE(complaints.empty()) << vok_testing::joined(complaints);
    const std::string base = R"("tile_count": 64, "data_base": 335872, "data_limit": 917504)";
    // The expected object is put together as text and then parsed, so the comparison ignores the
    // order of keys. The comma is added only when the case records something, since a trailing
    // comma would not parse.
    EXPECT_EQ(document.at("options"),
              json::parse("{" + base + (*c.recorded != '\0' ? ", " + std::string(c.recorded) : "") + "}"));
  }
  const std::string text = vokc_ok({"compile", "--encoder", "--placement", "balanced"});
  EXPECT_NE(text.find("balanced, received pieces planned"), std::string::npos);
  // The default summary must stay silent about received pieces, so the line found just above
  // appears because the option was given.
  EXPECT_EQ(vokc_ok({"compile", "--encoder"}).find("received pieces"), std::string::npos);
  const std::string page = vokc_ok({"compile", "--encoder", "--placement", "balanced", "--format", "html"});
  EXPECT_NE(page.find("Compiled with balanced placement, received pieces planned."), std::string::npos);
}


// vokc fit gives the library's answer: a tile count that fits while one fewer does not
// (above the lower bound), with the figures of the schedule there; --tiles measures one
// count; graph errors pass through.
TEST_F(VokcTest, FitFindsTheSmallestTileCountTheSearchReaches) {
  const Graph graph = encoder_stack_graph(EncoderConfig{}, 4).value();
  // The window runs from the default base 0x52000 to 0x60000, which is 57,344 bytes per tile
  // instead of the default 581,632. The four-layer stack then needs many tiles and the search has
  // real work to do.
  const CompilerOptions options{.data_limit = 0x60000, .placement = Placement::Balanced};
  const FitResult found = fit(graph, options).value();
  ASSERT_TRUE(found.tile_count.has_value());
  const std::string out =
      vokc_ok({"fit", "--encoder", "--layers", "4", "--data-limit", "0x60000", "--placement", "balanced"});
  EXPECT_TRUE(out.starts_with("fits on " + std::to_string(*found.tile_count) +
                              " tiles (balanced placement, received pieces planned)\n"))
      << out;
  // Compiles once more at the tile count that was found, since the figures in vokc's answer, the
  // highest peak and the balance bound, have to be those of that schedule.
  CompilerOptions at = options;
  at.tile_count = *found.tile_count;
  const Schedule schedule = compile(graph, at).value();
  std::uint32_t highest = 0;
  for (const auto& [tile, peak] : schedule.peak_sram) highest = std::max(highest, peak);
  EXPECT_NE(out.find("highest peak: " + std::to_string(highest) + " bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("perfect-balance bound: " + std::to_string(balance_bound(schedule)) + " bytes"),
            std::string::npos);
  // One tile fewer must fail to compile, which shows that the count is not merely one that fits.
  // When the answer equals the lower bound there is nothing to try, as no plan can go below the
  // bound.
  if (*found.tile_count > found.lower_bound) {
    at.tile_count = *found.tile_count - 1;
    EXPECT_FALSE(compile(graph, at).has_value());
  }

  // A limit of 0x53000 leaves 4,096 bytes on a single tile, far less than the encoder needs. With
  // `--tiles` the command measures that count and does not search for another, so it reports
  // failure with status 1 and an empty standard output.
  const Process one = vokc({"fit", "--encoder", "--tiles", "1", "--data-limit", "0x53000"});
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "");
  EXPECT_TRUE(one.err.starts_with("vokc: encoder: does not fit on 1 tile: tile 0 needs ")) << one.err;
  EXPECT_TRUE(vokc_ok({"fit", "--encoder", "--tiles", "64"}).starts_with("fits on 64 tiles (packed placement"));
  // One tile is "1 tile", in the search's answer and bound as in a measured count.
  const std::vector<std::string> small = {"fit", "--encoder", "--sequence", "4", "--hidden", "8", "--heads", "1",
                                          "--feed-forward", "8"};
  const std::string searched = vokc_ok(small);
  EXPECT_TRUE(searched.starts_with("fits on 1 tile (packed placement")) << searched;
  EXPECT_NE(searched.find("\nlower bound: 1 tile (the tensors"), std::string::npos) << searched;
  // The same small encoder with the tile count given, so the measured answer can be compared with
  // the searched one; both have to use the singular `1 tile`.
  std::vector<std::string> measured = small;
  measured.insert(measured.end(), {"--tiles", "1"});
  EXPECT_TRUE(vokc_ok(measured).starts_with("fits on 1 tile (packed placement"));
}

// Checks the text summary section by section against the library's graph and schedule. The peak
// memory section is compared with `brute_force_lower_bounds`, which works from the allocations
// alone, so the bound column is not checked against the code that printed it.
TEST_F(VokcTest, TextListsTensorsPhasesAndEveryTilesPeakBesideItsLowerBound) {
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const Schedule schedule = default_schedule();
  const std::string text = vokc_ok({"compile", "--encoder"});

  const auto tensors = section_rows(text, "tensors");
  // One row more than there are tensors, for the header. The rows below are found at `id + 1` for
  // the same reason.
  ASSERT_EQ(tensors.size(), graph->tensors.size() + 1);
  for (const Tensor& tensor : graph->tensors) {
    SCOPED_TRACE(tensor.name);
    const std::vector<std::string>& row = tensors[tensor.id.value + 1];
    EXPECT_EQ(row.at(1), tensor.name);
    std::ostringstream shape;
    write_shape(shape, tensor.shape);
    EXPECT_NE(text.find(tensor.name), std::string::npos);
    // The shape "[32, 64]" splits into two cells at its space.
    EXPECT_EQ(row.at(3) + " " + row.at(4), shape.str());
    // Every tensor of this encoder is spread over tiles that begin at 0, so the cell reads as `0-`
    // and the last tile. A tensor on one tile would not fit this form; the default configuration
    // has none.
    EXPECT_EQ(row.at(5), "0-" + std::to_string(schedule.layouts[tensor.id.value].tiles.back()));
  }

  const auto phases = section_rows(text, "phases");
  ASSERT_EQ(phases.size(), schedule.phases.size() + 1);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    SCOPED_TRACE(p);
    const std::vector<std::string>& row = phases[p + 1];
    // The cells depend on the phase type. For an exchange, cell 2 is the number of transfers; for
    // a compute phase, cell 2 is the op's name and cell 3 the kernel, taken from the first
    // command.
    if (const auto* exchange = std::get_if<Exchange>(&schedule.phases[p])) {
      EXPECT_EQ(row.at(1), "exchange");
      EXPECT_EQ(row.at(2), std::to_string(exchange->transfers.size()));
    } else {
      const Compute& compute = std::get<Compute>(schedule.phases[p]);
      EXPECT_EQ(row.at(2), graph->ops[compute.op.value].name);
      EXPECT_EQ(row.at(3), compute.commands.front().specialization.operation);
    }
  }

  // Every tile with blocks is in exactly one group row, with its peak and lower bound.
  const auto bounds = brute_force_lower_bounds(schedule);
  // Maps each tile to the text of its peak and its lower bound. Rows of the table cover groups of
  // tiles, so they are spread out here before being compared tile by tile.
  std::map<std::uint16_t, std::pair<std::string, std::string>> listed;
  const auto peaks = section_rows(text, "peak memory per tile");
  for (std::size_t r = 1; r < peaks.size(); ++r) {
    const std::vector<std::string>& row = peaks[r];
    // A group is written as a range such as `0-31` or as one tile such as `5`. Without a dash,
    // `find` gives npos, the substr then takes the whole cell, and `last` is set to `first`.
    const std::size_t dash = row.at(0).find('-');
    const int first = std::stoi(row.at(0).substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(row.at(0).substr(dash + 1));
    for (int tile = first; tile <= last; ++tile) {
      // `emplace` reports false when the tile is already present, so overlapping groups fail here.
      // Together with the size check after the loop and the lookups by `at`, each tile that has a
      // peak is covered exactly once.
      EXPECT_TRUE(listed.emplace(tile, std::pair(row.at(2), row.at(3))).second) << tile;
    }
  }
  ASSERT_EQ(listed.size(), schedule.peak_sram.size());
  for (const auto& [tile, peak] : schedule.peak_sram) {
    SCOPED_TRACE(tile);
    EXPECT_EQ(listed.at(tile).first, std::to_string(peak));
    EXPECT_EQ(listed.at(tile).second, std::to_string(bounds.at(tile)));
  }
  // The window is 581,632 bytes; the highest peak's share of it, to two places.
  const std::uint32_t highest = std::max_element(schedule.peak_sram.begin(), schedule.peak_sram.end(),
                                                 [](auto a, auto b) { return a.second < b.second; })
                                    ->second;
  // 917,504 minus 335,872 gives the 581,632 bytes of the window. A peak of 58,163 bytes, for
  // example, would be printed as 10.00%.
  char share[32];
  std::snprintf(share, sizeof share, "%.2f%%", 100.0 * highest / 581632.0);
  // Several tiles may share the highest peak. The summary is expected to name tile 0, the first of
  // them.
  EXPECT_NE(text.find(std::to_string(highest) + " bytes on tile 0, " + share + " of the window"),
            std::string::npos)
      << text;
}

// ---- trace ---------------------------------------------------------------------------

TEST_F(VokcTest, TraceHasOneThreadPerTileSlicesPerPhaseAndLiveByteCounters) {
  // The trace uses the trace-event JSON format, in which `ph` gives the kind of event: M for
  // metadata, C for counters and X for complete slices. The loop sorts events by kind and gathers
  // totals, and the totals are compared with the schedule after it.
  const Schedule schedule = default_schedule();
  const json trace = json::parse(vokc_ok({"compile", "--encoder", "--format", "trace"}));
  const json& events = trace.at("traceEvents");

  std::set<std::uint64_t> named_threads;
  std::size_t compute_slices = 0;
  // Bytes are added up per phase over all tiles. A single slice cannot be checked alone without
  // redoing the per-tile sums, but the phase totals have to match the schedule's transfers in both
  // directions.
  std::map<std::uint64_t, std::uint64_t> bytes_sent_per_phase;
  std::map<std::uint64_t, std::uint64_t> bytes_received_per_phase;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> counters;
  bool process_named = false;
  for (const json& event : events) {
    SCOPED_TRACE(event.dump());
    // An ASSERT leaves the test here, because the code below reads these fields with `at` and
    // would throw without saying which event lacked which key.
    for (const char* key : {"name", "ph", "pid", "tid"}) ASSERT_TRUE(event.contains(key)) << key;
    const std::string ph = event.at("ph");
    if (ph == "M") {
      if (event.at("name") == "process_name") process_named = true;
      if (event.at("name") == "thread_name") named_threads.insert(event.at("tid").get<std::uint64_t>());
      continue;
    }
    if (ph == "C") {
      ASSERT_EQ(event.at("args").size(), 1U);
      counters[event.at("name")].emplace_back(event.at("ts").get<std::uint64_t>(),
                                              event.at("args").at("bytes").get<std::uint64_t>());
      continue;
    }
    // Metadata and counters have been handled above, so whatever is left must be a slice. A new
    // kind of event in the output fails here until the test is taught about it.
    ASSERT_EQ(ph, "X");
    EXPECT_EQ(event.at("dur"), 1);
    const std::uint64_t ts = event.at("ts").get<std::uint64_t>();
    // The timestamp is the phase's index and not a time: every slice is one unit long, so phase 3
    // covers 3 to 4. This check also guards the indexing of `schedule.phases` just below.
    ASSERT_LT(ts, schedule.phases.size());
    // The set holds the threads named so far, so this also requires each tile's `thread_name`
    // event to come before its first slice in the file.
    EXPECT_TRUE(named_threads.contains(event.at("tid").get<std::uint64_t>()));
    if (const auto* compute = std::get_if<Compute>(&schedule.phases[ts])) {
      ++compute_slices;
      EXPECT_EQ(event.at("args").at("op"), compute->op.value);
      // The kernel label is the operation followed by a space and the shape in brackets. Requiring
      // ` [` keeps an operation whose name is merely the beginning of another from matching.
      EXPECT_TRUE(event.at("args").at("kernel").get<std::string>().starts_with(
          compute->commands.front().specialization.operation + " ["));
    } else {
      bytes_sent_per_phase[ts] += event.at("args").at("bytes_sent").get<std::uint64_t>();
      bytes_received_per_phase[ts] += event.at("args").at("bytes_received").get<std::uint64_t>();
    }
  }
  EXPECT_TRUE(process_named);
  EXPECT_EQ(named_threads.size(), 64U);

  std::size_t commands = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = std::get_if<Compute>(&schedule.phases[p])) {
      commands += compute->commands.size();
      continue;
    }
    std::uint64_t bytes = 0;
    // Every transfer leaves one tile and reaches one tile, so its bytes appear once in the sent
    // total and once in the received total, and both have to equal this sum.
    for (const Transfer& transfer : std::get<Exchange>(schedule.phases[p]).transfers) bytes += transfer.bytes;
    EXPECT_EQ(bytes_sent_per_phase[p], bytes) << p;
    EXPECT_EQ(bytes_received_per_phase[p], bytes) << p;
  }
  // There is one compute slice for each kernel command, not one for each phase, since every
  // command runs on its own tile's thread.
  EXPECT_EQ(compute_slices, commands);

  // One counter per tile; its highest value is the tile's lower bound and it ends at 0.
  const auto bounds = brute_force_lower_bounds(schedule);
  ASSERT_EQ(counters.size(), bounds.size());
  for (const auto& [tile, bound] : bounds) {
    SCOPED_TRACE(tile);
    const auto& steps = counters.at("live bytes tile " + std::to_string(tile));
    std::uint64_t highest = 0;
    for (const auto& [ts, bytes] : steps) highest = std::max(highest, bytes);
    EXPECT_EQ(highest, bound);
    // The last step must bring the counter back to 0: everything that became live on the tile has
    // been released by the end of the trace.
    EXPECT_EQ(steps.back().second, 0U);
    // Pairs compare by time first and then by bytes, so the steps must run forward in time, and
    // where two share a timestamp the later one must not be lower.
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  }
}

// ---- SVG -----------------------------------------------------------------------------

#ifdef VOKC_HAVE_EXPAT
struct SvgCount {
  // These fields are filled by the expat handlers in `parse_svg`, which receive a pointer to this
  // object. `rects` counts start tags by element name, whatever the rectangle stands for in the
  // picture.
  std::size_t rects = 0;
  std::vector<std::string> titles;
  // True between the start and end tags of a `title`, so that text elsewhere, such as the labels
  // in the drawing, is not collected.
  bool in_title = false;
};

// Parses `text` as XML; counts the <rect> elements and collects the <title> texts.
SvgCount parse_svg(const std::string& text) {
  SvgCount count;
  XML_Parser parser = XML_ParserCreate(nullptr);
  // Expat takes plain C callbacks, so the lambdas capture nothing and reach the result through
  // this pointer. It points to the local `count`, which outlives the parse.
  XML_SetUserData(parser, &count);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* svg = static_cast<SvgCount*>(data);
        // The parser was created without namespace handling and so reports names as written,
        // `rect`. The longer form is how expat would give the name with the namespace joined to it
        // by a space.
        if (std::string(name) == "http://www.w3.org/2000/svg rect" || std::string(name) == "rect") ++svg->rects;
        if (std::string(name) == "title") {
          svg->in_title = true;
          // The entry is added at the start tag, so an empty `title` still counts and the text
          // handler has an element to append to.
          svg->titles.emplace_back();
        }
      },
      [](void* data, const XML_Char* name) {
        if (std::string(name) == "title") static_cast<SvgCount*>(data)->in_title = false;
      });
  // Expat may hand over one run of text in several pieces, for instance around an entity such as
  // `&amp;`. The pieces are therefore appended, not stored as separate titles.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* chars, int length) {
    auto* svg = static_cast<SvgCount*>(data);
    if (svg->in_title) svg->titles.back().append(chars, static_cast<std::size_t>(length));
  });
  // The final argument 1 marks this buffer as the whole document, so an element left open at the
  // end is an error and not a wait for more input.
  const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  // The error text and line number come from the parser, so they are read before it is freed
  // below.
  EXPECT_TRUE(parsed) << XML_ErrorString(XML_GetErrorCode(parser)) << " at line "
                      << XML_GetCurrentLineNumber(parser);
  XML_ParserFree(parser);
  return count;
}
#endif

// Compares the picture with the allocations of one tile: as many rectangles and titles as there
// are blocks on it, in the order in which the schedule lists them. The last part draws all tiles
// at once and expects one bar for each tile that has a peak.
TEST_F(VokcTest, SvgDrawsOneRectanglePerBlockOfTheChosenTile) {
#ifndef VOKC_HAVE_EXPAT
  GTEST_SKIP() << "built without expat";
#else
  const Result<Graph> graph = encoder_graph(EncoderConfig{});
  ASSERT_TRUE(graph.has_value());
  const Schedule schedule = default_schedule();
  struct Case {
    std::vector<std::string> tile_args;
    std::uint16_t tile;
  };
  // Without --tile the busiest tile is drawn: tile 0 holds the highest peak first.
  for (const Case& c : {Case{{}, 0}, Case{{"--tile", "20"}, 20}, Case{{"--tile", "0x3f"}, 63}}) {
    SCOPED_TRACE(c.tile);
    std::vector<std::string> args = {"compile", "--encoder", "--format", "svg"};
    // `--tile` reads hexadecimal as well, so `0x3f` has to choose tile 63, the last of the 64.
    args.insert(args.end(), c.tile_args.begin(), c.tile_args.end());
    const SvgCount svg = parse_svg(vokc_ok(args));
    std::vector<std::string> expected_names;
    for (const Allocation& block : schedule.allocations) {
      // A tile holds only some of the schedule's blocks. The expected names are gathered in
      // allocation order because the title check below goes by index.
      if (block.tile == c.tile) expected_names.push_back(graph->tensors[block.tensor.value].name);
    }
    ASSERT_EQ(svg.rects, expected_names.size());
    ASSERT_EQ(svg.titles.size(), expected_names.size());
    for (std::size_t i = 0; i < expected_names.size(); ++i) {
      // Every block of this encoder takes 1,024 bytes on its tile, so the size is fixed in the
      // expected text. The address is left open after `0x`.
      EXPECT_TRUE(svg.titles[i].starts_with(expected_names[i] + ": 1024 B at 0x")) << svg.titles[i];
    }
  }
  const SvgCount bars = parse_svg(vokc_ok({"compile", "--encoder", "--format", "svg", "--tile", "all"}));
  EXPECT_EQ(bars.rects, schedule.peak_sram.size());
#endif
}

// ---- graph files ---------------------------------------------------------------------

TEST_F(VokcTest, ExportedEncoderCompilesToTheSameSchedule) {
  EXPECT_EQ(vokc_ok({"export", "--encoder", "-o", "encoder.json"}), "");
  // The graph goes out to a file and back in, and the two JSON documents are compared as text.
  // That covers ids, names and order, and not just the schedule.
  EXPECT_EQ(vokc_ok({"compile", "--graph", "encoder.json", "--format", "json"}),
            vokc_ok({"compile", "--encoder", "--format", "json"}));

  // A stack reads back into a graph that exports to the same file again.
  const std::string stack = vokc_ok({"export", "--encoder", "--layers", "3", "--hidden", "32"});
  write_text(dir_ / "stack.json", stack);
  EXPECT_EQ(vokc_ok({"export", "--graph", "stack.json"}), stack);
  // Layers are numbered from 0, so the third layer's tensors begin with `layer2.`.
  EXPECT_NE(stack.find("\"layer2.ffn_residual\""), std::string::npos);
  EXPECT_EQ(vokc(std::vector<std::string>{"compile", "--graph", "stack.json"}).status, 0);
}

// Builds one graph twice, from a file and with the `Graph` builder, and compares the compiled
// schedules. The builder calls must follow the order of the file, because tensor ids are handed
// out in order: x 0, w 1, y 2, t 3, n 4, s 5 and z 6.
TEST_F(VokcTest, HandWrittenGraphFileBuildsTheSameGraphAsTheBuilder) {
  // Inputs by name and by id; every payload kind; a name that JSON, XML and the
  // terminal must escape.
  const std::string odd_name = "w \"<1>\"\t\xc3\xa9&";
  write_text(dir_ / "small.json", R"({"format": "vokc-graph", "version": 1,
    "tensors": [{"name": "x", "kind": "input", "shape": [4, 64]},
                {"name": "w \"<1>\"\t\u00e9&", "kind": "weight", "shape": [64, 128]}],
    "ops": [{"name": "y", "kind": "matmul", "inputs": ["x", 1]},
            {"name": "t", "kind": "transpose", "inputs": ["y"], "permutation": [1, 0]},
            {"name": "n", "kind": "layer_norm", "inputs": [3], "epsilon": 0.001},
            {"name": "s", "kind": "softmax", "inputs": ["n"], "axis": 1},
            {"name": "z", "kind": "gelu", "inputs": ["s"]}],
    "outputs": ["z", 2]})");
  Graph expected;
  const TensorId x = expected.input("x", {4, 64});
  const TensorId w = expected.weight(odd_name, {64, 128});
  const TensorId y = *expected.matmul("y", x, w);
  const TensorId t = *expected.transpose("t", y, {1, 0});
  const TensorId n = *expected.layer_norm("n", t, 0.001F);
  const TensorId s = *expected.softmax("s", n, 1);
  // Outputs are marked in the order of the file's list, z before y, although y was made first.
  expected.mark_output(*expected.gelu("z", s));
  expected.mark_output(y);

  const json from_file = json::parse(vokc_ok({"compile", "--graph", "small.json", "--format", "json"}));
  const Result<Schedule> schedule = compile(expected, CompilerOptions{});
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule_from_json(from_file), *schedule);
  // The schedule holds ids and no names, so the names are compared separately. This is where the
  // decoded odd name is checked.
  for (const Tensor& tensor : expected.tensors) {
    EXPECT_EQ(from_file.at("tensors").at(tensor.id.value).at("name"), tensor.name);
  }
  const json trace = json::parse(vokc_ok({"compile", "--graph", "small.json", "--format", "trace"}));
  EXPECT_FALSE(trace.at("traceEvents").empty());
  // The export refers to the odd name by name and reads back to the same file.
  const std::string exported = vokc_ok({"export", "--graph", "small.json"});
  write_text(dir_ / "exported.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "exported.json"}), exported);
#ifdef VOKC_HAVE_EXPAT
  const SvgCount svg = parse_svg(vokc_ok({"compile", "--graph", "small.json", "--format", "svg"}));
  // The first seven bytes are `w "<1>"`, which ends just before the tab. They include the
  // characters that XML must escape, and expat has turned them back into plain text by now.
  EXPECT_TRUE(std::any_of(svg.titles.begin(), svg.titles.end(),
                          [&](const std::string& title) { return title.starts_with(odd_name.substr(0, 7)); }));
#endif
}

// ---- reference -----------------------------------------------------------------------

std::vector<float> formula_input(const EncoderConfig& config) {
  // The input that `reference` uses when no file is given: element i is (i - 9) / 16. It begins at
  // -0.5625, reaches 0 at i = 9 and 1 at i = 25. Dividing by 16 is exact in binary, so the values
  // survive being written to a file and read back.
  std::vector<float> input(config.sequence * config.hidden);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = (static_cast<float>(i) - 9.0F) / 16.0F;
  return input;
}

std::string checksum_text(const std::vector<float>& values) {
  // The sum starts from -0.0 because that leaves any first value unchanged: -0.0 plus -0.0 is
  // -0.0, while a start at +0.0 would turn it into +0.0. Adding in order and in float matters too,
  // since another order can round differently.
  float sum = -0.0F;
  for (const float value : values) sum += value;
  std::ostringstream text;
  // Nine significant digits are enough to tell any two floats apart, so the text reads back to the
  // same sum.
  text << std::setprecision(9) << sum;
  return text.str();
}

// Runs `reference` three ways for a small encoder and for the default one: printing the checksum,
// writing the values, and writing them from an input file. The expected values come from the
// library with the same deterministic weights.
TEST_F(VokcTest, ReferencePrintsTheChecksumOrWritesTheOutput) {
  for (const EncoderConfig config :
       {EncoderConfig{.sequence = 4, .hidden = 8, .heads = 2, .feed_forward = 16}, EncoderConfig{}}) {
    SCOPED_TRACE(config.sequence);
    const std::vector<std::string> dims = {
        "--sequence", std::to_string(config.sequence), "--hidden", std::to_string(config.hidden),
        "--heads", std::to_string(config.heads), "--feed-forward", std::to_string(config.feed_forward)};
    const Result<std::vector<float>> expected =
        encoder_reference(config, formula_input(config), EncoderWeights::deterministic(config));
    ASSERT_TRUE(expected.has_value());

    std::vector<std::string> args = {"reference"};
    args.insert(args.end(), dims.begin(), dims.end());
    const std::string printed = vokc_ok(args);
    // Both sides are parsed back to float before they are compared, so the check is about the
    // value and not its spelling; stof stops at the first character that is not part of the
    // number.
    EXPECT_EQ(std::stof(printed), std::stof(checksum_text(*expected))) << printed;

    // The same arguments with `-o` added: the checksum is no longer printed and the file holds all
    // the values as one flat array.
    args.insert(args.end(), {"-o", "output.json"});
    EXPECT_EQ(vokc_ok(args), "");
    std::vector<float> written;
    for (const json& value : json::parse(read_text(dir_ / "output.json"))) {
      written.push_back(value.get<float>());
    }
    EXPECT_EQ(written, *expected);

    // The formula's values given as a file give the same output.
    write_text(dir_ / "input.json", json(formula_input(config)).dump());
    // The argument list is built afresh here, since the earlier one already ends in `-o
    // output.json`. `input.json` holds the formula's own values, so the two output files have to
    // agree byte for byte.
    args = {"reference", "--input", "input.json", "-o", "from_file.json"};
    args.insert(args.end(), dims.begin(), dims.end());
    EXPECT_EQ(vokc_ok(args), "");
    EXPECT_EQ(read_text(dir_ / "from_file.json"), read_text(dir_ / "output.json"));
  }
}

// ---- bad input -----------------------------------------------------------------------

std::string graph_with(const std::string& tensors, const std::string& ops, const std::string& outputs) {
  // Puts a graph file together from the insides of its three lists, without the surrounding
  // brackets. An empty string gives an empty list, and several entries are joined by the caller
  // with commas. The optional `format` field is left out, while `version` is required.
  return R"({"version": 1, "tensors": [)" + tensors + R"(], "ops": [)" + ops + R"(], "outputs": [)" +
         outputs + "]}";
}

// With `kX` alone the tensor is id 0 and the first op's result is id 1. With `kX` and `kW`
// together the result is id 2. The `outputs` argument of the cases below follows this count.
const std::string kX = R"({"name": "x", "kind": "input", "shape": [4, 64]})";
// Fits `kX` in one order: x times w is [4, 64] by [64, 128]. Swapping them gives 128 against 4,
// which the cases use to provoke the builder's shape error.
const std::string kW = R"({"name": "w", "kind": "weight", "shape": [64, 128]})";

// One bad input and the reaction expected from vokc. Status 2 stands for a wrong command line,
// which is answered with a pointer to `--help`; status 1 stands for a command that was understood
// but whose file, graph or memory window did not work out.
struct BadInput {
  const char* what;
  std::string file;  // written to graph.json unless empty
  std::vector<std::string> args;
  int status;
  std::string message;  // the whole first line of standard error
};

// Messages with figures can be checked by hand. With `--layers 4` the input takes 32 x 64 x 4 =
// 8,192 bytes, and each layer's weights take 4 x 16,384 + 2 x 65,536 = 196,608, which makes
// 794,624 in all. Two tiles with windows of 57,344 bytes offer 114,688. A limit of 0x52400 leaves
// 1,024 bytes above the base 0x52000.
TEST_F(VokcTest, BadInputGetsAClearMessageAStatusAndNoOutputFile) {
  // Starts with one item, and the loop adds 199,999 more. The message for this case has to name
  // the type alone; echoing the array would run far past the length limit checked below.
  std::string flat = "1";  // 200,000 items
  for (int i = 1; i < 200000; ++i) flat += ",1";
  // Columns count from 1. `{"version": 1,` is 14 characters long, so its end is reported at column
  // 15. In the nested case `{"format": ` takes 11 columns and the object is the first level; the
  // brackets from column 12 to 74 bring the depth to 64, and the one at column 75 is the first too
  // many.
  const std::vector<BadInput> cases = {
      {"missing file", "", {"compile", "--graph", "missing.json"}, 1,
       "vokc: missing.json: cannot open: No such file or directory"},
      {"malformed JSON", R"({"version": 1,)", {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: line 1, column 15: syntax error while parsing object key - unexpected end "
       "of input; expected string literal"},
      {"not an object", "[1]", {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: top level: expected an object, got array"},
      {"missing version", R"({"tensors": [], "ops": [], "outputs": []})", {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: top level: missing field \"version\""},
      {"wrong list type", R"({"version": 1, "tensors": {}, "ops": [], "outputs": []})",
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors: expected an array, got object"},
      {"string dimension", graph_with(R"({"name": "x", "kind": "input", "shape": [4, "8"]})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/shape/1 (tensor \"x\"): expected a non-negative integer, got string"},
      {"negative dimension", graph_with(R"({"name": "x", "kind": "input", "shape": [-4, 8]})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/shape/0 (tensor \"x\"): negative number -4 where a non-negative "
       "integer is expected"},
      {"fractional axis", graph_with(kX, R"({"name": "s", "kind": "softmax", "inputs": ["x"], "axis": 0.5})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/axis (op \"s\"): fractional number 0.5 where an integer is expected"},
      {"dimension beyond 64 bits",
       graph_with(R"({"name": "x", "kind": "input", "shape": [18446744073709551616]})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/shape/0 (tensor \"x\"): number 1.8446744073709552e+19 out of "
       "range (largest 18446744073709551615)"},
      {"epsilon beyond float", graph_with(kX, R"({"name": "n", "kind": "layer_norm", "inputs": ["x"], "epsilon": 1e39})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/epsilon (op \"n\"): number 1e+39 out of range for a 32-bit float"},
      {"epsilon beyond double", graph_with(kX, R"({"name": "n", "kind": "layer_norm", "inputs": ["x"], "epsilon": 1e400})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/epsilon: line 1, column 151: number 1e400 out of range"},
      {"unknown tensor kind", graph_with(R"({"name": "b", "kind": "bias", "shape": [4]})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/kind (tensor \"b\"): unknown tensor kind \"bias\" (expected input or weight)"},
      {"unknown op kind", graph_with(kX + "," + kX, R"({"name": "m", "kind": "elu", "inputs": [0, 1]})", "2"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/kind (op \"m\"): unknown op kind \"elu\" (expected matmul, add, "
       "mul, reshape, transpose, layer_norm, softmax, gelu, relu, sigmoid, silu, tanh, leaky_relu, "
       "gelu_erf, sub, div, add_broadcast, mul_broadcast, rms_norm, batch_matmul, slice, concat, "
       "gather_rows, conv2d, max_pool2d, global_avg_pool, where, map, binary, reduce, pad, expand, "
       "strided_slice, gather, gather_elements or resize)"},
      {"leaky_relu alpha beyond float",
       graph_with(kX, R"({"name": "l", "kind": "leaky_relu", "inputs": ["x"], "alpha": -1e39})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/alpha (op \"l\"): number -1e+39 out of range for a 32-bit float"},
      {"leaky_relu without alpha", graph_with(kX, R"({"name": "l", "kind": "leaky_relu", "inputs": ["x"]})", "1"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /ops/0 (op \"l\"): missing field \"alpha\""},
      {"payload on an activation", graph_with(kX, R"({"name": "r", "kind": "relu", "inputs": ["x"], "alpha": 1})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"r\"): unexpected field \"alpha\" for kind relu"},
      // Tensor operations and i32 inputs.
      {"slice without end", graph_with(kX, R"({"name": "s", "kind": "slice", "inputs": ["x"], "axis": 0, "start": 1})", "1"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /ops/0 (op \"s\"): missing field \"end\""},
      {"slice rule", graph_with(kX, R"({"name": "s", "kind": "slice", "inputs": ["x"], "axis": 0, "start": 1, "end": 9})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"s\"): s: slice [1, 9) is empty or out of range for dimension 4"},
      {"concat of none", graph_with(kX, R"({"name": "c", "kind": "concat", "inputs": [], "axis": 0})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/inputs (op \"c\"): concat takes 1 input or more, got 0"},
      {"payload on batch_matmul", graph_with(kX + "," + kW, R"({"name": "b", "kind": "batch_matmul", "inputs": ["x", "w"], "axis": 0})", "2"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"b\"): unexpected field \"axis\" for kind batch_matmul"},
      {"gather_rows operand count", graph_with(kW, R"({"name": "g", "kind": "gather_rows", "inputs": ["w"]})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/inputs (op \"g\"): gather_rows takes 2 inputs, got 1"},
      {"gather_rows of f32 ids", graph_with(kX + "," + kW, R"({"name": "g", "kind": "gather_rows", "inputs": ["w", "x"]})", "2"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /ops/0 (op \"g\"): g: gather ids must be i32"},
      {"i32 weight", graph_with(R"({"name": "w", "kind": "weight", "shape": [2], "dtype": "i32"})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/dtype (tensor \"w\"): unknown weight dtype \"i32\" (expected f32, f16 or bf16)"},
      {"unknown dtype", graph_with(R"({"name": "x", "kind": "input", "shape": [2], "dtype": "f64"})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /tensors/0/dtype (tensor \"x\"): unknown input dtype \"f64\" (expected f32, f16, bf16, "
       "i8, u8, i32, i64 or bool)"},
      {"unknown tensor name", graph_with(kX + "," + kW, R"({"name": "y", "kind": "matmul", "inputs": ["x", "w2"]})", "2"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/inputs/1 (op \"y\"): unknown tensor \"w2\""},
      {"ambiguous tensor name", graph_with(kX + "," + kX, R"({"name": "g", "kind": "gelu", "inputs": ["x"]})", "2"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/inputs/0 (op \"g\"): ambiguous tensor name \"x\" (tensors 0, 1); refer to it by id"},
      {"payload on the wrong kind", graph_with(kX, R"({"name": "g", "kind": "gelu", "inputs": ["x"], "axis": 1})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"g\"): unexpected field \"axis\" for kind gelu"},
      {"missing payload", graph_with(kX, R"({"name": "s", "kind": "softmax", "inputs": ["x"]})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"s\"): missing field \"axis\""},
      {"operand count", graph_with(kX, R"({"name": "a", "kind": "add", "inputs": ["x"]})", "1"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0/inputs (op \"a\"): add takes 2 inputs, got 1"},
      {"builder shape rule", graph_with(kX + "," + kW, R"({"name": "y", "kind": "matmul", "inputs": ["w", "x"]})", "2"),
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /ops/0 (op \"y\"): y: incompatible matmul [64, 128] x [4, 64]"},
      {"builder unknown id", graph_with(kX, R"({"name": "g", "kind": "gelu", "inputs": [7]})", "1"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /ops/0 (op \"g\"): g: unknown input"},
      {"validation", graph_with(R"({"name": "e", "kind": "input", "shape": []})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: invalid tensor e"},
      {"no outputs", graph_with(kX, "", ""), {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: graph has no outputs"},
      {"memory", "", {"compile", "--encoder", "--data-limit", "0x52400"}, 1,
       "vokc: encoder: tile 0 exceeds data limit allocating wq; tile 0 needs 9216 bytes at phase 1 against a "
       "window of 1024 bytes (largest live there: input 1024 bytes, wq 1024 bytes, wk 1024 bytes); "
       "--placement balanced or more --tiles may help"},
      {"memory, balanced", "", {"compile", "--encoder", "--data-limit", "0x52400", "--placement", "balanced"}, 1,
       "vokc: encoder: tile 0 exceeds data limit allocating wo; tile 0 needs 9216 bytes at phase 6 against a "
       "window of 1024 bytes (largest live there: input 1024 bytes, wv 1024 bytes, wo 1024 bytes); "
       "more --tiles may help (vokc fit finds how many)"},
      {"stack too large for every window", "",
       {"compile", "--encoder", "--layers", "4", "--tiles", "2", "--data-limit", "0x60000", "--placement", "balanced"},
       1,
       "vokc: encoder: --layers 4 cannot fit: the input and the weights of every layer are live from the first "
       "phase and need 794624 bytes over the 2 tiles, more than their windows of 114688 bytes"},
      {"unknown placement", "", {"compile", "--encoder", "--placement", "spread"}, 2,
       "vokc: --placement: spread not in {packed,balanced}"},
      {"unknown received pieces", "", {"fit", "--encoder", "--received-pieces", "some"}, 2,
       "vokc: --received-pieces: some not in {planned,unplanned}"},
      {"fit: nothing fits", "", {"fit", "--encoder", "--data-limit", "0x52010"}, 1,
       "vokc: encoder: no tile count up to 65535 fits: tile 0 needs 9216 bytes at phase 1 against a window of "
       "16 bytes (largest live there: input 1024 bytes, wq 1024 bytes, wk 1024 bytes)"},
      {"encoder dimensions", "", {"export", "--encoder", "--heads", "3"}, 2,
       "vokc: --heads 3 does not divide --hidden 64"},
      {"reference input length", "[1, 2, 3]", {"reference", "--input", "graph.json"}, 1,
       "vokc: graph.json: encoder input size mismatch (3 values, sequence x hidden is 2048)"},
      {"reference input type", "[1, true]", {"reference", "--input", "graph.json"}, 1,
       "vokc: graph.json: /1: expected a number, got boolean"},
      {"unwritable output", "", {"export", "--encoder", "-o", "no/such/dir/out.json"}, 1,
       "vokc: cannot write no/such/dir/out.json: No such file or directory"},
      {"no graph", "", {"compile"}, 2, "vokc: compile: give --encoder, --graph FILE or --onnx FILE"},
      {"both graphs", "", {"compile", "--encoder", "--graph", "g.json"}, 2, "vokc: --encoder excludes --graph"},
      {"tiles out of range", "", {"compile", "--encoder", "--tiles", "65536"}, 2,
       "vokc: --tiles: expected an integer from 1 to 65535 (decimal, or hexadecimal after 0x), got 65536"},
      {"no tiles", "", {"compile", "--encoder", "--tiles", "0"}, 2,
       "vokc: --tiles: expected an integer from 1 to 65535 (decimal, or hexadecimal after 0x), got 0"},
      {"empty window", "", {"compile", "--encoder", "--data-base", "0x60000", "--data-limit", "0x60000"}, 2,
       "vokc: compile: --data-base 0x60000 is not below --data-limit 0x60000"},
      {"unknown command", "", {"compil", "--encoder"}, 2,
       "vokc: unknown command \"compil\" (commands: compile, fit, export, reference, run, simulate, ops)"},
      {"help as a command", "", {"help"}, 2,
       "vokc: unknown command \"help\" (commands: compile, fit, export, reference, run, simulate, ops)"},
      {"nested 100,000 deep", R"({"format": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: line 1, column 75: arrays and objects nested deeper than 64 levels"},
      {"a long array where a string belongs", R"({"format": [)" + flat + "]}",
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /format: expected \"vokc-graph\", got array"},
      {"a long string", R"({"format": ")" + std::string(100000, 'v') + R"(", "version": 1})",
       {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: /format: expected \"vokc-graph\", got \"" + std::string(40, 'v') + "\"..."},
      {"NUL and garbage after the document", std::string(R"({"version": 1})") + std::string(1, '\0') + "garbage",
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: line 1, column 15: unexpected NUL byte"},
      {"bytes after the document", R"({"version": 1} {})", {"compile", "--graph", "graph.json"}, 1,
       "vokc: graph.json: line 1, column 16: syntax error while parsing value - unexpected '{'; expected end of input"},
      {"duplicate key", graph_with(R"({"name": "x", "kind": "input", "shape": [4], "shape": [8]})", "", "0"),
       {"compile", "--graph", "graph.json"}, 1, "vokc: graph.json: /tensors/0/shape: duplicate key \"shape\""},
      {"negative address", "", {"compile", "--encoder", "--data-base", "-1"}, 2,
       "vokc: --data-base: expected an integer from 0 to 4294967295 (decimal, or hexadecimal after 0x), got -1"},
      {"bad hexadecimal", "", {"compile", "--encoder", "--data-limit", "0xE0000G"}, 2,
       "vokc: --data-limit: expected an integer from 0 to 4294967295 (decimal, or hexadecimal after 0x), got 0xE0000G"},
      {"unknown format", "", {"compile", "--encoder", "--format", "pdf"}, 2,
       "vokc: --format: pdf not in {text,json,trace,svg,html}"},
      {"tile without svg", "", {"compile", "--encoder", "--tile", "3"}, 2,
       "vokc: compile: --tile applies to --format svg only"},
      {"tile without blocks", "", {"compile", "--encoder", "--format", "svg", "--tile", "64"}, 2,
       "vokc: compile: --tile 64: the tile holds no blocks (tiles 0-63 do)"},
      {"dimension without encoder", "", {"compile", "--graph", "g.json", "--hidden", "8"}, 2,
       "vokc: --hidden requires --encoder"},
      {"unknown option", "", {"compile", "--encoder", "--fast"}, 2,
       "vokc: the following argument was not expected: --fast"},
  };
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    // `SetUp` emptied the directory once for the whole test. Each case needs it empty again, since
    // the leftover check at the end lists everything in it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (!c.file.empty()) write_text(dir_ / "graph.json", c.file);
    std::vector<std::string> args = c.args;
    // A case that names no output gets one, so that there is a target which a failed run must not
    // create. The case with an output path that cannot be written keeps its own `-o`.
    const bool has_output = std::find(args.begin(), args.end(), "-o") != args.end();
    if (!has_output) args.insert(args.end(), {"-o", "result.out"});
    const Process run = vokc(args);
    EXPECT_EQ(run.status, c.status);
    // Only the first line is compared here. If there were no newline, `find` would give npos and
    // the whole text would be taken; the next check counts the newlines.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
    // One short line, and a pointer to --help after a usage error (the longest, an unknown
    // op kind, lists the 36 kinds a graph file holds).
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), c.status == 2 ? 2 : 1) << run.err;
    EXPECT_LT(run.err.size(), 420U);
    EXPECT_EQ(run.out, "");
    // Nothing written: the target is absent and no temporary file is left behind.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.file.empty() ? std::vector<std::string>{} : std::vector<std::string>{"graph.json"});
  }
}

// The first command fails because a limit of 0x52400 leaves 1,024 bytes per tile, and the file
// that was there must keep its old content. The second succeeds and replaces it, which shows that
// the target itself could be written.
TEST_F(VokcTest, FailedRunLeavesAnExistingTargetAsItWas) {
  write_text(dir_ / "plan.svg", "earlier picture");
  const Process run = vokc({"compile", "--encoder", "--data-limit", "0x52400", "--format", "svg", "-o", "plan.svg"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_text(dir_ / "plan.svg"), "earlier picture");
  EXPECT_EQ(vokc_ok({"compile", "--encoder", "--format", "svg", "-o", "plan.svg"}), "");
  EXPECT_TRUE(read_text(dir_ / "plan.svg").starts_with("<?xml"));
  // The earlier file was created with the ordinary mode of the test process, which under a common
  // umask such as 022 lets others read it. The new content has to keep that, even if it was first
  // written to a temporary file with a narrower mode.
  EXPECT_EQ(fs::status(dir_ / "plan.svg").permissions() & fs::perms::others_read, fs::perms::others_read);
}

// ---- hostile names ---------------------------------------------------------------------

// Bytes that must never reach a terminal raw: ESC, BEL, a newline and C1's CSI.
bool terminal_safe(const std::string& text) {
  // The bytes are examined as unsigned, since a plain char may be negative for values above 0x7f.
  // A newline is let through, so callers that expect a single line count the newlines themselves;
  // a tab is refused like the other control bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && text[i] != '\n') || byte == 0x7f) return false;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return false;
  }
  return true;
}

// Sends one name full of control characters along two paths: into an error message, where it
// appears both in the location and in the builder's text, and into the summary of a graph that
// compiles.
TEST_F(VokcTest, NamesReachTheTerminalEscapedOnOneLine) {
  // An op name with an OSC title sequence, BEL, a newline and CSI, in an op whose builder
  // error carries the name.
  const std::string name = R"(y\u001b]0;owned\u0007\n\u009b2J)";
  write_text(dir_ / "bad.json", graph_with(kX + "," + kW, R"({"name": ")" + name + R"(", "kind": "matmul", "inputs": ["w", "x"]})", "2"));
  const Process run = vokc({"compile", "--graph", "bad.json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(terminal_safe(run.err)) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err, "vokc: bad.json: /ops/0 (op \"y\\u001b]0;owned\\u0007\\u000a\\xc2\\x9b2J\"): "
                     "y\\x1b]0;owned\\x07\\n\\xc2\\x9b2J: incompatible matmul [64, 128] x [4, 64]\n");

  // The same names in a graph that compiles: the text summary escapes them too.
  write_text(dir_ / "good.json", graph_with(kX + "," + kW, R"({"name": ")" + name + R"(", "kind": "matmul", "inputs": ["x", "w"]})", "2"));
  const std::string text = vokc_ok({"compile", "--graph", "good.json"});
  EXPECT_TRUE(terminal_safe(text));
  EXPECT_NE(text.find("y\\x1b]0;owned\\x07\\n\\xc2\\x9b2J"), std::string::npos) << text;
}

// A graph file holding the tensor operations and an i32 input compiles to every format,
// shows the i32 tensor as such, and exports unchanged.
TEST_F(VokcTest, GraphFileWithTensorOperationsCompilesAndExports) {
  // The shapes follow from one another: ids [2, 4] into a table of rows of 8 give [2, 4, 8], the
  // product with [8, 8] keeps that, the slice takes the first 4 of the last axis, and joining the
  // slice to itself brings it back to 8. The same tensor is used for both inputs of the concat.
  write_text(dir_ / "tensor.json",
             graph_with(R"({"name": "table", "kind": "weight", "shape": [16, 8]},)"
                        R"({"name": "ids", "kind": "input", "shape": [2, 4], "dtype": "i32"},)"
                        R"({"name": "w", "kind": "weight", "shape": [8, 8]})",
                        R"({"name": "e", "kind": "gather_rows", "inputs": ["table", "ids"]},)"
                        R"({"name": "p", "kind": "batch_matmul", "inputs": ["e", "w"]},)"
                        R"({"name": "s", "kind": "slice", "inputs": ["p"], "axis": 2, "start": 0, "end": 4},)"
                        R"({"name": "c", "kind": "concat", "inputs": ["s", "s"], "axis": 2})",
                        R"("c")"));
  const std::string text = vokc_ok({"compile", "--graph", "tensor.json"});
  for (const char* kernel : {"gather_rows", "batch_matmul", "slice", "concat", "[2, 4] i32"}) {
    EXPECT_NE(text.find(kernel), std::string::npos) << kernel << "\n" << text;
  }
  // The type is shown for the ids alone; the weight table must not pick it up. In the JSON the
  // same rule reads as no `dtype` field at all for an f32 tensor.
  EXPECT_EQ(text.find("[16, 8] i32"), std::string::npos) << text;
  const json compiled = json::parse(vokc_ok({"compile", "--graph", "tensor.json", "--format", "json"}));
  EXPECT_EQ(compiled["tensors"][1]["dtype"], "i32");
  EXPECT_FALSE(compiled["tensors"][0].contains("dtype"));
  const std::string html = vokc_ok({"compile", "--graph", "tensor.json", "--format", "html"});
  EXPECT_NE(html.find("\"input i32\""), std::string::npos);
  const std::string exported = vokc_ok({"export", "--graph", "tensor.json"});
  // The entry is searched for as one piece of text, which fixes the order of the fields and the
  // absence of spaces in the exported form.
  EXPECT_NE(exported.find(R"({"name":"ids","kind":"input","shape":[2,4],"dtype":"i32"})"), std::string::npos) << exported;
  EXPECT_NE(exported.find(R"("kind":"slice","inputs":["p"],"axis":2,"start":0,"end":4})"), std::string::npos) << exported;
  write_text(dir_ / "again.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "again.json"}), exported);
}

// Names may hold characters that XML 1.0 forbids even when escaped, such as U+0001 and U+FFFF. The
// pictures are therefore run through a real XML parser, once for a single tile and once for all
// tiles.
TEST_F(VokcTest, SvgIsValidXmlForEveryName) {
#ifndef VOKC_HAVE_EXPAT
  GTEST_SKIP() << "built without expat";
#else
  // Long CJK and euro names (cut into labels), control bytes and U+FFFF.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\u6f22";
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += "\u20ac";
  // The first two names are real UTF-8 text. The last two are JSON escapes in raw strings, decoded
  // by vokc when it reads the file.
  const std::vector<std::string> names = {cjk, euros, R"(ctl\u0001\u001f)", R"(non\uffffchar\ufffe)"};
  std::string ops;
  // Builds a chain in which op i reads tensor i. Tensor 0 is x, so op i makes tensor i + 1 and the
  // last of the four ops makes tensor 4, which is the graph's output.
  for (std::size_t i = 0; i < names.size(); ++i) {
    ops += (i == 0 ? "" : ",") + std::string(R"({"name": ")") + names[i] + R"(", "kind": "gelu", "inputs": [)" +
           std::to_string(i) + "]}";
  }
  write_text(dir_ / "names.json", graph_with(R"({"name": "x", "kind": "input", "shape": [64, 64]})", ops, "4"));
  for (const std::vector<std::string>& tile : {std::vector<std::string>{}, {"--tile", "all"}}) {
    std::vector<std::string> args = {"compile", "--graph", "names.json", "--tiles", "1", "--format", "svg"};
    args.insert(args.end(), tile.begin(), tile.end());
    const std::string svg = vokc_ok(args);
    const SvgCount count = parse_svg(svg);
    if (tile.empty()) {
      // With one tile, all five tensors have a block on it: x and the four results. Title i
      // therefore belongs to tensor i.
      ASSERT_EQ(count.titles.size(), 5U);
      EXPECT_TRUE(count.titles[1].starts_with(cjk + ": ")) << count.titles[1];
      // The visible label is shortened, while the title above holds all 100 characters. The cut
      // has to fall between characters, as half of a three-byte character would not be valid
      // UTF-8.
      EXPECT_NE(svg.find("\u6f22\u6f22..."), std::string::npos);  // a label cut between characters
      EXPECT_TRUE(count.titles[3].starts_with("ctl\ufffd\ufffd: ")) << count.titles[3];
      EXPECT_TRUE(count.titles[4].starts_with("non\ufffdchar\ufffd: ")) << count.titles[4];
    }
  }
#endif
}

// ---- numbers ---------------------------------------------------------------------------

TEST_F(VokcTest, NonFiniteReferenceOutputIsValidJsonThatReadsBack) {
  // 32 values are 4 positions of 8 hidden values. Each fits in a float, but products and sums of
  // such values overflow during the pass and end as NaN.
  write_text(dir_ / "huge.json", json(std::vector<double>(32, 1e38)).dump());
  // Ends with `--input`, so each run below only has to add the name of its file.
  const std::vector<std::string> args = {"reference", "--sequence", "4", "--hidden", "8", "--heads", "2",
                                         "--feed-forward", "16", "--input"};
  // The sign of a NaN that arithmetic makes is the processor's; the note is not.
  const auto not_finite = [](const std::string& line, const std::string& note) {
    return (line.starts_with("NaN ") || line.starts_with("-NaN ")) && line.ends_with(note);
  };
  std::vector<std::string> run = args;
  run.push_back("huge.json");
  EXPECT_TRUE(not_finite(vokc_ok(run), " (the sum is not finite; 32 of 32 output values are not finite)\n"));
  run.insert(run.end(), {"-o", "out.json"});
  EXPECT_EQ(vokc_ok(run), "");
  const json written = json::parse(read_text(dir_ / "out.json"));
  ASSERT_EQ(written.size(), 32U);
  // JSON has no number for NaN, so the values are written as strings. `reference` reads the same
  // strings back as numbers, which the next run shows by taking this file as its input.
  for (const json& value : written) EXPECT_TRUE(value == "NaN" || value == "-NaN") << value;
  // What was written is an input the tool reads.
  run = args;
  run.push_back("out.json");
  EXPECT_TRUE(not_finite(vokc_ok(run), " (the sum is not finite; 32 of 32 output values are not finite)\n"));
  write_text(dir_ / "infinite.json", R"(["Infinity", "-Infinity", "NaN"])");
  EXPECT_TRUE(not_finite(
      vokc_ok({"reference", "--sequence", "1", "--hidden", "3", "--heads", "1", "--input", "infinite.json"}),
      " (the sum is not finite; 3 of 3 output values are not finite)\n"));
}

// Follows extreme floats through both places where vokc reads and writes them: the epsilon of an
// op in a graph file, and the values of `reference`. An exact comparison at the edges would show
// any step that rounds twice or drops the sign of zero.
TEST_F(VokcTest, FloatsAtTheEdgesReadBackToTheSameBits) {
  // Epsilons: the largest float, the smallest subnormal and -0.0, in their shortest forms.
  write_text(dir_ / "edges.json", graph_with(kX, R"({"name": "a", "kind": "layer_norm", "inputs": ["x"], "epsilon": 3.4028235e+38},
      {"name": "b", "kind": "layer_norm", "inputs": ["a"], "epsilon": 1e-45},
      {"name": "c", "kind": "layer_norm", "inputs": ["b"], "epsilon": -0})", R"("c")"));
  const std::string exported = vokc_ok({"export", "--graph", "edges.json"});
  for (const char* epsilon : {"\"epsilon\":3.4028235e+38", "\"epsilon\":1e-45", "\"epsilon\":-0.0"}) {
    EXPECT_NE(exported.find(epsilon), std::string::npos) << epsilon << "\n" << exported;
  }
  write_text(dir_ / "exported.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "exported.json"}), exported);

  // --input takes the same edges, and the reference of them is what the library gives.
  const EncoderConfig config{.sequence = 1, .hidden = 4, .heads = 1, .feed_forward = 4};
  // The same four values as the JSON text written below, given as floats. The text spells them in
  // their shortest forms, and -0 stands there without a decimal point, so it must not be read as
  // the integer 0.
  const std::vector<float> input = {std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
                                    -0.0F, -std::numeric_limits<float>::max()};
  write_text(dir_ / "input.json", "[3.4028235e+38, 1e-45, -0, -3.4028235e+38]");
  EXPECT_EQ(vokc_ok({"reference", "--sequence", "1", "--hidden", "4", "--heads", "1", "--feed-forward", "4",
                     "--input", "input.json", "-o", "out.json"}), "");
  const Result<std::vector<float>> expected = encoder_reference(config, input, EncoderWeights::deterministic(config));
  ASSERT_TRUE(expected.has_value());
  // The expected file is written out by hand: an opening bracket, the values on one indented line
  // separated by commas, and a closing bracket on its own line. The comparison then covers the
  // layout as well as the digits.
  std::ostringstream expected_text;
  expected_text << '[';
  for (std::size_t i = 0; i < expected->size(); ++i) {
    const float value = (*expected)[i];
    expected_text << (i == 0 ? "\n  " : ", ");
    // Infinities and NaN become quoted strings. The sign of a NaN is read with signbit, because
    // comparing a NaN with 0 is false whatever its sign.
    if (std::isnan(value)) {
      expected_text << (std::signbit(value) ? "\"-NaN\"" : "\"NaN\"");
    } else if (std::isinf(value)) {
      expected_text << (value < 0 ? "\"-Infinity\"" : "\"Infinity\"");
    } else {
      // to_chars without a precision gives the shortest text that reads back to the same float,
      // such as 1e-45. That takes far fewer than the 32 bytes provided.
      std::array<char, 32> buffer{};
      expected_text << std::string_view(buffer.data(), std::to_chars(buffer.data(), buffer.data() + 32, value).ptr);
    }
  }
  expected_text << "\n]\n";
  EXPECT_EQ(read_text(dir_ / "out.json"), expected_text.str());
}

// A graph file of an image network: exported unchanged, compiled (JSON and the HTML
// report) under the vision kernels' names.
TEST_F(VokcTest, GraphFileWithVisionOperations) {
  // The convolution keeps 8 by 8, since a 3 by 3 kernel with a padding of 1 gives (8 + 2 - 3) / 1
  // + 1 = 8, and turns 3 channels into 4. The pool with a kernel and stride of 2 halves that to 4
  // by 4, which the last op averages.
  write_text(dir_ / "cnn.json",
             graph_with(R"({"name": "x", "kind": "input", "shape": [1, 3, 8, 8]},)"
                        R"({"name": "w", "kind": "weight", "shape": [4, 3, 3, 3]})",
                        R"({"name": "c", "kind": "conv2d", "inputs": ["x", "w"], "stride": [1, 1], )"
                        R"("padding": [1, 1, 1, 1], "dilation": [1, 1], "groups": 1},)"
                        R"({"name": "p", "kind": "max_pool2d", "inputs": ["c"], "kernel": [2, 2], )"
                        R"("stride": [2, 2], "padding": [0, 0, 0, 0], "dilation": [1, 1]},)"
                        R"({"name": "a", "kind": "global_avg_pool", "inputs": ["p"]})",
                        R"("a")"));
  const std::string exported = vokc_ok({"export", "--graph", "cnn.json"});
  EXPECT_NE(exported.find(R"("kind":"conv2d","inputs":["x","w"],"stride":[1,1],"padding":[1,1,1,1],)"
                          R"("dilation":[1,1],"groups":1})"),
            std::string::npos)
      << exported;
  write_text(dir_ / "exported.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "exported.json"}), exported);
  const json compiled = json::parse(vokc_ok({"compile", "--graph", "cnn.json", "--format", "json"}));
  const std::string text = compiled.dump();
  const std::string html = vokc_ok({"compile", "--graph", "cnn.json", "--format", "html"});
  for (const char* kernel : {"conv2d", "max_pool2d", "global_avg_pool"}) {
    // In the JSON the name is searched for with its quotes, so it has to be a whole string; the
    // HTML page is searched for the bare name.
    EXPECT_NE(text.find('"' + std::string(kernel) + '"'), std::string::npos) << kernel;
    EXPECT_NE(html.find(kernel), std::string::npos) << kernel;
  }
}

// Writes the axis in three spellings of zero and expects all of them to be taken as the integer 0.
// The text searched for ends in the closing brace, so `0.0` or `-0` in the export would not match.
TEST_F(VokcTest, MinusZeroIsZeroWhereverAnIntegerIsRead) {
  for (const char* axis : {"-0", "-0.0", "0"}) {
    SCOPED_TRACE(axis);
    write_text(dir_ / "axis.json", graph_with(kX, std::string(R"({"name": "s", "kind": "softmax", "inputs": ["x"], "axis": )") + axis + "}", "1"));
    EXPECT_NE(vokc_ok({"export", "--graph", "axis.json"}).find("\"axis\":0}"), std::string::npos);
  }
}

// ---- encoder options -------------------------------------------------------------------

TEST_F(VokcTest, EveryCommandChecksTheEncoderOptionsAlike) {
  struct Case {
    std::vector<std::string> options;
    int status;
    std::string message;
  };
  // Status 2 marks values refused on the command line and status 1 dimensions that parse but whose
  // sizes cannot be held. 4294967296 is 2^32, so sequence times hidden is 2^64, one more than 64
  // bits can express. The last case is refused although its own product, 2^31 x 1, would fit.
  const std::vector<Case> cases = {
      {{"--hidden", "8", "--heads", "3"}, 2, "vokc: --heads 3 does not divide --hidden 8"},
      {{"--hidden", "8", "--heads", "16"}, 2, "vokc: --heads 16 does not divide --hidden 8"},
      {{"--feed-forward", "0"}, 2,
       "vokc: --feed-forward: expected an integer from 1 to 18446744073709551615 (decimal, or hexadecimal after 0x), got 0"},
      {{"--sequence", "0", "--hidden", "40000"}, 2,
       "vokc: --sequence: expected an integer from 1 to 18446744073709551615 (decimal, or hexadecimal after 0x), got 0"},
      {{"--sequence", "4294967296", "--hidden", "4294967296"}, 1, "vokc: encoder: encoder dimensions overflow"},
      {{"--feed-forward", "18446744073709551615"}, 1, "vokc: encoder: encoder dimensions overflow"},
      {{"--sequence", "0x80000000", "--hidden", "1", "--heads", "1"}, 1, "vokc: encoder: encoder dimensions overflow"},
  };
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"compile", "--encoder"}, {"export", "--encoder"}, {"reference"}}) {
      // The trace names the command and the first option with its value, which is enough to tell
      // the 21 runs apart.
      SCOPED_TRACE(command.front() + " " + c.options.front() + " " + c.options.at(1));
      std::vector<std::string> args = command;
      args.insert(args.end(), c.options.begin(), c.options.end());
      const Process run = vokc(args);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.message);
      EXPECT_EQ(run.out, "");
    }
  }
}

// These requests are so large that building first and failing later would exhaust the machine or
// take far too long. The size has to be worked out from the dimensions alone, with a message that
// gives the number.
TEST_F(VokcTest, WhatCannotBeBuiltIsRefusedBeforeAnythingIsBuilt) {
  struct Case {
    std::vector<std::string> args;
    // Just the start is compared, because the first three messages go on with the amount of memory
    // in the machine that runs the test.
    std::string message_start;
  };
  // The last case can be followed by hand: 100,000 layers x 6,144 bytes are 614,400,000, and the
  // input's own 1,024 bytes on tile 0 make it 614,401,024.
  const std::vector<Case> cases = {
      // 4 H x H + 2 H x F + 12 S x H + S x F floats: 16,002,096,001,024 bytes.
      {{"reference", "--sequence", "1", "--hidden", "1000000", "--heads", "1"},
       "vokc: encoder: the reference pass would need 16002096001024 bytes; this machine has "},
      {{"compile", "--encoder", "--layers", "18446744073709551615"},
       "vokc: encoder: --layers 18446744073709551615 would need 2^64 bytes or more; this machine has "},
      {{"export", "--encoder", "--layers", "18446744073709551615"},
       "vokc: encoder: --layers 18446744073709551615 would need 2^64 bytes or more; this machine has "},
      // Every layer's weights hold 6 x 1,024 bytes of tile 0 from the first phase on.
      {{"compile", "--encoder", "--layers", "100000"},
       "vokc: encoder: --layers 100000 cannot fit: the input and the weights of every layer are live from the "
       "first phase and need 614401024 bytes on tile 0, more than the window of 581632 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Process run = vokc(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with(c.message_start)) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
  }
}

// ---- standard input and output ------------------------------------------------------------

TEST_F(VokcTest, DashMeansStandardInputAndOutput) {
  const std::string exported = vokc_ok({"export", "--encoder"});
  EXPECT_EQ(vokc_ok({"export", "--encoder", "-o", "-"}), exported);
  // `-` must be taken as the stream and not as a file name, so no file of that name may appear in
  // the directory.
  EXPECT_FALSE(fs::exists(dir_ / "-"));
  // The exported graph goes in through standard input and has to give the same JSON as the
  // built-in encoder, so nothing in the output may depend on where the graph came from.
  const Process from_stdin = vokc({"compile", "--graph", "-", "--format", "json"}, exported);
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, vokc_ok({"compile", "--encoder", "--format", "json"}));
  const Process broken = vokc({"compile", "--graph", "-"}, R"({"version": 1,)");
  EXPECT_EQ(broken.status, 1);
  // Where a message would start with the file name it says `standard input`; the rest is the same
  // as for a file with this content.
  EXPECT_EQ(broken.err, "vokc: standard input: line 1, column 15: syntax error while parsing object key - "
                        "unexpected end of input; expected string literal\n");
  const Process input = vokc({"reference", "--sequence", "1", "--hidden", "2", "--heads", "1", "--input", "-"}, "[1, 2]");
  EXPECT_EQ(input.status, 0) << input.err;
  // Without dimension options the encoder expects 32 x 64 = 2,048 values, so two are too few.
  const Process short_input = vokc({"reference", "--input", "-"}, "[1, 2]");
  EXPECT_EQ(short_input.err, "vokc: standard input: encoder input size mismatch (2 values, sequence x hidden is 2048)\n");
}

// ---- -o targets ------------------------------------------------------------------------

// Every file under `dir` whose name marks a temporary file of vokc (or of its earlier
// naming scheme).
std::vector<std::string> temporaries(const fs::path& dir) {
  // Looks through subdirectories as well, since a temporary file may be made beside the target of
  // a link and not beside the link. Callers expect an empty list, and the names in it show what
  // was left when the comparison fails.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".vokc-") || name.find(".tmp-") != std::string::npos) found.push_back(name);
  }
  return found;
}

// Covers what replacing a file could spoil: links turned into plain files, a mode or owner lost, a
// file made in the wrong directory, and a temporary name that grows too long.
TEST_F(VokcTest, OutputFollowsLinksKeepsModeAndOwnerAndFitsLongNames) {
  const std::string exported = vokc_ok({"export", "--encoder"});
  write_text(dir_ / "real.json", "earlier");
  // 0640 differs from what a new file gets under the usual umask, so a target that was simply
  // created afresh would be noticed.
  ASSERT_EQ(::chmod((dir_ / "real.json").c_str(), 0640), 0);
  // Giving a file to another user needs root, so the owner is set and checked only then; the rest
  // of the test runs for everyone.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir_ / "real.json").c_str(), 1234, 4321), 0);
  }
  // Two links in a row, link2 to link to the real file. The output has to follow the whole chain,
  // and both links must still be links afterwards.
  fs::create_symlink("real.json", dir_ / "link.json");
  fs::create_symlink("link.json", dir_ / "link2.json");
  EXPECT_EQ(vokc_ok({"export", "--encoder", "-o", "link2.json"}), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link2.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(read_text(dir_ / "real.json"), exported);
  struct stat status {};
  ASSERT_EQ(::stat((dir_ / "real.json").c_str(), &status), 0);
  // The mask leaves the permission bits together with setuid, setgid and sticky, and drops the
  // file type that st_mode also holds.
  EXPECT_EQ(status.st_mode & 07777, 0640U);
  if (root) {
    EXPECT_EQ(status.st_uid, 1234U);
    EXPECT_EQ(status.st_gid, 4321U);
  }

  // A link to a file not made yet, in another directory: the file appears there.
  fs::create_directory(dir_ / "sub");
  // The link's text is relative to the directory the link is in. vokc has to follow it by itself,
  // as there is no file yet that could be opened to find the place.
  fs::create_symlink("sub/new.json", dir_ / "dangling.json");
  EXPECT_EQ(vokc_ok({"export", "--encoder", "-o", "dangling.json"}), "");
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_EQ(read_text(dir_ / "sub" / "new.json"), exported);

  // A name as long as a name may be but five characters: the temporary name fits too.
  const std::string long_name(250, 'n');
  // File names on common Linux file systems end at 255 bytes, so 250 leaves room for five more. A
  // temporary name made by adding a longer suffix to the target's name would be refused.
  EXPECT_EQ(vokc_ok({"export", "--encoder", "-o", long_name}), "");
  EXPECT_EQ(read_text(dir_ / long_name), exported);
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// A FIFO cannot be replaced by renaming a finished file over it, since the reader would receive
// nothing. The output has to be written into it, and it must still be a FIFO afterwards.
TEST_F(VokcTest, OutputIsWrittenThroughAFifo) {
  const std::string exported = vokc_ok({"export", "--encoder"});
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader, and a writer of our own that keeps the reader from seeing the end before
  // vokc has written.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a FIFO for reading normally waits for a writer. O_NONBLOCK lets it return at once, and
  // with a reader in place the open for writing that follows does not wait either.
  ASSERT_GE(read_end, 0);
  const int keep_open = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(keep_open, 0);
  // Goes back to blocking reads. Otherwise a read before vokc has written would fail with EAGAIN
  // and end the reader's loop too early.
  ASSERT_EQ(::fcntl(read_end, F_SETFL, 0), 0);
  std::string received;
  // The reading runs in its own thread because a pipe holds a limited amount of data. If the
  // output were larger, vokc would stop and wait for a reader while this thread waits for vokc to
  // finish.
  std::thread reader([&] {
    std::array<char, 4096> buffer{};
    // A read returns 0 once the last writer has closed. As the test itself holds a writing end,
    // that cannot happen before it closes that end after vokc is done.
    for (ssize_t n; (n = ::read(read_end, buffer.data(), buffer.size())) > 0;) received.append(buffer.data(), n);
  });
  const Process run = vokc({"export", "--encoder", "-o", "fifo"});
  ::close(keep_open);
  // The join has to come after the test's own writing end is closed, or the reader would wait for
  // an end that does not come. `received` may be read once the thread has finished.
  reader.join();
  ::close(read_end);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(received, exported);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// Writes to two devices, one that takes everything and one that refuses every write. As with the
// FIFO, the node itself has to survive, and the error must be reported although opening it
// succeeds.
TEST_F(VokcTest, OutputIsWrittenThroughDevicesAndTheirErrorsReported) {
  // Private copies of the null and full devices, made inside the test's directory.
  if (::mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod((dir_ / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    // Making device nodes takes a privilege that test runs often lack, so the test is skipped then
    // and does not fail.
    GTEST_SKIP() << "making device nodes needs root: " << std::strerror(errno);
  }
  const Process to_null = vokc({"compile", "--encoder", "-o", "null"});
  EXPECT_EQ(to_null.status, 0) << to_null.err;
  const Process to_full = vokc({"compile", "--encoder", "-o", "full"});
  EXPECT_EQ(to_full.status, 1);
  // The full device accepts the open and fails the write with ENOSPC. The message therefore shows
  // that errors while writing or flushing are noticed, not just errors on opening.
  EXPECT_EQ(to_full.err, "vokc: cannot write full: No space left on device\n");
  for (const char* device : {"null", "full"}) {
    SCOPED_TRACE(device);
    EXPECT_TRUE(fs::is_character_file(dir_ / device));
  }
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
}

// Starts vokc without the `vokc` helper, because the signal has to reach vokc itself and the
// helper returns only once the run is over. Output and errors go to /dev/null, so the first entry
// in the empty directory is one that vokc made.
TEST_F(VokcTest, AnInterruptDuringAWriteRemovesTheTemporaryFile) {
  // A schedule of well over a million records takes a while to write.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves with _exit wherever it cannot go on, so that the parent's buffers and exit
    // handlers are not run a second time in the copy of the test program.
    if (::chdir(dir_.c_str()) != 0) ::_exit(126);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(VOKC_PATH, "vokc", "compile", "--encoder", "--layers", "24", "--sequence", "512", "--hidden", "1024",
            "--heads", "16", "--feed-forward", "4096", "--tiles", "4096", "--format", "json", "-o", "big.json",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait for the temporary file, then interrupt.
  bool started = false;
  // Looks once a millisecond for up to 120,000 rounds, so at least two minutes, because compiling
  // comes before writing and takes time on a slow machine.
  for (int i = 0; i < 120000 && !started; ++i) {
    started = !fs::is_empty(dir_);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGTERM);
  int status = 0;
  // The child is collected before `started` is asserted, so a failed assertion leaves no process
  // behind. SIGTERM has been sent by then in any case.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started);
  // The process must end by the signal itself and not by an exit status, so a calling shell or
  // build tool can tell that it was interrupted. The temporary file has to be gone all the same.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(temporaries(dir_), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir_ / "big.json"));
}

// ---- help ----------------------------------------------------------------------------

TEST_F(VokcTest, HelpDescribesEveryCommandOptionAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  // The texts include defaults and permitted values, so a changed default shows up here. Note that
  // `--exchange` is `positional` by default for `compile` and `exact` for `simulate`, which runs
  // exact schedules only.
  const std::vector<Case> cases = {
      {{"--help"}, {"compile", "export", "reference", "Exit status: 0", "2 for a wrong command line"}},
      {{"compile", "--help"},
       {"--encoder", "--graph FILE", "--sequence N:1 or more=32", "--hidden N:1 or more=64",
        "--heads N:1 or more=4", "--feed-forward N:1 or more=256", "--layers N:1 or more=1",
        "--tiles N:1 to 65535=64", "--data-base ADDRESS:0 to 4294967295=0x52000",
        "--data-limit ADDRESS:0 to 4294967295=0xe0000", "--format FORMAT:{text,json,trace,svg,html}=text",
        "--tile T|all:0 to 65535 or all", "-o,--output FILE", "--exchange positional|exact:{positional,exact}=positional",
        "--flops-per-cycle", "Exit status"}},
      {{"simulate", "--help"},
       {"--onnx FILE", "--input FILE", "--tiles N:1 to 65535=64", "--exchange positional|exact:{positional,exact}=exact",
        "Exit status"}},
      {{"export", "--help"},
       {"--encoder", "--graph FILE", "--layers N:1 or more=1", "--precision f32|f16|bf16:{f32,f16,bf16}=f32",
        "-o,--output FILE", "Exit status"}},
      {{"reference", "--help"},
       {"--sequence N:1 or more=32", "--hidden N:1 or more=64", "--heads N:1 or more=4",
        "--feed-forward N:1 or more=256", "--input FILE", "-o,--output FILE", "Exit status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // Help is a successful answer: it goes to standard output with status 0, and `vokc_ok` also
    // checks that standard error is empty.
    const std::string help = vokc_ok(c.args);
    for (const std::string& mention : c.mentions) EXPECT_NE(help.find(mention), std::string::npos) << mention << "\n" << help;
  }
  // No command at all is a usage error in the tool's words, naming the commands.
  const Process bare = vokc({});
  // Asking for nothing is an error, unlike asking for help, so the text goes to standard error and
  // the status is 2.
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err,
            "vokc: no command given (commands: compile, fit, export, reference, run, simulate, ops)\nrun 'vokc --help' for usage\n");
}


// ---- ONNX models ---------------------------------------------------------------------

std::string fixture(const std::string& name) { return std::string(VOK_ONNX_FIXTURES) + "/" + name; }

// Arrays by name: flat, as the input files give them, or {"shape": ..., "values": ...}
// as run writes them.
std::map<std::string, std::vector<float>> float_arrays(const std::string& text) {
  // Returns the values by name and drops any shape. A name whose list is empty gets no entry,
  // because entries are made when the first value is added.
  std::map<std::string, std::vector<float>> arrays;
  const json root = json::parse(text);
  for (auto entry = root.begin(); entry != root.end(); ++entry) {
    const json& values = entry.value().is_object() ? entry.value().at("values") : entry.value();
    // Each number is read as a double and then narrowed to float, which can round twice. Tests
    // about exact reading therefore build their expected input as floats and do not take it from
    // here.
    for (const json& value : values) arrays[entry.key()].push_back(static_cast<float>(value.get<double>()));
  }
  return arrays;
}

// `vokc run` writes the library's evaluation of the imported model, and the written
// numbers read back to the same bits; the tanh-form model agrees with torch.
TEST_F(VokcTest, RunWritesTheEvaluatedOutputsBitForBit) {
  for (const std::string name : {"mlp_gelu_tanh", "encoder_pre_4heads_2d"}) {
    SCOPED_TRACE(name);
    const std::string input = fixture(name + ".input.json");
    EXPECT_EQ(vokc_ok({"run", "--onnx", fixture(name + ".onnx"), "--input", input, "-o", "out.json"}), "");
    const std::map<std::string, std::vector<float>> written = float_arrays(read_text(dir_ / "out.json"));

    // The same steps as the command, done with the library: import the model, bind the input
    // arrays to its tensors by name, and evaluate. Each result carries an error text, which is
    // printed if the step fails.
    const Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(fixture(name + ".onnx"));
    ASSERT_TRUE(model) << model.error();
    const Result<TensorValues> values = vok_onnx::model_values(*model, float_arrays(read_text(input)));
    ASSERT_TRUE(values) << values.error();
    const Result<std::vector<std::vector<float>>> outputs = evaluate(model->graph, *values);
    ASSERT_TRUE(outputs) << outputs.error();
    ASSERT_EQ(written.size(), 1U);
    const std::vector<float>& y = written.at("y");
    ASSERT_EQ(y.size(), outputs->front().size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      // Compares bit patterns, because == would take -0 and +0 as equal.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(outputs->front()[i])) << i;
    }
    // The other library's results come from different arithmetic, so they are compared within 1e-4
    // and not bit for bit.
    if (name == "mlp_gelu_tanh") {
      const std::vector<float> torch = float_arrays(read_text(fixture(name + ".expected.json"))).at("y");
      for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], torch[i], 1e-4) << i;
    }
  }
}

// simulate compiles with exact exchanges and runs the schedule on the tile simulator:
// the same file as run's, bit for bit, on any tile count and placement; a positional
// schedule is refused.
TEST_F(VokcTest, SimulateWritesRunsOutputsBitForBit) {
  for (const std::string name : {"mlp_gelu_tanh", "encoder_pre_4heads_2d"}) {
    const std::string input = fixture(name + ".input.json");
    // The output of `run` serves as the expected text for every target below, and the check that
    // it is not empty keeps two empty outputs from passing as equal.
    const std::string run = vokc_ok({"run", "--onnx", fixture(name + ".onnx"), "--input", input});
    EXPECT_NE(run, "");
    for (const std::vector<std::string>& target :
         std::vector<std::vector<std::string>>{{}, {"--tiles", "7", "--placement", "balanced"}, {"--tiles", "1"}}) {
      SCOPED_TRACE(name + " " + ::testing::PrintToString(target));
      std::vector<std::string> args = {"simulate", "--onnx", fixture(name + ".onnx"), "--input", input};
      args.insert(args.end(), target.begin(), target.end());
      // The whole text is compared. How the work is split, over 64 tiles, 7 or 1, must not change
      // a single digit, which means sums have to be formed in the same order everywhere.
      EXPECT_EQ(vokc_ok(args), run);
    }
  }
  const Process refused = vokc({"simulate", "--onnx", fixture("mlp_gelu_tanh.onnx"), "--input",
                                fixture("mlp_gelu_tanh.input.json"), "--exchange", "positional"});
  // The command line is well formed here and the schedule is what does not suit, so the status is
  // 1. The precision case below is refused as a usage error with status 2.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("simulate needs an exact schedule"), std::string::npos) << refused.err;
  // A 16-bit storage schedule is not run: the simulator's tiles hold f32 values.
  const Process half = vokc({"simulate", "--onnx", fixture("mlp_gelu_tanh.onnx"), "--input",
                             fixture("mlp_gelu_tanh.input.json"), "--precision", "bf16"});
  EXPECT_EQ(half.status, 2);
  EXPECT_NE(half.err.find("simulate: --precision bf16 is not simulated (the simulator runs f32 storage)"),
            std::string::npos)
      << half.err;
}

// compile --exchange exact records the rule and gives the cost estimate at the rates
// given, in text and JSON; the default summary says nothing of either.
TEST_F(VokcTest, ExactExchangeGivesTheCostEstimate) {
  const json document = json::parse(vokc_ok({"compile", "--encoder", "--exchange", "exact", "--format", "json",
                                             "--flops-per-cycle", "10", "--clock-hz", "2e9"}));
  EXPECT_EQ(document.at("options").at("exchange"), "exact");
  const json& cost = document.at("cost");
  EXPECT_EQ(cost.at("flops_per_cycle").get<double>(), 10.0);
  const std::size_t phases = document.at("phases").size();
  ASSERT_EQ(cost.at("phases").size(), phases);
  double cycles = 0;
  // Adds up the per-phase cycles to compare them with the total. Rounding in the written numbers
  // is allowed for by a tolerance of one part in a thousand.
  for (const json& phase : cost.at("phases")) cycles += phase.at("cycles").get<double>();
  EXPECT_NEAR(cost.at("cycles").get<double>(), cycles, 1e-3 * cycles);
  // Seconds are cycles divided by the clock given, here 2e9 per second: 2,000,000 cycles would be
  // 0.001 seconds.
  EXPECT_NEAR(cost.at("seconds").get<double>(), cycles / 2e9, 1e-6);
  EXPECT_GT(cost.at("bytes_exchanged").get<std::uint64_t>(), 0U);
  // The last phase is a compute phase and so has commands. With exact exchanges every command also
  // says what it computes and reads, which the positional form leaves out of this check.
  const json& command = document.at("phases").back().at("commands").front();
  EXPECT_TRUE(command.contains("computes") && command.contains("reads"));
  const std::string text = vokc_ok({"compile", "--encoder", "--exchange", "exact"});
  EXPECT_NE(text.find("estimated time"), std::string::npos) << text;
  EXPECT_EQ(vokc_ok({"compile", "--encoder"}).find("estimated time"), std::string::npos);
  EXPECT_NE(vokc_ok({"fit", "--encoder", "--exchange", "exact"}).find("exact exchanges"), std::string::npos);
}

// run --threads N: the same bytes for every N, the default (one per core) included, N
// read like every other number option (hexadecimal after 0x too); N outside 1 to 256 is a
// usage error.
TEST_F(VokcTest, RunGivesTheSameOutputOnEveryThreadCount) {
  const std::string name = "encoder_stack2_4heads_3d";
  const std::vector<std::string> run = {"run", "--onnx", fixture(name + ".onnx"), "--input", fixture(name + ".input.json")};
  // Runs with the default thread count of the machine, so the comparison below covers whatever
  // number of cores the test happens to have.
  const std::string by_default = vokc_ok(run);
  EXPECT_NE(by_default, "");
  for (const std::string threads : {"1", "2", "3", "0x2"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--threads", threads});
    EXPECT_EQ(vokc_ok(args), by_default);
  }
  // Covers both ends of the range, a negative number, trailing characters, and 0x101, which is 257
  // and shows that the limit also applies to hexadecimal. The message repeats the argument as it
  // was typed.
  for (const std::string threads : {"0", "257", "-1", "2x", "0x101"}) {
    SCOPED_TRACE(threads);
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--threads", threads});
    const Process failed = vokc(args);
    EXPECT_EQ(failed.status, 2);
    EXPECT_NE(failed.err.find("--threads: expected an integer from 1 to 256 (decimal, or hexadecimal after 0x), got " +
                              threads), std::string::npos)
        << failed.err;
  }
}

// --precision on compile, fit, export and run: the library's answer under that storage
// type, shown where the options are; the exported file types its tensors with it.
TEST_F(VokcTest, PrecisionReachesEveryCommand) {
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  const CompilerOptions bf16{.precision = Precision::BF16};
  const json document = json::parse(vokc_ok({"compile", "--encoder", "--format", "json", "--precision", "bf16"}));
  EXPECT_EQ(document.at("tensors").at(0).at("dtype"), "bf16");
  const std::string text = vokc_ok({"compile", "--encoder", "--precision", "bf16"});
  EXPECT_NE(text.find("bf16 (every f32 tensor stored in it)"), std::string::npos) << text;
  // The input [32, 64] is 2,048 bytes over 2 tiles in bf16: 1,024 bytes per tile.
  EXPECT_NE(text.find("[32, 64] bf16"), std::string::npos) << text;
  // A default run must not mention the type at all, so the matches above come from the option.
  EXPECT_EQ(vokc_ok({"compile", "--encoder"}).find("bf16"), std::string::npos);
  const std::string page = vokc_ok({"compile", "--encoder", "--precision", "f16", "--format", "html"});
  EXPECT_NE(page.find("Every f32 tensor stored as f16."), std::string::npos);

  const Graph stack = encoder_stack_graph(EncoderConfig{}, 4).value();
  const CompilerOptions balanced{.data_limit = 0x60000, .placement = Placement::Balanced};
  CompilerOptions narrow = balanced;
  // Two sets of options that differ in precision alone, so the tile counts found for them can be
  // compared.
  narrow.precision = Precision::BF16;
  const FitResult found = fit(stack, narrow).value();
  ASSERT_TRUE(found.tile_count.has_value());
  const std::string fitted = vokc_ok({"fit", "--encoder", "--layers", "4", "--data-limit", "0x60000", "--placement",
                                      "balanced", "--precision", "bf16"});
  EXPECT_TRUE(fitted.starts_with("fits on " + std::to_string(*found.tile_count) +
                                 " tiles (balanced placement, received pieces planned, bf16 storage)\n"))
      << fitted;
  const FitResult wide = fit(stack, balanced).value();
  ASSERT_TRUE(wide.tile_count.has_value());
  // Values of 2 bytes instead of 4 halve the tensors, so the same 57,344-byte window has to hold
  // the stack on fewer tiles.
  EXPECT_LT(*found.tile_count, *wide.tile_count);

  // The exported file types every input and weight bf16, and compiles as stored.
  const std::string exported = vokc_ok({"export", "--encoder", "--precision", "bf16"});
  EXPECT_NE(exported.find(R"({"name":"input","kind":"input","shape":[32,64],"dtype":"bf16"})"), std::string::npos)
      << exported;
  write_text(dir_ / "half.json", exported);
  // The exported file is compiled without `--precision`, so the type must come from the file, and
  // the schedule must equal the one the option gives for the original graph.
  EXPECT_EQ(schedule_from_json(json::parse(vokc_ok({"compile", "--graph", "half.json", "--format", "json"}))),
            compile(graph, bf16).value());

  const std::string name = "encoder_pre_4heads_2d";
  const std::string input = fixture(name + ".input.json");
  const std::vector<std::string> run = {"run", "--onnx", fixture(name + ".onnx"), "--input", input};
  const Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(fixture(name + ".onnx"));
  ASSERT_TRUE(model) << model.error();
  const Result<TensorValues> values = vok_onnx::model_values(*model, float_arrays(read_text(input)));
  ASSERT_TRUE(values) << values.error();
  for (const Precision precision : {Precision::F16, Precision::BF16}) {
    const std::string spelled(precision_name(precision));
    SCOPED_TRACE(spelled);
    std::vector<std::string> args = run;
    args.insert(args.end(), {"--precision", spelled, "--threads", "2"});
    const std::vector<float> y = float_arrays(vokc_ok(args)).at("y");
    // The library evaluates the same model and inputs under the same storage type. The command
    // also uses two threads, so this covers both options together.
    const std::vector<float> expected = evaluate(model->graph, *values, {.precision = precision}).value().front();
    ASSERT_EQ(y.size(), expected.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(expected[i])) << i;
    }
    // The result has to differ from the f32 run. Without this the test would also pass if both
    // sides ignored the precision.
    EXPECT_NE(float_arrays(vokc_ok(run)).at("y"), y);
  }
  const Process wrong = vokc({"compile", "--encoder", "--precision", "f64"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--precision: f64 not in {f32,f16,bf16}"), std::string::npos) << wrong.err;
}

// The imported graph compiles in every output format, and its export compiles to the
// same phases and peaks (the file lists the weights first, so tensor ids differ).
TEST_F(VokcTest, OnnxModelsCompileAndExport) {
  const std::string model = fixture("encoder_post_4heads_3d.onnx");
  // Here it is enough that each format is produced without an error; what is in them is checked by
  // the other tests.
  for (const std::string format : {"text", "json", "trace", "svg"}) {
    SCOPED_TRACE(format);
    EXPECT_NE(vokc_ok({"compile", "--onnx", model, "--format", format}), "");
  }
  const Result<vok_onnx::ImportedModel> imported = vok_onnx::import_model_file(model);
  ASSERT_TRUE(imported) << imported.error();
  const Result<Schedule> schedule = compile(imported->graph, CompilerOptions{});
  ASSERT_TRUE(schedule) << schedule.error();
  EXPECT_EQ(json::parse(vokc_ok({"compile", "--onnx", model, "--format", "json"}))["phases"].size(),
            schedule->phases.size());
  write_text(dir_ / "model.json", vokc_ok({"export", "--onnx", model}));
  // The same phases, kernels and transfers. (Not always the same memory figures: a graph
  // file lists the weights before every computed tensor, while the importer makes each
  // weight where a node first needs it, and the first fit places blocks in tensor order.)
  const auto phases = [](const std::string& text) {
    // Cuts out the section from its title up to the memory section. That leaves out the tensor
    // table, whose ids differ between the two graphs, and the peaks, which may differ as well.
    const std::size_t start = text.find("\nphases\n");
    return text.substr(start, text.find("\npeak memory") - start);
  };
  EXPECT_EQ(phases(vokc_ok({"compile", "--graph", "model.json"})), phases(vokc_ok({"compile", "--onnx", model})));
}

// ONNX names are bytes: a model whose names are not UTF-8 is exported and compiled in
// every format, each such byte written as U+FFFD (\ufffd in JSON).
TEST_F(VokcTest, OnnxNamesThatAreNotUtf8ReachEveryWriterReplaced) {
  std::string bytes = read_text(fixture("mlp_gelu_tanh.onnx"));
  // Same length, so the protocol buffer's framing stays as it was.
  const std::string from = "/activation/";
  // Replaces the three letters `ati` by three bytes that are not UTF-8: 0xff and 0xfe cannot occur
  // in it at all, and 0xc3 begins a two-byte character that the following `o` does not complete.
  const std::string to = "/activ\xff\xfe\xc3on/";
  ASSERT_EQ(from.size(), to.size());
  std::size_t replaced = 0;
  // Goes on after the replaced text, so every occurrence is changed: nodes refer to each other by
  // these names, and a name changed in one place alone would break the link.
  for (std::size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++replaced;
  }
  // Makes sure that the model really held such names. Otherwise the rest of the test would run on
  // the unchanged model.
  ASSERT_GT(replaced, 0U);
  write_text(dir_ / "bytes.onnx", bytes);
  const std::string exported = vokc_ok({"export", "--onnx", "bytes.onnx"});
  EXPECT_TRUE(vok_compiler::is_well_formed_utf8(exported));
  // Each bad byte gives a replacement of its own, three in a row, and this first export writes
  // them as JSON escapes.
  EXPECT_NE(exported.find("/activ\\ufffd\\ufffd\\ufffdon/"), std::string::npos) << exported;
  // Read back, the names hold U+FFFD, which the next export writes as it is.
  write_text(dir_ / "exported.json", exported);
  const std::string again = vokc_ok({"export", "--graph", "exported.json"});
  // Once read back, the names hold real U+FFFD characters, which are valid text and are written as
  // their three UTF-8 bytes. From here on the export no longer changes, as the last comparison
  // shows.
  EXPECT_NE(again.find("/activ\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdon/"), std::string::npos) << again;
  write_text(dir_ / "again.json", again);
  EXPECT_EQ(vokc_ok({"export", "--graph", "again.json"}), again);
  for (const std::string format : {"text", "json", "trace", "svg", "html"}) {
    SCOPED_TRACE(format);
    const std::string written = vokc_ok({"compile", "--onnx", "bytes.onnx", "--format", format});
    EXPECT_TRUE(vok_compiler::is_well_formed_utf8(written));
    EXPECT_EQ(written.find("\xff"), std::string::npos);
  }
}

// mul and reshape survive a graph file's round trip.
TEST_F(VokcTest, GraphFilesHoldMulAndReshape) {
  // The reshape keeps the number of elements, 4 x 6 = 24 = 2 x 12. The refused one below asks for
  // 5 x 5 = 25.
  write_text(dir_ / "graph.json", R"({"version": 1,
    "tensors": [{"name": "x", "kind": "input", "shape": [4, 6]}, {"name": "w", "kind": "weight", "shape": [4, 6]}],
    "ops": [{"name": "m", "kind": "mul", "inputs": ["x", "w"]},
            {"name": "r", "kind": "reshape", "inputs": ["m"], "shape": [2, 12]}],
    "outputs": ["r"]})");
  const std::string exported = vokc_ok({"export", "--graph", "graph.json"});
  EXPECT_NE(exported.find(R"({"name":"r","kind":"reshape","inputs":["m"],"shape":[2,12]})"), std::string::npos)
      << exported;
  write_text(dir_ / "again.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "again.json"}), exported);
  write_text(dir_ / "bad.json", R"({"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [4, 6]}],
    "ops": [{"name": "r", "kind": "reshape", "inputs": ["x"], "shape": [5, 5]}], "outputs": ["r"]})");
  const Process bad = vokc({"compile", "--graph", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vokc: bad.json: /ops/0 (op \"r\"): r: reshape [4, 6] to [5, 5] changes the element count\n");
}

// Broadcasting binary operations and rms_norm: a graph file holding each is exported to
// the same text again, compiled in every format with its kernel names, and a shape that
// does not broadcast is refused with the builder's message.
TEST_F(VokcTest, GraphFilesHoldBroadcastsAndRmsNorm) {
  // One op for each way of fitting shapes to the [4, 128] result of the matmul: [128] along the
  // last axis, [4, 1] along the first, and [1] over everything.
  write_text(dir_ / "graph.json", R"({"version": 1,
    "tensors": [{"name": "x", "kind": "input", "shape": [4, 64]}, {"name": "w", "kind": "weight", "shape": [64, 128]},
                {"name": "bias", "kind": "weight", "shape": [128]}, {"name": "gain", "kind": "weight", "shape": [128]},
                {"name": "mask", "kind": "weight", "shape": [4, 1]}, {"name": "scale", "kind": "weight", "shape": [1]}],
    "ops": [{"name": "y", "kind": "matmul", "inputs": ["x", "w"]},
            {"name": "b", "kind": "add_broadcast", "inputs": ["y", "bias"]},
            {"name": "n", "kind": "rms_norm", "inputs": ["b"], "epsilon": 1e-6},
            {"name": "g", "kind": "mul_broadcast", "inputs": ["n", "gain"]},
            {"name": "s", "kind": "sub", "inputs": ["g", "mask"]},
            {"name": "d", "kind": "div", "inputs": ["s", "scale"]}],
    "outputs": ["d"]})");
  const std::string exported = vokc_ok({"export", "--graph", "graph.json"});
  // The entries are compared as written, including 1e-6 coming back as 1e-06, the same number in
  // another spelling.
  for (const char* op : {R"({"name":"b","kind":"add_broadcast","inputs":["y","bias"]})",
                         R"({"name":"n","kind":"rms_norm","inputs":["b"],"epsilon":1e-06})",
                         R"({"name":"g","kind":"mul_broadcast","inputs":["n","gain"]})",
                         R"({"name":"s","kind":"sub","inputs":["g","mask"]})",
                         R"({"name":"d","kind":"div","inputs":["s","scale"]})"}) {
    EXPECT_NE(exported.find(op), std::string::npos) << op << "\n" << exported;
  }
  write_text(dir_ / "again.json", exported);
  EXPECT_EQ(vokc_ok({"export", "--graph", "again.json"}), exported);
  const std::string text = vokc_ok({"compile", "--graph", "graph.json"});
  for (const char* kernel : {"add_broadcast", "rms_norm", "mul_broadcast", "sub", "div"}) {
    EXPECT_NE(text.find(kernel), std::string::npos) << kernel;
  }
  for (const std::string format : {"json", "trace", "html"}) {
    SCOPED_TRACE(format);
    const std::string written = vokc_ok({"compile", "--graph", "graph.json", "--format", format});
    EXPECT_NE(written.find("rms_norm"), std::string::npos);
  }
  // The picture names tensors, not kernels: it is drawn.
  EXPECT_NE(vokc_ok({"compile", "--graph", "graph.json", "--format", "svg"}).find("</svg>"), std::string::npos);
  // Shapes are lined up from the right, so [4] meets the 6 of [4, 6] and not the 4, and is
  // refused.
  write_text(dir_ / "bad.json", R"({"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [4, 6]},
    {"name": "v", "kind": "weight", "shape": [4]}],
    "ops": [{"name": "d", "kind": "div", "inputs": ["x", "v"]}], "outputs": ["d"]})");
  const Process bad = vokc({"compile", "--graph", "bad.json"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "vokc: bad.json: /ops/0 (op \"d\"): d: cannot broadcast [4] to [4, 6]\n");
}

// The input file is read by the float rules of every other file the tool reads: each
// number rounded once to the nearest float, -0 kept; the model and the input may come
// from standard input, and the model through a pipe.
TEST_F(VokcTest, RunReadsNumbersExactlyFromFilesAndStandardInput) {
  const std::string name = "mlp_gelu_tanh";
  const Result<vok_onnx::ImportedModel> model = vok_onnx::import_model_file(fixture(name + ".onnx"));
  ASSERT_TRUE(model) << model.error();
  std::vector<float> x = float_arrays(read_text(fixture(name + ".input.json"))).at("x");
  ASSERT_GE(x.size(), 2U);
  // Halfway between 1 and the next float, and a little above: a reader that rounds
  // through the nearest double gets 1.
  x[0] = std::nextafter(1.0F, 2.0F);
  x[1] = -0.0F;
  // The first number lies just above 1 + 2^-24, halfway between 1 and the next float. The nearest
  // double is that midpoint, from which rounding to float goes to the even neighbour, 1. Rounded
  // once, straight to float, it becomes 1 + 2^-23, which is what `x[0]` holds.
  std::string text = R"({"x": [1.0000000596046447753906251, -0)";
  for (std::size_t i = 2; i < x.size(); ++i) {
    // The other values are written in their shortest exact form, so they read back to the floats
    // already in `x`, and the first two are what the test is about.
    std::array<char, 32> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), x[i]);
    text += ", " + std::string(digits.data(), written.ptr);
  }
  text += "]}";
  const Result<TensorValues> values = vok_onnx::model_values(*model, {{"x", x}});
  ASSERT_TRUE(values) << values.error();
  const Result<std::vector<std::vector<float>>> expected = evaluate(model->graph, *values);
  ASSERT_TRUE(expected) << expected.error();

  // Shared by the four ways of supplying the files. An ASSERT inside leaves the lambda and not the
  // test, so the other ways are still tried.
  const auto check = [&](const std::string& written) {
    const std::vector<float> y = float_arrays(written).at("y");
    ASSERT_EQ(y.size(), expected->front().size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i]), std::bit_cast<std::uint32_t>(expected->front()[i])) << i;
    }
  };
  write_text(dir_ / "in.json", text);
  {
    SCOPED_TRACE("input file");
    check(vokc_ok({"run", "--onnx", fixture(name + ".onnx"), "--input", "in.json"}));
  }
  {
    SCOPED_TRACE("input from standard input");
    const Process run = vokc({"run", "--onnx", fixture(name + ".onnx"), "--input", "-"}, text);
    EXPECT_EQ(run.status, 0) << run.err;
    check(run.out);
  }
  {
    SCOPED_TRACE("model from standard input");
    // The model is binary, and the helper writes and passes it byte for byte.
    const Process run = vokc({"run", "--onnx", "-", "--input", "in.json"}, read_text(fixture(name + ".onnx")));
    EXPECT_EQ(run.status, 0) << run.err;
    check(run.out);
  }
  {
    SCOPED_TRACE("model through a pipe");
    // Builds its own command line because the helper's standard input is a regular file. Through
    // `cat` it is a pipe, which cannot be rewound and does not tell its length, so a reader that
    // asks for the size first would fail here.
    const std::string command = "cd " + shell_quoted(dir_.string()) + " && cat " +
                                shell_quoted(fixture(name + ".onnx")) + " | " + shell_quoted(VOKC_PATH) +
                                " run --onnx /dev/stdin --input in.json >piped.json 2>piped.err";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_text(dir_ / "piped.err");
    check(read_text(dir_ / "piped.json"));
  }
  // The largest float as run writes it is a value, not an error: here it overflows the
  // model's first product, and the failure is the output's.
  const Process largest =
      vokc({"run", "--onnx", fixture(name + ".onnx"), "--input", "-"},
           "{\"x\": [3.4028235e+38" + text.substr(text.find(", -0")) );
  // The text is reused from its first `, -0` on, which replaces only the first value. The number
  // is accepted as the largest float, so the error must name the output `y[` and not the input.
  EXPECT_EQ(largest.status, 1);
  EXPECT_TRUE(largest.err.starts_with("vokc: " + fixture(name + ".onnx") + ": output y[")) << largest.err;
}

// An id for an integer input is read exactly: one past 2^24, where floats stop holding
// every integer, is refused as the Python module refuses it, never rounded to 2^24 and
// taken for another row.
TEST_F(VokcTest, RunReadsIntegerIdsExactly) {
  const std::string model = fixture("cases/gather_ids_flat_opset17.onnx");
  const std::vector<float> expected = float_arrays(read_text(fixture("cases/gather_ids_flat_opset17.expected.json"))).at("y");
  // Whole numbers count as integers however they are written, so `3.0` and `1e0` are accepted as
  // the ids 3 and 1.
  for (const std::string ids : {"[3, 1]", "[3.0, 1e0]"}) {
    SCOPED_TRACE(ids);
    const Process run = vokc({"run", "--onnx", model, "--input", "-"}, "{\"ids\": " + ids + "}");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(float_arrays(run.out).at("y"), expected);
  }
  struct Case {
    std::string ids;
    std::string message;  // the whole of standard error
  };
  // 16777217 is 2^24 + 1, the first whole number that a float cannot hold. The message must show
  // it unrounded, and 9223372036854775807 as well, which shows that the reader keeps the integer
  // itself and not its float.
  const std::vector<Case> cases = {
      {"[16777217, 1]", "vokc: standard input: tensor ids value 16777217 at 0 is not an integer\n"},
      {"[0, -16777217]", "vokc: standard input: tensor ids value -16777217 at 1 is not an integer\n"},
      {"[1, 16777217.0]", "vokc: standard input: tensor ids value 16777217 at 1 is not an integer\n"},
      {"[1, 9223372036854775807]", "vokc: standard input: tensor ids value 9223372036854775807 at 1 is not an integer\n"},
      // Beyond 64 bits the number is no whole number the reader keeps; evaluate refuses its float.
      {"[18446744073709551615, 1]", "vokc: standard input: tensor ids value 1.8446744e+19 at 0 is not an integer\n"},
      {"[0.5, 1]", "vokc: standard input: tensor ids value 0.5 at 0 is not an integer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    const Process run = vokc({"run", "--onnx", model, "--input", "-"}, "{\"ids\": " + c.ids + "}");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
  // 2^24 itself is a whole number a float holds: it reaches the row check.
  const Process edge = vokc({"run", "--onnx", model, "--input", "-"}, R"({"ids": [16777216, 1]})");
  // 2^24 passes the integer check and fails a later one, as the table has no such row. The two
  // messages show on which side of the limit an id falls.
  EXPECT_EQ(edge.status, 1);
  EXPECT_NE(edge.err.find("id 16777216 is out of range"), std::string::npos) << edge.err;
}

// Runs /usr/bin/python3 with numpy on `script` in the test's directory; false when numpy
// is not there.
bool numpy_runs(const fs::path& dir, const std::string& script) {
  // Writes the script with its numpy import in front and runs it in the test's directory, so it
  // can use the same bare file names as vokc. The result is false for any failure, an assertion in
  // the script included; the reason is left in `script.err`, which callers print.
  write_text(dir / "script.py", "import numpy as np\n" + script);
  const std::string command = "cd " + shell_quoted(dir.string()) + " && /usr/bin/python3 script.py 2>script.err";
  return std::system(command.c_str()) == 0;
}

// run reads numpy's arrays (.npz by input name, NAME=FILE.npy, FILE.npy for the only input)
// and writes them (.npz, .npy by the -o name) with each output's shape, the same bits as
// its JSON output, which records the shape too. What numpy writes is checked by numpy.
TEST_F(VokcTest, RunReadsAndWritesNumpyArraysWithTheirShapes) {
  // Probes for numpy first, so that a machine without it skips the test, while a script that fails
  // later is reported as a failure.
  if (std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "no numpy";
  const std::string model = fixture("mlp_gelu_tanh.onnx");
  const std::vector<float> x = float_arrays(read_text(fixture("mlp_gelu_tanh.input.json"))).at("x");
  std::string values;
  // Writes the values as a Python list. Going through json gives digits that read back to the same
  // float32.
  for (const float value : x) values += (values.empty() ? "" : ", ") + std::string(json(value).dump());
  // 64 values become a 4 by 16 array, saved in each form the test reads: plain and compressed
  // archives, a single array, one flattened, one in Fortran order, and two lists of integer ids.
  // 2**24 + 1 is the id a float cannot hold.
  ASSERT_TRUE(numpy_runs(dir_, "x = np.array([" + values + R"(], dtype=np.float32).reshape(4, 16)
np.savez("in.npz", x=x)
np.savez_compressed("packed.npz", x=x)
np.save("x.npy", x)
np.save("flat.npy", x.ravel())
np.save("fortran.npy", np.asfortranarray(x))
np.save("ids.npy", np.array([3, 1], dtype=np.int64))
np.save("far.npy", np.array([1, 2**24 + 1], dtype=np.int64))
)")) << read_text(dir_ / "script.err");

  const std::string json_out = vokc_ok({"run", "--onnx", model, "--input", fixture("mlp_gelu_tanh.input.json")});
  const json written = json::parse(json_out);
  EXPECT_EQ(written.at("y").at("shape"), json::parse("[4, 8]"));
  // The four forms give the same array, so each output has to equal the one from the JSON input.
  // `x.npy` without a name works because the model has a single input.
  for (const std::vector<std::string>& input : {std::vector<std::string>{"--input", "in.npz"}, {"--input", "packed.npz"},
                                               {"--input", "x=x.npy"}, {"--input", "x.npy"}}) {
    SCOPED_TRACE(input.back());
    std::vector<std::string> args = {"run", "--onnx", model};
    args.insert(args.end(), input.begin(), input.end());
    EXPECT_EQ(vokc_ok(args), json_out);
  }
  EXPECT_EQ(vokc_ok({"run", "--onnx", model, "--input", "in.npz", "-o", "out.npz"}), "");
  EXPECT_EQ(vokc_ok({"run", "--onnx", model, "--input", "in.npz", "-o", "out.npy"}), "");
  write_text(dir_ / "out.json", json_out);
  // numpy itself reads vokc's files back and checks type and shape, and then the raw bytes, so a
  // difference in the sign of a zero would be seen too. The archive must hold `y` and nothing
  // else.
  EXPECT_TRUE(numpy_runs(dir_, R"(import json
expected = np.array(json.load(open("out.json"))["y"]["values"], dtype=np.float32).reshape(4, 8)
for y in (np.load("out.npz")["y"], np.load("out.npy")):
    assert y.dtype == np.float32 and y.shape == (4, 8), (y.dtype, y.shape)
    assert y.tobytes() == expected.tobytes()
assert list(np.load("out.npz").keys()) == ["y"]
)")) << read_text(dir_ / "script.err");

  // Integer ids travel exactly, and an id floats cannot hold is refused as from JSON.
  const std::string gather = fixture("cases/gather_ids_flat_opset17.onnx");
  // The ids are stored as int64 and must choose the same rows as the ids given as JSON.
  EXPECT_EQ(float_arrays(vokc_ok({"run", "--onnx", gather, "--input", "ids=ids.npy"})).at("y"),
            float_arrays(read_text(fixture("cases/gather_ids_flat_opset17.expected.json"))).at("y"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The flat array has the right 64 values but the wrong shape. JSON input carries no shape and is
  // checked by its count alone, while an array file has to match [4, 16]. The case with two inputs
  // fails at the second file, as `x` is already set by the archive.
  const std::vector<Case> cases = {
      {{"--onnx", gather, "--input", "ids=far.npy"}, 1, "vokc: far.npy: tensor ids value 16777217 at 1 is not an integer\n"},
      {{"--onnx", model, "--input", "flat.npy"}, 1, "vokc: flat.npy: input x has shape [64], the model's is [4, 16]\n"},
      {{"--onnx", model, "--input", "fortran.npy"}, 1,
       "vokc: fortran.npy: Fortran-order arrays are not read; save it in C order (np.ascontiguousarray)\n"},
      {{"--onnx", model, "--input", "z=x.npy"}, 1, "vokc: x.npy: unknown model input z\n"},
      {{"--onnx", model, "--input", "in.npz", "--input", "x.npy"}, 1, "vokc: x.npy: model input x is given twice\n"},
      {{"--onnx", model, "--input", "missing.npz"}, 1, "vokc: missing.npz: cannot open: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Process run = vokc(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

// Runs the ONNX commands on missing files, directories, malformed input and wrong options and
// compares the whole of standard error. The small input files are written first, and the model
// comes from the fixtures.
TEST_F(VokcTest, OnnxErrors) {
  const std::string tanh_model = fixture("mlp_gelu_tanh.onnx");
  const std::string celu_model = fixture("refused_unique.onnx");
  write_text(dir_ / "short.json", R"({"x": [1, 2, 3]})");
  write_text(dir_ / "other.json", R"({"z": [1]})");
  write_text(dir_ / "text.json", R"({"x": ["1"]})");
  write_text(dir_ / "overflow.json", "{\"x\":\n  [1, -2, 1e400]}");
  write_text(dir_ / "twice.json", R"({"x": [1], "x": [2]})");
  // The object is the first level and `{"x": ` takes six columns, so 63 brackets from column 7 to
  // 69 reach depth 64 and the one at column 70 is refused.
  write_text(dir_ / "deep.json", "{\"x\": " + std::string(65, '[') + std::string(65, ']') + "}");
  write_text(dir_ / "long.json", "{\"" + std::string(100000, 'A') + "\": [1]}");
  // The string is not closed. Its quote is character 11, followed by 100,000 letters, so the end
  // is reported at column 100,012. The message quotes 40 characters, the quote mark and 39
  // letters.
  write_text(dir_ / "token.json", "{\"x\": [1, \"" + std::string(100000, 'A'));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unsupported operator", {"compile", "--onnx", celu_model}, 1,
       "vokc: " + celu_model + ": node /activation/Unique: unsupported operator Unique\n"},
      {"no such file", {"run", "--onnx", "missing.onnx", "--input", "short.json"}, 1,
       "vokc: missing.onnx: cannot open: No such file or directory\n"},
      {"directory as the model", {"compile", "--onnx", "."}, 1, "vokc: .: cannot open: Is a directory\n"},
      {"directory as the input", {"run", "--onnx", tanh_model, "--input", "."}, 1,
       "vokc: .: cannot open: Is a directory\n"},
      {"missing input file", {"run", "--onnx", tanh_model, "--input", "none.json"}, 1,
       "vokc: none.json: cannot open: No such file or directory\n"},
      {"duplicate key", {"run", "--onnx", tanh_model, "--input", "twice.json"}, 1,
       "vokc: twice.json: /x: duplicate key \"x\"\n"},
      {"too deep", {"run", "--onnx", tanh_model, "--input", "deep.json"}, 1,
       "vokc: deep.json: line 1, column 70: arrays and objects nested deeper than 64 levels\n"},
      {"long unknown name", {"run", "--onnx", tanh_model, "--input", "long.json"}, 1,
       "vokc: long.json: unknown model input " + std::string(40, 'A') + "...\n"},
      {"long token", {"run", "--onnx", tanh_model, "--input", "token.json"}, 1,
       "vokc: token.json: line 1, column 100012: syntax error while parsing value - invalid string: missing "
       "closing quote; last read: '\"" + std::string(39, 'A') + "...'\n"},
      {"both from standard input", {"run", "--onnx", "-", "--input", "-"}, 2,
       "vokc: run: --onnx and --input cannot both read standard input\nrun 'vokc --help' for usage\n"},
      {"wrong size", {"run", "--onnx", tanh_model, "--input", "short.json"}, 1,
       "vokc: short.json: tensor x has 3 values, expected 64\n"},
      {"unknown input", {"run", "--onnx", tanh_model, "--input", "other.json"}, 1,
       "vokc: other.json: unknown model input z\n"},
      {"number beyond a double", {"run", "--onnx", tanh_model, "--input", "overflow.json"}, 1,
       "vokc: overflow.json: /x/2: line 2, column 11: number 1e400 out of range\n"},
      {"not a number", {"run", "--onnx", tanh_model, "--input", "text.json"}, 1,
       "vokc: text.json: /x/0: expected a number, \"NaN\", \"-NaN\", \"Infinity\" or \"-Infinity\", got \"1\"\n"},
      {"shape of a fixed dimension", {"compile", "--onnx", tanh_model, "--input-shape", "x=2,16"}, 1,
       "vokc: " + tanh_model + ": input x: shape [2, 16] disagrees with the model's [4, 16]\n"},
      {"malformed shape", {"compile", "--onnx", tanh_model, "--input-shape", "x=2,,16"}, 2, ""},
      {"shape of no input", {"compile", "--onnx", tanh_model, "--input-shape", "z=2,16"}, 1,
       "vokc: " + tanh_model + ": input shape for z: the model has no input z (its inputs: x)\n"},
      {"two models", {"compile", "--onnx", tanh_model, "--onnx", tanh_model}, 2,
       "vokc: --onnx: given more than once (one model at a time)\nrun 'vokc --help' for usage\n"},
      {"onnx and graph", {"compile", "--onnx", tanh_model, "--graph", "g.json"}, 2, ""},
      {"run without input", {"run", "--onnx", tanh_model}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Process run = vokc(c.args);
    EXPECT_EQ(run.status, c.status);
    // An empty `err` means that only the status is checked, as for the malformed shape and the
    // missing input, where the wording is not fixed by this test.
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err);
    }
    EXPECT_LT(run.err.size(), 400U);
  }
  // Inputs near the float limit overflow the first product: the outputs are NaN, which
  // no JSON number can hold, and no output file is written.
  std::string huge = R"({"x": [)";
  for (int i = 0; i < 64; ++i) huge += (i == 0 ? "" : ", ") + std::string("3e38");
  write_text(dir_ / "huge.json", huge + "]}");
  // `reference` writes such values as strings, but `run` refuses them: it ends with status 1,
  // names the first bad output, and leaves no file under the `-o` name.
  const Process overflow = vokc({"run", "--onnx", tanh_model, "--input", "huge.json", "-o", "out.json"});
  EXPECT_EQ(overflow.status, 1);
  EXPECT_TRUE(overflow.err.starts_with("vokc: " + tanh_model + ": output y[0] is ")) << overflow.err;
  EXPECT_TRUE(overflow.err.ends_with(", which JSON cannot hold\n")) << overflow.err;
  EXPECT_FALSE(fs::exists(dir_ / "out.json"));
}

// `vokc ops` prints the importer's table: a header, then one line per operator of
// `supported_operators`, in its order, with its opsets and note.
TEST_F(VokcTest, OpsListsEverySupportedOperator) {
  // Goes through the printed lines and the library's table side by side, so a missing, extra or
  // misplaced operator fails at the line where the two part.
  const std::string out = vokc_ok({"ops"});
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("operator ")) << line;
  for (const vok_onnx::SupportedOperator& op : vok_onnx::supported_operators()) {
    SCOPED_TRACE(std::string(op.name));
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream words(line);
    std::string name, opsets;
    words >> name >> opsets;
    EXPECT_EQ(name, op.name);
    // One opset is printed as a single number and a range with a dash, so first 7 and last 7 give
    // `7`, while first 7 and last 13 give `7-13`.
    EXPECT_EQ(opsets, op.first_opset == op.last_opset ? std::to_string(op.first_opset)
                                                      : std::to_string(op.first_opset) + "-" +
                                                            std::to_string(op.last_opset));
    EXPECT_TRUE(line.ends_with(op.note)) << line;
  }
  // Nothing may follow the last operator. The line is printed if there is one.
  EXPECT_FALSE(std::getline(lines, line)) << line;
}

}  // namespace

}  // namespace vokc::tests
