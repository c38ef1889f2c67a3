/*
 * Pins down the defaults, the text form and the equality of the schedule records, mostly by
 * comparing what rendered returns with literal strings. Each test builds its records by hand, and
 * command supplies the one kernel command that the rendering and equality tests share. No compiler
 * pass runs here, so a failure points at the records or their rendering.
 */
#include "vok_compiler/schedule.hpp"

#include <gtest/gtest.h>

#include "vok_testing/test_support.hpp"

#include <sstream>
#include <string>

namespace vok_compiler::tests {
namespace {

// Only the role varies between calls, so two results with different roles differ in one field of
// the nested specialization key.
KernelCommand command(const char* role) {
  return KernelCommand{1, TensorId{2}, {TensorId{0}, TensorId{1}},
                       SpecializationKey{"matmul", {4, 128}, 6, role, 16}};
}

TEST(ScheduleRecords, DefaultOptions) {
  const CompilerOptions options;
  EXPECT_EQ(options.tile_count, 64);
  EXPECT_EQ(options.data_base, 335872U);
  EXPECT_EQ(options.data_limit, 917504U);
}

TEST(ScheduleRecords, RenderingsNameEveryFieldInOrder) {
  struct Case {
    std::string actual;
    std::string expected;
  };
  // Empty lists must print as [], an address written as 0x52000 must print in decimal as 335872,
  // and quotes inside a string must come out escaped.
  const std::vector<Case> cases = {
      {rendered(CompilerOptions{}),
       "CompilerOptions {tile_count: 64, data_base: 335872, data_limit: 917504}"},
      {rendered(Layout{TensorId{1}, {0, 1, 2}, Sharding::Columns, 16}),
       "Layout {tensor: TensorId(1), tiles: [0, 1, 2], sharding: Columns, alignment: 16}"},
      {rendered(Layout{TensorId{0}, {}, Sharding::Replicated, 16}),
       "Layout {tensor: TensorId(0), tiles: [], sharding: Replicated, alignment: 16}"},
      // The worker count is an 8-bit number and must print as one, not as a character.
      {rendered(command("tail")),
       "KernelCommand {tile: 1, output: TensorId(2), inputs: [TensorId(0), TensorId(1)], "
       "specialization: SpecializationKey {operation: \"matmul\", shape: [4, 128], "
       "worker_count: 6, role: \"tail\", alignment: 16}}"},
      {rendered(Transfer{0, 1, TensorId{0}, 1024}),
       "Transfer {source_tile: 0, destination_tile: 1, tensor: TensorId(0), bytes: 1024}"},
      {rendered(Phase{Exchange{{Transfer{3, 4, TensorId{5}, 8}}}}),
       "Exchange {transfers: [Transfer {source_tile: 3, destination_tile: 4, tensor: "
       "TensorId(5), bytes: 8}]}"},
      {rendered(Phase{Compute{OpId{2}, {}}}), "Compute {op: OpId(2), commands: []}"},
      {rendered(Allocation{TensorId{3}, 2, 0x52000, 128, 1, 2}),
       "Allocation {tensor: TensorId(3), tile: 2, address: 335872, size: 128, live_from: 1, "
       "live_until: 2}"},
      {rendered(SpecializationKey{"say \"x\"", {}, 1, "body", 16}),
       "SpecializationKey {operation: \"say \\\"x\\\"\", shape: [], worker_count: 1, role: "
       "\"body\", alignment: 16}"},
  };
  for (const Case& c : cases) {
    // The trace names the failing case, since every case shares the one EXPECT_EQ below.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(ScheduleRecords, ScheduleRendersPeakMapInTileOrder) {
  Schedule schedule;
  schedule.tile_count = 4;
  // Tile 3 is entered before tile 0, so the expected text holds only if rendering goes by tile
  // number and not by insertion.
  schedule.peak_sram[3] = 16;
  schedule.peak_sram[0] = 2048;
  EXPECT_EQ(rendered(schedule),
            "Schedule {layouts: [], phases: [], allocations: [], tile_count: 4, "
            "peak_sram: {0: 2048, 3: 16}}");
}

TEST(ScheduleRecords, EqualityIsFieldByField) {
  EXPECT_NE(command("body"), command("tail"));
  // Both phases are empty, so only the kind of phase can tell them apart.
  EXPECT_NE(Phase{Exchange{}}, Phase{Compute{}});

  // The two maps get the same entries in opposite order, which must affect neither equality nor
  // the text.
  Schedule a;
  a.peak_sram[1] = 5;
  a.peak_sram[0] = 7;
  Schedule b;
  b.peak_sram[0] = 7;
  b.peak_sram[1] = 5;
  EXPECT_EQ(a, b);
  EXPECT_EQ(rendered(a), rendered(b));
  b.tile_count = 1;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vok_compiler::tests
