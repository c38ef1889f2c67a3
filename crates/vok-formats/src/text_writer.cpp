// The readable summary of a schedule, in aligned columns.
#include <algorithm>
#include <iomanip>
#include <sstream>
#include <variant>

#include "vok_formats/formats.hpp"
#include "vok_formats/memory_profile.hpp"
#include "vok_formats/numbers.hpp"

namespace vok_formats {

namespace {

// A table whose columns are as wide as their widest cell; numbers align right.
class Table {
 public:
  // The header is stored as the first row, so rows_ is never empty at construction and write() can
  // take the column count from front().
  explicit Table(std::vector<std::string> header) : rows_{std::move(header)} {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

  // No row may have more cells than the header, because widths is sized by it, and right_aligned
  // needs a flag for each column. Widths are measured over all rows first, so nothing can be
  // written until the table is complete.
  void write(std::ostream& out, const std::vector<bool>& right_aligned) const {
    std::vector<std::size_t> widths(rows_.front().size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows_) {
      std::string line = " ";
      for (std::size_t c = 0; c < row.size(); ++c) {
        const std::string padding(widths[c] - row[c].size(), ' ');
        line += ' ';
        // Padding goes before the cell to align it right and after it to align it left.
        line += right_aligned[c] ? padding + row[c] : row[c] + padding;
      }
      // Removes the padding after the last cell. For a line of spaces alone find_last_not_of
      // returns npos, and npos + 1 wraps to 0, so the whole line is erased and the check below
      // drops it.
      line.erase(line.find_last_not_of(' ') + 1);
      if (!line.empty()) out << line << '\n';  // a table without a header row
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Collects the streamed shape in a string, because Table has to know a cell's length before it
// writes.
std::string shape_text(const vok_compiler::Shape& shape) {
  std::ostringstream text;
  vok_compiler::write_shape(text, shape);
  return text.str();
}

// A zero whole gives "-" instead of a division by zero; 1 of 3 gives "33.33%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? "-" : fixed(100.0 * static_cast<double>(part) / static_cast<double>(whole), 2) + "%";
}

void write_tensors(std::ostream& out, const Compiled& compiled) {
  out << "tensors\n";
  Table table({"id", "name", "kind", "shape", "tiles", "sharding", "bytes/tile"});
  for (const vok_compiler::Tensor& given : compiled.graph.tensors) {
    // The tensor as stored: its type, and so its share, under the options' precision.
    vok_compiler::Tensor tensor = given;
    // Changed on a copy, so the graph keeps its given type while both the type shown and
    // local_bytes use the stored one.
    tensor.dtype = vok_compiler::stored_dtype(given.dtype, compiled.options.precision);
    // Layouts are indexed by tensor id, so the schedule must hold one for every tensor of the
    // graph.
    const vok_compiler::Layout& layout = compiled.schedule.layouts[tensor.id.value];
    // F32 goes unmarked; any other stored type is appended to the shape after a space.
    const std::string type =
        tensor.dtype == vok_compiler::DType::F32 ? "" : " " + std::string(vok_compiler::dtype_name(tensor.dtype));
    table.add({std::to_string(tensor.id.value), vok_compiler::escaped(tensor.name), std::string(kind_name(tensor.kind)),
               shape_text(tensor.shape) + type,
               tile_ranges(layout.tiles),
               std::string(sharding_name(layout.sharding)),
               std::to_string(vok_compiler::local_bytes(tensor, layout))});
  }
  table.write(out, {true, false, false, false, false, false, true});
}

// Writes one row per phase in schedule order. Compute rows leave the transfer columns blank and
// exchange rows leave operation, kernel and tiles blank, but both must supply all seven cells to
// stay under the header.
void write_phases(std::ostream& out, const Compiled& compiled) {
  out << "\nphases\n";
  Table table({"phase", "type", "operation", "kernel", "tiles", "transfers", "bytes"});
  for (std::size_t p = 0; p < compiled.schedule.phases.size(); ++p) {
    const vok_compiler::Phase& phase = compiled.schedule.phases[p];
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&phase)) {
      const vok_compiler::Op& op = compiled.graph.ops[compute->op.value];
      std::vector<std::uint16_t> tiles;
      for (const vok_compiler::KernelCommand& command : compute->commands) tiles.push_back(command.tile);
      // The first command's specialization stands for the whole phase in the kernel column. A
      // phase without commands shows "-", which also avoids calling front() on an empty list.
      const std::string key = compute->commands.empty()
                                  ? std::string("-")
                                  : kernel_key_text(compute->commands.front().specialization);
      table.add({std::to_string(p), "compute", vok_compiler::escaped(op.name), key, tile_ranges(tiles), "", ""});
      continue;
    }
    // Whatever is not a Compute has to be an Exchange here; std::get throws
    // std::bad_variant_access for anything else.
    const auto& transfers = std::get<vok_compiler::Exchange>(phase).transfers;
    std::uint64_t bytes = 0;
    for (const vok_compiler::Transfer& transfer : transfers) bytes += transfer.bytes;
    table.add({std::to_string(p), "exchange", "", "", "", std::to_string(transfers.size()),
               std::to_string(bytes)});
  }
  table.write(out, {true, false, false, false, false, true, true});
}

// Consecutive tiles with equal peak and lower bound share one row.
void write_peaks(std::ostream& out, const std::map<std::uint16_t, TileMemory>& profile) {
  out << "\npeak memory per tile (bytes above data_base)\n";
  Table table({"tiles", "blocks", "peak", "lower bound", "peak/bound"});
  // The loop header has no increment: the body moves group past the whole run it has just printed.
  for (auto group = profile.begin(); group != profile.end();) {
    auto last = group;
    // Block counts must match too, since the row prints a single count. The tile number is
    // compared with last, so a gap ends the run: equal tiles 0, 1, 2 and 4 give the rows "0-2" and
    // "4".
    for (auto next = std::next(last); next != profile.end() && next->first == last->first + 1 &&
                                      next->second.peak == group->second.peak &&
                                      next->second.lower_bound == group->second.lower_bound &&
                                      next->second.blocks == group->second.blocks;
         ++next) {
      last = next;
    }
    const TileMemory& memory = group->second;
    const std::string tiles = group->first == last->first
                                  ? std::to_string(group->first)
                                  : std::to_string(group->first) + "-" + std::to_string(last->first);
    // Shows how far the peak lies above the bound: 1500 against 1000 gives "1.50". A bound of 0
    // has no ratio and shows "-".
    const std::string ratio =
        memory.lower_bound == 0
            ? "-"
            : fixed(static_cast<double>(memory.peak) / static_cast<double>(memory.lower_bound), 2);
    table.add({tiles, std::to_string(memory.blocks), std::to_string(memory.peak),
               std::to_string(memory.lower_bound), ratio});
    group = std::next(last);
  }
  table.write(out, {false, true, true, true, true});
}

// Takes the profile from the caller so that these sums rest on the same figures as the per-tile
// table.
void write_totals(std::ostream& out, const Compiled& compiled,
                  const std::map<std::uint16_t, TileMemory>& profile) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  std::uint64_t exchanges = 0;
  std::uint64_t transfers = 0;
  std::uint64_t transferred = 0;
  for (const vok_compiler::Phase& phase : schedule.phases) {
    // Just the exchanges are counted; the compute figure below is the remainder, so a further kind
    // of phase would be reported as compute.
    if (const auto* exchange = std::get_if<vok_compiler::Exchange>(&phase)) {
      ++exchanges;
      transfers += exchange->transfers.size();
      for (const vok_compiler::Transfer& transfer : exchange->transfers) transferred += transfer.bytes;
    }
  }
  std::uint64_t peak_sum = 0;
  std::uint64_t bound_sum = 0;
  // The sums run over profiled tiles, so tiles without an entry add nothing.
  for (const auto& [tile, memory] : profile) {
    peak_sum += memory.peak;
    bound_sum += memory.lower_bound;
  }
  const std::uint64_t window = compiled.options.data_limit - compiled.options.data_base;
  const std::optional<std::uint16_t> busiest = busiest_tile(schedule);

