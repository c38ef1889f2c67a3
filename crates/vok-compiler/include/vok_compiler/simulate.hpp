// A tile simulator: runs an exact schedule on byte memories of the tiles and reads the
// graph's outputs back from them.
#pragma once

#include <vector>

#include "error.hpp"
#include "evaluate.hpp"
#include "graph.hpp"
#include "schedule.hpp"

namespace vok_compiler {

struct SimulateOptions {
  // Off: each compute phase gathers every command's read ranges from its tile into one
  // array per operand (elements no command reads hold a poison value: a NaN for floats,
  // 0 for ids), checks that two tiles holding the same element hold the same bits, runs
  // the operation once and scatters each command's computed range to its tile. On:
  // every command runs alone on the ranges its own tile holds, so that a command whose
  // recorded reads miss an element its kernel uses gets poison; slower by the tile count.
  bool each_command_alone = false;
};

// Runs `schedule` (compiled from `graph` under the Exact exchange rule) on `values`
// (one value per tensor no operation produces, as for evaluate):
//   - every tile has a byte memory spanning the schedule's blocks (a block holds the
//     tensor's bytes from its offset, as far as they have been written to it); each input's and
//     weight's elements are written to the blocks of its own layout tiles first;
//   - an exchange copies each transfer's bytes [offset, offset + bytes) of its tensor
//     from blocks of that tensor live at the phase on the source tile to a block live
//     at the phase on the destination tile (the latest to become live when several);
//   - a compute phase reads each command's recorded ranges from blocks of the operand
//     live at the phase on the command's tile, computes the operation with evaluate's
//     arithmetic, and writes the command's computed range into the output's block on
//     its tile; a step of a product split into steps (Compute::inner) reads each
//     command's running sums from its output block (none on the first step) and adds the
//     step's products to them in ascending inner order;
//   - the outputs are read from the blocks of their own layout tiles after the last
//     phase.
// So the outputs equal evaluate's bit for bit exactly when the schedule moves every byte
// a kernel reads to its tile and no live block overwrites another. Errors (Graph):
//   validate()'s; "simulate needs an exact schedule: a positional schedule estimates
//   memory and is not a program" when a command records no computed range;
//   "simulate needs 4-byte elements: tensor {name}"; evaluate's errors for the values;
//   "tile {t} phase {p}: no live block of tensor {name} holds bytes [{a}, {b})" for a
//   read (or, with the phase one past the last, an output read back) no block covers;
//   "tile {t} phase {p}: tensor {name} bytes [{a}, {b}) were never written to the blocks
//   that hold them" for a read from live blocks nothing wrote those bytes to (a
//   transfer left out, a block live too late);
//   "tile {t} phase {p}: tensor {name} bytes [{a}, {b}) lie outside every live block
//   there" for a write (an exchange's destination, a command's computed range) no
//   single block takes whole;
//   "tile {t} phase {p}: tensor {name} element {e} differs from tile {u}'s copy" when
//   two tiles hold different bits for one element.
[[nodiscard]] Result<std::vector<std::vector<float>>> simulate(const Graph& graph, const Schedule& schedule,
                                                               const TensorValues& values,
                                                               const SimulateOptions& options = {});

// The same on views of arrays kept elsewhere (a model's weights), read where they are.
[[nodiscard]] Result<std::vector<std::vector<float>>> simulate_views(const Graph& graph, const Schedule& schedule,
                                                                     const TensorViews& values,
                                                                     const SimulateOptions& options = {});

}  // namespace vok_compiler
