/*
 * Tests check_schedule, which compares a schedule with the graph and options it was compiled from
 * and returns one text line per complaint. Schedules fresh from compile must yield an empty list.
 * The damage tests then copy such a schedule, break one thing in the copy and look for the
 * matching complaint. Tensor numbers, tiles and addresses are written out by hand, so the expected
 * texts depend on how the compiler lays out the small graph.
 */
#include <vok_testing/check_schedule.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace vok_testing {
namespace {

using namespace vok_compiler;

// x [4, 64] on tile 0 times w [64, 128] on tiles 0 to 31 gives y [4, 128] on tiles 0
// and 1; z = gelu(y) is the output. Phase 0 sends x to tile 1, phase 1 computes y,
// phase 2 computes z. Lifetimes: x and w 0 to 1, y 1 to 2, z 2 to 3; on tile 0 z reuses
// x's bytes.
Graph small_graph() {
  // The order of these calls numbers the tensors: x is 0, w is 1, y is 2 and z is 3, while the ops
  // count separately, y as op 0 and z as op 1. The tests below use these raw numbers in lookups
  // and expected texts, so inserting or reordering a tensor here breaks them.
  Graph graph;
  const TensorId x = graph.input("x", {4, 64});
  const TensorId w = graph.weight("w", {64, 128});
  // Elements take 4 bytes, so y's 4 * 128 elements are 2048 bytes, split as 1024 on each of its
  // two tiles. Each w tile also holds 1024 bytes: 64 * 128 * 4 / 32.
  const TensorId y = graph.matmul("y", x, w).value();
  graph.mark_output(graph.gelu("z", y).value());
  return graph;
}

// The block of `tensor` on `tile`.
Allocation& block(Schedule& schedule, std::uint64_t tensor, std::uint16_t tile) {
  // The search result is dereferenced unchecked, so the tensor must have a block on that tile. The
  // reference points into schedule.allocations and goes stale once that vector grows or shrinks.
  return *std::ranges::find_if(schedule.allocations, [&](const Allocation& a) {
    return a.tensor == TensorId{tensor} && a.tile == tile;
  });
}

TEST(CheckSchedule, CompiledSchedulesAreSound) {
  // The variations cover both placements, received pieces planned and unplanned, and tile counts
  // from 1 to 64. The data_base of 3 is not a multiple of 16, which is accepted because a block
  // may sit either exactly at data_base or at an aligned address.
  const std::vector<std::pair<Graph, CompilerOptions>> cases = {
      {small_graph(), CompilerOptions{}},
      {small_graph(), CompilerOptions{.tile_count = 1, .data_base = 3, .data_limit = 1 << 20}},
      {encoder_graph(EncoderConfig{}).value(), CompilerOptions{}},
      {encoder_stack_graph(EncoderConfig{}, 2).value(), CompilerOptions{.tile_count = 7}},
      {small_graph(), CompilerOptions{.placement = Placement::Balanced}},
      {encoder_graph(EncoderConfig{}).value(), CompilerOptions{.placement = Placement::Balanced}},
      {encoder_stack_graph(EncoderConfig{}, 2).value(),
       CompilerOptions{.tile_count = 7, .placement = Placement::Balanced}},
      {encoder_stack_graph(EncoderConfig{}, 2).value(),
       CompilerOptions{.tile_count = 50, .placement = Placement::Balanced,
                       .received_pieces = ReceivedPieces::Unplanned}},
      {encoder_graph(EncoderConfig{}).value(), CompilerOptions{.received_pieces = ReceivedPieces::Planned}},
  };
  for (const auto& [graph, options] : cases) {
    const Result<Schedule> schedule = compile(graph, options);
    // A failed compile must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(schedule.has_value()) << schedule.error();
    // Comparing with an empty vector, rather than testing empty(), makes a failure print the
    // complaints themselves.
    EXPECT_EQ(check_schedule(graph, options, *schedule), std::vector<std::string>{});
  }
}

// Each kind of damage to a sound schedule (or to the graph it is checked against) is
// named by the complaint it must produce.
TEST(CheckSchedule, NamesEachKindOfDamage) {
  struct Case {
    const char* label;
    // Runs after compilation, so a change to the graph leaves the schedule describing the old one.
    // Two cases use that: one makes op 0 read z, which phase 2 only writes later, and one clears
    // the outputs.
    std::function<void(Graph&, Schedule&)> damage;
    // Matched as a substring, so a case may give just the telling part, such as "is outside the
    // window".
    std::string complaint;  // a part of one complaint line
  };
  // Lifetimes include both ends: y (1 to 2) and z (2 to 3) are both live at phase 2, so they may
  // not share bytes, while x (0 to 1) and z may. On tile 0, x and w fill 2048 bytes from 335872,
  // so y starts at 337920; moving z to 337920 + 512 = 338432 puts it over y's second half. The
  // output z must live to 3, one past the last phase index. Clearing phase 0's transfers appears
  // twice because that one damage raises two complaints, one at the exchange and one at the
  // reading op.
  const std::vector<Case> cases = {
      {"overlapping blocks", [](Graph&, Schedule& s) { block(s, 3, 0).address = block(s, 2, 0).address + 512; },
       "tile 0: blocks of tensor 2 \"y\" at [337920, 338944) and tensor 3 \"z\" at [338432, 339456) share bytes "
       "while both are live at phase 2"},
      {"block not live where read", [](Graph&, Schedule& s) { block(s, 0, 0).live_until = 0; },
       "block of tensor 0 \"x\" on tile 0 (live 0 to 0) is not live at phase 1, where it is read"},
      {"block not live where sent", [](Graph&, Schedule& s) { block(s, 0, 0).live_from = 1; },
       "block of tensor 0 \"x\" on tile 0 (live 1 to 1) is not live at phase 0, and it is held from the start"},
      {"block not live where written", [](Graph&, Schedule& s) { block(s, 2, 1).live_from = 2; },
       "block of tensor 2 \"y\" on tile 1 (live 2 to 2) is not live at phase 1, where it is written"},
      {"output released early", [](Graph&, Schedule& s) { block(s, 3, 1).live_until = 2; },
       "block of tensor 3 \"z\" on tile 1 (live 2 to 2) is not live at phase 3, and it is a graph output held to the end"},
      {"block outside the window", [](Graph&, Schedule& s) { block(s, 1, 5).address = 0xE0000 - 16; },
       "block of tensor 1 \"w\" on tile 5 at [917488, 918512) is outside the window [335872, 917504)"},
      {"block below the window", [](Graph&, Schedule& s) { block(s, 1, 5).address = 0x51000; },
       "is outside the window"},
      {"unaligned block", [](Graph&, Schedule& s) { block(s, 1, 7).address += 8; },
       "block of tensor 1 \"w\" on tile 7 at 335880 is neither at data_base nor aligned to 16"},
      {"wrong size", [](Graph&, Schedule& s) { block(s, 1, 7).size = 1008; },
       "block of tensor 1 \"w\" on tile 7 has size 1008, expected 1024 (a share of 1024 bytes raised to 16)"},
      {"missing block", [](Graph&, Schedule& s) { std::erase(s.allocations, block(s, 1, 9)); },
       "tensor 1 \"w\" has no block on tile 9"},
      {"block twice", [](Graph&, Schedule& s) { s.allocations.push_back(block(s, 1, 9)); },
       "tensor 1 \"w\" has 2 blocks on tile 9"},
      {"block off its layout", [](Graph&, Schedule& s) { block(s, 2, 1).tile = 40; },
       "block of tensor 2 \"y\" on tile 40, outside its layout"},
      {"wrong peak", [](Graph&, Schedule& s) { s.peak_sram[1] += 16; },
       "peak_sram of tile 1 is 2064, its blocks reach 2048 bytes above data_base"},
      {"peak missing", [](Graph&, Schedule& s) { s.peak_sram.erase(31); },
       "peak_sram lacks tile 31, whose blocks reach 1024 bytes above data_base"},
      {"peak without blocks", [](Graph&, Schedule& s) { s.peak_sram[32] = 16; },
       "peak_sram has tile 32 (16), which holds no block"},
      {"missing transfer", [](Graph&, Schedule& s) { std::get<Exchange>(s.phases[0]).transfers.clear(); },
       "phase 0: missing transfer Transfer {source_tile: 0, destination_tile: 1, tensor: TensorId(0), bytes: 1024}"},
      {"transfer data never arrives", [](Graph&, Schedule& s) { std::get<Exchange>(s.phases[0]).transfers.clear(); },
       "phase 1: tile 1 reads tensor 0 \"x\", which has no block there and no transfer brings it"},
      {"transfer of the wrong size", [](Graph&, Schedule& s) { std::get<Exchange>(s.phases[0]).transfers[0].bytes = 16; },
       "phase 0: unexpected transfer"},
      {"exchange phase missing", [](Graph&, Schedule& s) { s.phases.erase(s.phases.begin()); },
       "no exchange before op 0 \"y\": missing 1 transfers"},
      {"command missing", [](Graph&, Schedule& s) { std::get<Compute>(s.phases[2]).commands.pop_back(); },
       "phase 2: op 1 \"z\" has 1 commands for 2 output tiles"},
      {"command on the wrong tile", [](Graph&, Schedule& s) { std::get<Compute>(s.phases[2]).commands[1].tile = 5; },
       "phase 2: command 1 of op 1 \"z\" runs on tile 5, output tile 1 is 1"},
      {"wrong role", [](Graph&, Schedule& s) { std::get<Compute>(s.phases[1]).commands[1].specialization.role = "body"; },
       "phase 1: command 1 of op 0 \"y\" has key"},
      {"compute phases swapped", [](Graph&, Schedule& s) { std::swap(s.phases[1], s.phases[2]); },
       "phase 1: compute phase of op 1, expected op 0 \"y\""},
      {"extra phase", [](Graph&, Schedule& s) { s.phases.push_back(s.phases.back()); },
       "1 phases after the last op's compute phase"},
      {"read before write",
       [](Graph& g, Schedule&) { g.ops[0].inputs = {TensorId{0}, TensorId{3}}; },
       "tensor 3 \"z\" is read at phase 1 before phase 2 writes it"},
      {"tile_count", [](Graph&, Schedule& s) { s.tile_count = 63; }, "tile_count 63 differs from the options' 64"},
      {"layout alignment", [](Graph&, Schedule& s) { s.layouts[2].alignment = 12; },
       "layout of tensor 2 \"y\" has alignment 12, not a power of two"},
      {"layout past tile_count", [](Graph&, Schedule& s) { s.layouts[1].tiles.push_back(64); },
       "layout of tensor 1 \"w\" uses tile 64 beyond tile_count 64"},
      {"layout missing", [](Graph&, Schedule& s) { s.layouts.pop_back(); }, "3 layouts for 4 tensors"},
      {"graph invalid", [](Graph& g, Schedule&) { g.outputs.clear(); },
       "the graph does not validate: Graph(\"graph has no outputs\")"},
  };
  const Graph graph = small_graph();
  // The expected texts rely on these defaults: 64 tiles, a window of [335872, 917504) and 16-byte
  // alignment. A 1024-byte block at 0xE0000 - 16 = 917488 therefore ends at 918512, past the
  // window.
  const CompilerOptions options;
  const Schedule sound = compile(graph, options).value();
  // The starting point must be free of complaints, otherwise a match below might not come from the
  // damage.
  ASSERT_EQ(check_schedule(graph, options, sound), std::vector<std::string>{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh copies for each case keep one damage from leaking into the next.
    Graph damaged_graph = graph;
    Schedule damaged = sound;
    c.damage(damaged_graph, damaged);
    const std::vector<std::string> complaints = check_schedule(damaged_graph, options, damaged);
    // One damage often breaks several rules at once, so other complaints beside the expected one
    // are accepted.
    EXPECT_TRUE(std::ranges::any_of(complaints, [&](const std::string& line) {
      return line.find(c.complaint) != std::string::npos;
    })) << "expected a complaint with: " << c.complaint << "\ngot:\n" << joined(complaints);
  }
}

// Balanced placement with received pieces planned: x [4, 64] (1 tile) on tile 0, w (32
// tiles) on tiles 1 to 32, y and z (2 tiles each) on w's first tiles, 1 and 2. Phase 0
// sends x to tiles 1 and 2, where each piece gets a block of its own.
TEST(CheckSchedule, NamesDamageToBalancedSchedules) {
  struct Case {
    const char* label;
    std::function<void(Schedule&)> damage;
    std::string complaint;
  };
  const Graph graph = small_graph();
  // received_pieces keeps its default, which under Balanced placement gives the pieces planned
  // blocks.
  const CompilerOptions options{.placement = Placement::Balanced};
  const Schedule sound = compile(graph, options).value();
  ASSERT_EQ(check_schedule(graph, options, sound), std::vector<std::string>{});
  // The cases below name tiles 1 and 2 directly and look up blocks there, so a different placement
  // has to stop the test before they run.
  ASSERT_EQ(sound.layouts[2].tiles, (std::vector<std::uint16_t>{1, 2}));
  ASSERT_EQ(std::get<Exchange>(sound.phases[0]).transfers.size(), 2U);
  // Tensor 0 has its home block on tile 0, so asking for tile 1 or 2 yields the copy received
  // there. The block must exist, as with block().
  const auto piece = [](Schedule& s, std::uint16_t tile) -> Allocation& {
    return *std::ranges::find_if(s.allocations, [&](const Allocation& a) {
      return a.tensor == TensorId{0} && a.tile == tile;
    });
  };
  // A received piece must be live from the phase that sends it, 0, through the phase that reads
  // it, 1. Ending it at 0 therefore fails at the read, and placing it on w's block on tile 2
  // clashes because w is live then too.
  const std::vector<Case> cases = {
      {"received piece missing", [&](Schedule& s) { std::erase(s.allocations, piece(s, 2)); },
       "the piece of tensor 0 \"x\" that phase 0 sends to tile 2 has no block there live from that phase"},
      {"received piece missing, so the command reads nothing", [&](Schedule& s) { std::erase(s.allocations, piece(s, 1)); },
       "phase 1: the command on tile 1 uses tensor 0 \"x\", which has no block there live at that phase"},
      {"received piece released before it is read", [&](Schedule& s) { piece(s, 1).live_until = 0; },
       "phase 1: the command on tile 1 uses tensor 0 \"x\", which has no block there live at that phase"},
      {"received piece overlapping another", [&](Schedule& s) { piece(s, 2).address = block(s, 1, 2).address; },
       "tile 2: blocks of"},
      {"layout from tile 0", [](Schedule& s) { s.layouts[2].tiles = {0, 1}; },
       "layout of tensor 2 \"y\" has 2 tiles from tile 0, the balanced placement gives 2 tiles [1 ... 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Schedule damaged = sound;
    c.damage(damaged);
    const std::vector<std::string> complaints = check_schedule(graph, options, damaged);
    EXPECT_TRUE(std::ranges::any_of(complaints, [&](const std::string& line) {
      return line.find(c.complaint) != std::string::npos;
    })) << "expected a complaint with: " << c.complaint << "\ngot:\n" << joined(complaints);
  }
  // Checked as a schedule without received pieces, the extra blocks are out of place.
  CompilerOptions unplanned = options;
  unplanned.received_pieces = ReceivedPieces::Unplanned;
  // The schedule is undamaged here and only the options differ: the same block of x on tile 1 is
  // required under one setting and misplaced under the other.
  const std::vector<std::string> complaints = check_schedule(graph, unplanned, sound);
  EXPECT_TRUE(std::ranges::any_of(complaints, [](const std::string& line) {
    return line.find("block of tensor 0 \"x\" on tile 1, outside its layout") != std::string::npos;
  })) << joined(complaints);
}

// A concat of f with itself under Packed placement: f (one tile) goes to the result's
// second tile once; sending it again, as a per-operand exchange would, is named.
TEST(CheckSchedule, RepeatedOperandIsNeededOnce) {
  Graph graph;
  const TensorId f = graph.input("f", {256});
  // f is 1024 bytes and the result 2048, one f per tile. The first tile already holds f, which
  // leaves a single transfer to the second.
  graph.mark_output(graph.concat("j", std::vector<TensorId>{f, f}, 0).value());
  const CompilerOptions options{};
  const Schedule sound = compile(graph, options).value();
  ASSERT_EQ(check_schedule(graph, options, sound), std::vector<std::string>{});
  Schedule damaged = sound;
  std::vector<Transfer>& transfers = std::get<Exchange>(damaged.phases[0]).transfers;
  ASSERT_EQ(transfers.size(), 1U);
  // The copy is identical to the needed transfer, so only its repetition can be at fault.
  transfers.push_back(transfers.front());
  const std::vector<std::string> complaints = check_schedule(graph, options, damaged);
  EXPECT_TRUE(std::ranges::any_of(complaints, [](const std::string& line) {
    return line.starts_with("phase 0: unexpected transfer");
  })) << joined(complaints);
}

TEST(CheckSchedule, StopsListingAfterSixtyFourComplaints) {
  // The small graph has just 37 blocks (1 + 32 + 2 + 2), so one complaint per block would not
  // reach the limit of 64 there.
  const Graph graph = encoder_graph(EncoderConfig{}).value();
  Schedule schedule = compile(graph, CompilerOptions{}).value();
  // Address 0 lies below the default window, so every block is out of place. The loop variable
  // hides the block() helper inside this loop.
  for (Allocation& block : schedule.allocations) block.address = 0;
  const std::vector<std::string> complaints = check_schedule(graph, CompilerOptions{}, schedule);
  // 64 listed complaints plus one closing line that stands for the rest.
  ASSERT_EQ(complaints.size(), 65U);
  EXPECT_TRUE(complaints.back().starts_with("... and ")) << complaints.back();
}

}  // namespace
}  // namespace vok_testing