  out << "\ntotals\n";
  // The header cells are empty, and Table::write leaves out blank lines, so the rows start
  // directly below the title.
  Table table({"", ""});
  table.add({"tensors", std::to_string(compiled.graph.tensors.size())});
  table.add({"operations", std::to_string(compiled.graph.ops.size())});
  table.add({"phases", std::to_string(schedule.phases.size()) + " (" +
                           std::to_string(schedule.phases.size() - exchanges) + " compute, " +
                           std::to_string(exchanges) + " exchange)"});
  table.add({"transfers", std::to_string(transfers) + " (" + std::to_string(transferred) + " bytes)"});
  // The first tile count is the number of profile entries, the second is the schedule's own
  // tile_count.
  table.add({"allocations", std::to_string(schedule.allocations.size()) + " on " +
                                std::to_string(profile.size()) + " of " +
                                std::to_string(schedule.tile_count) + " tiles"});
  table.add({"window", hex(compiled.options.data_base) + " to " + hex(compiled.options.data_limit) +
                           " (" + std::to_string(window) + " bytes per tile)"});
  // Shown when not the defaults, so that default options give the summary they always did.
  if (compiled.options.placement != vok_compiler::Placement::Packed ||
      compiled.options.received_pieces != vok_compiler::ReceivedPieces::ByPlacement) {
    table.add({"placement", std::string(vok_compiler::placement_name(compiled.options.placement)) +
                                ", received pieces " +
                                std::string(vok_compiler::received_pieces_name(compiled.options))});
  }
  if (compiled.options.precision != vok_compiler::Precision::F32) {
    table.add({"precision", std::string(vok_compiler::precision_name(compiled.options.precision)) +
                                " (every f32 tensor stored in it)"});
  }
  // The cost estimate is computed and printed under the exact exchange rule alone; with other
  // rules these three rows are absent.
  if (compiled.options.exchange == vok_compiler::ExchangeRule::Exact) {
    const vok_compiler::CostEstimate cost = vok_compiler::estimate_cost(compiled.graph, schedule, compiled.rates);
    table.add({"exchange", "exact, " + std::to_string(cost.bytes_exchanged) + " bytes moved"});
    // Units are converted for display: seconds to microseconds, hertz to gigahertz, and the
    // exchange share from a fraction to a percentage, so 0.25 reads "25.0%".
    table.add({"estimated time", fixed(cost.cycles, 0) + " cycles, " + fixed(cost.seconds * 1e6, 1) + " us at " +
                                     fixed(compiled.rates.clock_hz / 1e9, 2) + " GHz; exchanges " +
                                     fixed(cost.exchange_share * 100.0, 1) + "%"});
    table.add({"rates", fixed(compiled.rates.flops_per_cycle, 1) + " flops and " +
                            fixed(compiled.rates.link_bytes_per_cycle, 1) + " link bytes per cycle per tile, " +
                            fixed(compiled.rates.sync_cycles, 0) + " cycles per exchange"});
  }
  // Without a busiest tile the row is left out. Otherwise that tile must also be in the profile,
  // as at() throws when it is not.
  if (busiest) {
    const TileMemory& memory = profile.at(*busiest);
    table.add({"highest peak", std::to_string(memory.peak) + " bytes on tile " +
                                   std::to_string(*busiest) + ", " + percent(memory.peak, window) +
                                   " of the window"});
  }
  table.add({"sum of peaks", std::to_string(peak_sum) + " bytes, lower bound " +
                                 std::to_string(bound_sum) + " bytes"});
  // Both columns align left because the values are phrases rather than plain numbers.
  table.write(out, {false, false});
}

}  // namespace

// The profile is computed once and shared by the last two sections. The order of the calls is the
// order of the output; each section after the first begins with its own blank line.
void write_text(std::ostream& out, const Compiled& compiled) {
  const std::map<std::uint16_t, TileMemory> profile = memory_profile(compiled.schedule);
  write_tensors(out, compiled);
  write_phases(out, compiled);
  write_peaks(out, profile);
  write_totals(out, compiled, profile);
}

}  // namespace vok_formats
