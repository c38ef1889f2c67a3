// Partitions of exact schedules: which elements of its output each tile of the output's
// layout computes, and which elements of each operand a kernel reads to compute a run of
// output elements. The compiler builds exchanges from them, the simulator runs kernels on
// them and the schedule checker tests schedules against them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

// Sorted, disjoint, non-adjacent element ranges.
using ElementRanges = std::vector<ElementRange>;

// The elements tile position `position` of `tiles` holds of a tensor of `elements`
// elements: [position e, (position + 1) e) clamped to [0, elements), e = ceil(elements /
// tiles). Trailing positions may hold none. `tiles` 0 counts as 1.
[[nodiscard]] ElementRange share_range(std::uint64_t elements, std::size_t tiles, std::size_t position);

// The elements each entry of op.inputs is read at to compute output elements `computes`
// of `op` (an operation of `graph`, whose shapes agree with its kind), one list per
// entry of op.inputs. Nothing is read for an empty range. The rules, by kind:
//   element-wise (add, mul, reshape, the activations, map): the same elements;
//   broadcasting (sub, div, add_broadcast, mul_broadcast, binary, where): each
//     operand's elements that meet the computed ones under broadcasting;
//   layer_norm, rms_norm: whole rows of the last axis; softmax: whole lanes along its
//     axis;
//   matmul: the rows of the left operand the computed elements lie in, and the columns
//     of the right one they lie in (every row of those columns); batch_matmul: the same
//     in every batch the computed elements meet (a rank-2 right operand is every
//     batch's);
//   transpose, slice, concat: the elements the computed ones are copies of;
//   gather_rows: the ids of the computed rows, and the whole table (which rows the ids
//     pick is known only when it runs);
//   conv2d: per computed output row, the input rows of each of its group's channels
//     that its windows meet, padding skipped (whole rows: a conservative halo), and the
//     filters of its output channels; max_pool2d: the same within its own channel;
//     global_avg_pool: the planes of the computed channels;
//   reduce: the blocks of the input from its first reduced axis on that the computed
//     elements fold (every reduced element of them, plus, when a kept axis follows a
//     reduced one, its neighbours: a conservative superset);
//   any other kind: every element of every operand.
// Each rule reads a superset of what the kernel reads, so a kernel that gets these
// elements right computes its output elements right.
[[nodiscard]] std::vector<ElementRanges> partition_reads(const Graph& graph, const Op& op, ElementRange computes);

// Products split into steps. A matmul whose command on some tile of its output layout
// reads more than a budget of bytes of its two operands (options.step_bytes, by default
// an eighth of the data window, (data_limit - data_base) / 8) is computed in steps over
// its inner dimension k: s = ceil(largest read / budget) steps (at most k), each summing ceil(k / s) consecutive inner indices
// (the last one the rest), in ascending order. Empty for every other operation, for a
// product whose reads fit (it runs in one phase, as always), and under a 16-bit
// precision (a step continues the sum from the values its output block holds, which
// would then be rounded).
[[nodiscard]] std::vector<ElementRange> product_steps(const Graph& graph, const Op& op,
                                                      std::span<const Layout> layouts,
                                                      const CompilerOptions& options);

// What a step of a matmul split by product_steps reads to compute output elements
// `computes`: of partition_reads, the left operand's columns and the right operand's rows
// within the inner indices `inner`.
[[nodiscard]] std::vector<ElementRanges> partition_step_reads(const Graph& graph, const Op& op,
                                                              ElementRange computes, ElementRange inner);

// The same from `reads`, what partition_reads gives for the computed range.
[[nodiscard]] std::vector<ElementRanges> step_reads(const Graph& graph, const Op& op,
                                                    const std::vector<ElementRanges>& reads, ElementRange inner);

// `ranges` sorted and merged: overlapping and adjacent ranges joined, empty ones dropped.
[[nodiscard]] ElementRanges merged(ElementRanges ranges);

// The parts of `ranges` that `held` does not cover; both sorted and disjoint.
[[nodiscard]] ElementRanges without(const ElementRanges& ranges, ElementRange held);

}  // namespace vok_compiler
