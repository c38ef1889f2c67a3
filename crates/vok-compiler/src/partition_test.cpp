/*
 * Checks the partitioning rules on small graphs whose answers can be worked out by hand, then on a
 * compiled schedule. The first test builds one-op graphs from a table and compares the element
 * ranges read for a slice of the result with literal expectations. The second walks the equal
 * shares of a tensor, and the third combines both ideas: what a command reads, less the share its
 * tile holds, must equal what the exchange delivers.
 */
#include "vok_compiler/partition.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vok_compiler/compile.hpp"
#include "vok_testing/test_support.hpp"

namespace vok_compiler::tests {
namespace {

using Ranges = std::vector<ElementRange>;

// Joins the ranges in order without merging them, so a comparison of two texts also notices a
// different order or a range split in two.
std::string rendered_ranges(const Ranges& ranges) {
  std::string text;
  for (const ElementRange& range : ranges) text += rendered(range);
  return text;
}

struct Case {
  const char* name;
  std::function<Graph()> build;  // the last op is the one partitioned
  // Half-open range of result elements, counted in row-major order.
  ElementRange computes;
  // One list per operand, in the order of the op's inputs, sorted and with touching ranges joined.
  std::vector<Ranges> reads;
};

// The tight rules read exactly the elements the kernels use, no more: what keeps the
// bytes exchanged down.
TEST(Partition, TightRulesReadExactlyWhatTheKernelUses) {
  const std::vector<Case> cases{
      {"matmul [4, 6] x [6, 5], result row 1 columns 2 and 3",
       [] {
         Graph g;
         const TensorId x = g.input("x", {4, 6});
         const TensorId w = g.weight("w", {6, 5});
         (void)g.matmul("y", x, w);
         return g;
       },
       {7, 9},
       {{{6, 12}}, {{2, 4}, {7, 9}, {12, 14}, {17, 19}, {22, 24}, {27, 29}}}},
      {"matmul, a range over the end of row 0 and the start of row 1: two column runs",
       [] {
         // Elements 4 and 5 are row 0 column 4 and row 1 column 0. In the right operand, column 4
         // of one row touches column 0 of the next, hence joined ranges such as 4 to 6.
         Graph g;
         const TensorId x = g.input("x", {4, 6});
         const TensorId w = g.weight("w", {6, 5});
         (void)g.matmul("y", x, w);
         return g;
       },
       {4, 6},
       {{{0, 12}}, {{0, 1}, {4, 6}, {9, 11}, {14, 16}, {19, 21}, {24, 26}, {29, 30}}}},
      {"batch_matmul with a shared rank-2 right operand, inside batch 1",
       [] {
         // Each batch has 3 x 2 = 6 results, so 8 and 9 are row 1 of batch 1. Its left row starts
         // at 12 + 4 = 16, while the shared right operand starts at 0 for every batch.
         Graph g;
         const TensorId x = g.input("x", {2, 3, 4});
         const TensorId w = g.weight("w", {4, 2});
         (void)g.batch_matmul("y", x, w);
         return g;
       },
       {8, 10},
       {{{16, 20}}, {{0, 8}}}},
      {"add reads the same elements of both operands",
       [] {
         Graph g;
         const TensorId x = g.input("x", {3, 7});
         (void)g.add("y", x, g.weight("b", {3, 7}));
         return g;
       },
       {5, 16},
       {{{5, 16}}, {{5, 16}}}},
      {"a row vector broadcast: the columns met",
       [] {
         Graph g;
         const TensorId x = g.input("x", {3, 7});
         (void)g.add_broadcast("y", x, g.weight("b", {7}));
         return g;
       },
       {5, 9},
       {{{5, 9}}, {{0, 2}, {5, 7}}}},
      {"layer_norm: whole rows",
       [] {
         Graph g;
         (void)g.layer_norm("y", g.input("x", {4, 10}), 1e-5F);
         return g;
       },
       {13, 21},
       {{{10, 30}}}},
      {"softmax along axis 0: whole lanes of the columns met",
       [] {
         Graph g;
         (void)g.softmax("y", g.input("x", {3, 4}), 0);
         return g;
       },
       {1, 3},
       {{{1, 3}, {5, 7}, {9, 11}}}},
      {"transpose of [2, 3]: the elements copied",
       [] {
         // Result elements 1 and 2 copy input elements 3 and 1, in that order; the expected ranges
         // are sorted.
         Graph g;
         (void)g.transpose("y", g.input("x", {2, 3}), {1, 0});
         return g;
       },
       {1, 3},
       {{{1, 2}, {3, 4}}}},
      {"slice of columns 2..5 of [3, 6], rows 0 and 1",
       [] {
         Graph g;
         (void)g.slice("y", g.input("x", {3, 6}), 1, 2, 5);
         return g;
       },
       {2, 4},
       {{{4, 5}, {8, 9}}}},
      {"gather_rows: ids of the rows computed, the whole table",
       [] {
         Graph g;
         (void)g.gather_rows("y", g.weight("t", {10, 4}), g.input("ids", {6}, DType::I32));
         return g;
       },
       {5, 9},
       {{{0, 40}}, {{1, 3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph graph = c.build();
    const std::vector<Ranges> reads = partition_reads(graph, graph.ops.back(), c.computes);
    // Stops here on a mismatch, since the loop below indexes both lists.
    ASSERT_EQ(reads.size(), c.reads.size());
    for (std::size_t k = 0; k < reads.size(); ++k) EXPECT_EQ(rendered_ranges(reads[k]), rendered_ranges(c.reads[k]));
  }
}

TEST(Partition, SharesCoverTheTensorInOrder) {
  // Shares are rounded up, so 10 over 4 gives 3, 3, 3, 1, and 9 over 4 leaves the last tile empty.
  // Empty shares begin and end at the element count, which keeps the chain of begins unbroken.
  for (const auto& [elements, tiles] : std::vector<std::pair<std::uint64_t, std::size_t>>{{10, 4}, {9, 4}, {3, 5}, {8, 8}}) {
    SCOPED_TRACE(std::to_string(elements) + " over " + std::to_string(tiles));
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < tiles; ++i) {
      const ElementRange share = share_range(elements, tiles, i);
      EXPECT_EQ(share.begin, next);
      EXPECT_LE(share.end - share.begin, (elements + tiles - 1) / tiles);
      next = share.end;
    }
    EXPECT_EQ(next, elements);
  }
}

// Every byte an exact exchange moves to a tile is one its command reads and its own
// share lacks, and each such byte arrives once.
TEST(Partition, ExactExchangesMoveOnlyWhatIsReadAndLacking) {
  Graph graph;
  const TensorId x = graph.input("x", {16, 64});
  const TensorId w = graph.weight("w", {64, 48});
  graph.mark_output(*graph.matmul("y", x, w));
  CompilerOptions options;
  options.tile_count = 8;
  options.exchange = ExchangeRule::Exact;
  const Schedule schedule = compile(graph, options).value();
  const auto& exchange = std::get<Exchange>(schedule.phases.at(0));
  const auto& compute = std::get<Compute>(schedule.phases.at(1));
  for (const KernelCommand& command : compute.commands) {
    SCOPED_TRACE("tile " + std::to_string(command.tile));
    for (std::size_t k = 0; k < 2; ++k) {
      const TensorId input = graph.ops[0].inputs[k];
      const Layout& layout = schedule.layouts[input.value];
      Ranges lacking = command.reads[k];
      // Takes away every share this tile holds; a tile outside the layout lacks all it reads.
      for (std::size_t i = 0; i < layout.tiles.size(); ++i) {
        if (layout.tiles[i] == command.tile) lacking = without(lacking, share_range(graph.tensors[input.value].elements(), layout.tiles.size(), i));
      }
      Ranges received;
      for (const Transfer& transfer : exchange.transfers) {
        if (transfer.destination_tile == command.tile && transfer.tensor == input) {
          // Offsets and sizes are in bytes, four to an element here.
          received.push_back(ElementRange{*transfer.offset / 4, (*transfer.offset + transfer.bytes) / 4});
        }
      }
      std::uint64_t total = 0;
      for (const ElementRange& range : received) total += range.end - range.begin;
      std::uint64_t expected = 0;
      for (const ElementRange& range : lacking) expected += range.end - range.begin;
      // Merging hides elements that arrive twice, so the unmerged total is compared as well.
      EXPECT_EQ(rendered_ranges(merged(received)), rendered_ranges(lacking));
      EXPECT_EQ(total, expected);
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
