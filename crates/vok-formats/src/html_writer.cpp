// The interactive memory report: one self-contained HTML page (inline stylesheet and
// script, no network) that carries the schedule's memory as JSON data and draws it in
// the browser: every tile's peak, one tile's memory plan at a time, the phase list and a
// search by tensor name.
//
// The data sits in a <script type="application/json"> element and is read with
// JSON.parse, so it never runs as code. Inside that element the HTML parser only looks
// for "</script" (and "<!--"), so every string is written with <, > and & escaped as
// \u003c, \u003e and \u0026; U+2028 and U+2029 are escaped too, and bytes that are not
// valid UTF-8 become U+FFFD, so the page is valid UTF-8 whatever the graph's names hold.
// The page puts names on screen with textContent only.
//
// Tiles with identical memory plans (the same blocks with the same tensors, addresses,
// sizes and lifetimes, hence the same peak and lower bound) share one entry: a schedule
// of thousands of tiles has only a handful of distinct plans.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "vok_formats/formats.hpp"
#include "html_assets.hpp"
#include "vok_formats/memory_profile.hpp"
#include "vok_formats/numbers.hpp"
#include "vok_compiler/cost.hpp"
#include "vok_compiler/text.hpp"

namespace vok_formats {

namespace {

using vok_compiler::Allocation;

// One block of a tile's plan, in the order the data lists its fields.
using Block = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>;

struct Plan {
  std::uint32_t peak = 0;
  std::uint64_t lower_bound = 0;
  std::vector<Block> blocks;
  friend auto operator<=>(const Plan&, const Plan&) = default;
};

// Writes `[a, b, c]` from any range of unsigned numbers.
template <class Range>
void write_number_list(std::ostream& out, const Range& values) {
  out.put('[');
  bool first = true;
  for (const auto value : values) {
    if (!first) out.put(',');
    first = false;
    write_number(out, value);
  }
  out.put(']');
}

// Ascending tiles as a flat list of inclusive ranges: 0-7, 9 -> [0,7,9,9].
std::vector<std::uint16_t> flat_ranges(const std::vector<std::uint16_t>& tiles) {
  std::vector<std::uint16_t> ranges;
  for (std::size_t i = 0; i < tiles.size();) {
    std::size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    ranges.push_back(tiles[i]);
    ranges.push_back(tiles[j]);
    i = j + 1;
  }
  return ranges;
}

// A compute phase: its operation and, for each distinct kernel key, the key as text,
// its role and the tiles that run it.
void write_compute(std::ostream& out, const Compiled& compiled, const vok_compiler::Compute& compute) {
  struct Kernel {
    const vok_compiler::SpecializationKey* key;
    std::vector<std::uint16_t> tiles;
  };
  std::vector<Kernel> kernels;
  for (const vok_compiler::KernelCommand& command : compute.commands) {
    // Commands of one phase share one or two keys (the body and the tail), so a linear
    // search over the keys seen so far stays short.
    auto kernel = std::find_if(kernels.begin(), kernels.end(),
                               [&](const Kernel& seen) { return *seen.key == command.specialization; });
    if (kernel == kernels.end()) kernel = kernels.insert(kernels.end(), Kernel{&command.specialization, {}});
    kernel->tiles.push_back(command.tile);
  }
  out << "{\"op\":";
  write_script_json_string(out, compiled.graph.ops[compute.op.value].name);
  out << ",\"kernels\":[";
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    std::vector<std::uint16_t>& tiles = kernels[k].tiles;
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
    out << (k == 0 ? "[" : ",[");
    write_script_json_string(out, kernel_key_text(*kernels[k].key));
    out.put(',');
    write_script_json_string(out, kernels[k].key->role);
    out.put(',');
    write_number_list(out, flat_ranges(tiles));
    out.put(']');
  }
  out << "]}";
}

// An exchange phase: its transfers grouped by tensor and size, each group a flat list of
// source and destination tiles, in the order the schedule lists them.
void write_exchange(std::ostream& out, const vok_compiler::Exchange& exchange) {
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> group_of;
  std::vector<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::vector<std::uint16_t>>> groups;
  for (const vok_compiler::Transfer& transfer : exchange.transfers) {
    const std::pair key{transfer.tensor.value, transfer.bytes};
    const auto [found, added] = group_of.try_emplace(key, groups.size());
    if (added) groups.push_back({key, {}});
    std::vector<std::uint16_t>& pairs = groups[found->second].second;
    pairs.push_back(transfer.source_tile);
    pairs.push_back(transfer.destination_tile);
  }
  out << "{\"transfers\":[";
  for (std::size_t g = 0; g < groups.size(); ++g) {
    out << (g == 0 ? "[" : ",[");
    write_number(out, groups[g].first.first);
    out.put(',');
    write_number(out, groups[g].first.second);
    out.put(',');
    write_number_list(out, groups[g].second);
    out.put(']');
  }
  out << "]}";
}

// Every tile's plan, one entry per distinct plan in the order of the first tile that has
// it, and for every tile the index of its plan (-1 for a tile without blocks).
void write_plans(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  const std::map<std::uint16_t, TileMemory> profile = memory_profile(schedule);
  std::map<std::uint16_t, Plan> tiles;
  for (const Allocation& block : schedule.allocations) {
    tiles[block.tile].blocks.emplace_back(block.tensor.value, block.address, block.size, block.live_from,
                                          block.live_until);
  }
  std::map<Plan, std::size_t> index_of;
  std::vector<const Plan*> plans;
  const std::size_t tile_slots = std::max<std::size_t>(
      schedule.tile_count, tiles.empty() ? 0 : static_cast<std::size_t>(tiles.rbegin()->first) + 1);
  std::vector<std::int64_t> plan_of_tile(tile_slots, -1);
  for (auto& [tile, plan] : tiles) {
    const TileMemory& memory = profile.at(tile);
    plan.peak = memory.peak;
    plan.lower_bound = memory.lower_bound;
    const auto [entry, added] = index_of.try_emplace(std::move(plan), plans.size());
    if (added) plans.push_back(&entry->first);
    plan_of_tile[tile] = static_cast<std::int64_t>(entry->second);
  }

  out << ",\n\"plans\":[";
  for (std::size_t p = 0; p < plans.size(); ++p) {
    out << (p == 0 ? "\n{\"peak\":" : ",\n{\"peak\":");
    write_number(out, plans[p]->peak);
    out << ",\"lower_bound\":";
    write_number(out, plans[p]->lower_bound);
    out << ",\"blocks\":[";
    bool first = true;
    for (const auto& [tensor, address, size, from, until] : plans[p]->blocks) {
      if (!first) out.put(',');
      first = false;
      for (const std::uint64_t value : {tensor, std::uint64_t{address}, std::uint64_t{size}, from}) {
        write_number(out, value);
        out.put(',');
      }
      write_number(out, until);
    }
    out << "]}";
  }
  out << "],\n\"tiles\":[";
  for (std::size_t tile = 0; tile < plan_of_tile.size(); ++tile) {
    if (tile > 0) out.put(',');
    if (plan_of_tile[tile] < 0) {
      out << "-1";
    } else {
      write_number(out, static_cast<std::uint64_t>(plan_of_tile[tile]));
    }
  }
  out.put(']');
}

// Placement and received pieces as the defaults have them: the report is then written
// as it always was, without a word about them.
bool default_placement(const vok_compiler::CompilerOptions& options) {
  return options.placement == vok_compiler::Placement::Packed &&
         options.received_pieces == vok_compiler::ReceivedPieces::ByPlacement;
}

void write_report_data(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  out << "{\"format\":\"vokc-report\",\"version\":1,";
  if (!default_placement(compiled.options)) {
    out << "\"placement\":";
    write_script_json_string(out, vok_compiler::placement_name(compiled.options.placement));
    out << ",\"received_pieces\":";
    write_script_json_string(out, vok_compiler::received_pieces_name(compiled.options));
    out << ',';
  }
  if (compiled.options.precision != vok_compiler::Precision::F32) {
    out << "\"precision\":";
    write_script_json_string(out, vok_compiler::precision_name(compiled.options.precision));
    out << ',';
  }
  out << "\"data_base\":";
  write_number(out, compiled.options.data_base);
  out << ",\"data_limit\":";
  write_number(out, compiled.options.data_limit);
  out << ",\"tile_count\":";
  write_number(out, schedule.tile_count);
  out << ",\"operations\":";
  write_number(out, compiled.graph.ops.size());
  out << ",\n\"tensors\":[";
  for (std::size_t t = 0; t < compiled.graph.tensors.size(); ++t) {
    const vok_compiler::Tensor& tensor = compiled.graph.tensors[t];
    out << (t == 0 ? "\n[" : ",\n[");
    write_script_json_string(out, tensor.name);
    out.put(',');
    // A tensor stored in another type than f32 has it after its kind ("input i32",
    // "weight bf16"); f32 tensors show no element type.
    const vok_compiler::DType stored = vok_compiler::stored_dtype(tensor.dtype, compiled.options.precision);
    write_script_json_string(out, std::string(kind_name(tensor.kind)) +
                                      (stored == vok_compiler::DType::F32
                                           ? std::string()
                                           : " " + std::string(vok_compiler::dtype_name(stored))));
    out.put(',');
    write_number_list(out, tensor.shape);
    out.put(']');
  }
  out << "],\n\"phases\":[";
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    out << (p == 0 ? "\n" : ",\n");
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&schedule.phases[p])) {
      write_compute(out, compiled, *compute);
    } else {
      write_exchange(out, std::get<vok_compiler::Exchange>(schedule.phases[p]));
    }
  }
  out << "]";
  write_plans(out, compiled);
  out << "}\n";
}

// The phase timeline of an exact schedule, from the cost estimate: its total, then one
// row per phase in program order with a bar as long as its time against the slowest
// phase's, its cycles and its critical (slowest) tile. Drawn on the server, with inline
// styles, so that it needs neither the script nor the stylesheet.
void write_timeline(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  const vok_compiler::CostEstimate cost = vok_compiler::estimate_cost(compiled.graph, schedule, compiled.rates);
  double slowest = 0.0;
  for (const vok_compiler::PhaseCost& phase : cost.phases) slowest = std::max(slowest, phase.cycles);
  out << "<section id=\"timeline\" aria-label=\"Phase timeline\" style=\"margin:8px 12px\">\n"
      << "<h2>Phase timeline</h2>\n"
      << "<p id=\"timeline-total\" class=\"info\">Estimated " << fixed(cost.cycles, 0) << " cycles, "
      << fixed(cost.seconds * 1e3, 6) << " ms at " << fixed(compiled.rates.clock_hz / 1e9, 3) << " GHz; "
      << fixed(cost.exchange_share * 100.0, 1) << "% in exchanges (" << cost.bytes_exchanged
      << " bytes); each phase takes its critical tile's time.</p>\n"
      << "<ol id=\"timeline-phases\" start=\"0\" style=\"list-style:none;margin:0;padding:0;font-size:12px;"
         "max-height:480px;overflow-y:auto\">\n";
  for (std::size_t p = 0; p < cost.phases.size() && p < schedule.phases.size(); ++p) {
    const vok_compiler::PhaseCost& phase = cost.phases[p];
    std::string what;
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&schedule.phases[p])) {
      if (compute->op.value < compiled.graph.ops.size()) {
        const vok_compiler::Op& op = compiled.graph.ops[compute->op.value];
        what = "compute " + op.name + " (" + std::string(vok_compiler::operation_name(op.kind));
        if (compute->inner) {
          what += ", inner " + std::to_string(compute->inner->begin) + "-" + std::to_string(compute->inner->end);
        }
        what += "), " + std::to_string(phase.flops) + " flops";
      } else {
        what = "compute";
      }
    } else {
      what = "exchange, " + std::to_string(phase.bytes) + " bytes";
    }
    const double share = slowest > 0.0 ? phase.cycles / slowest * 100.0 : 0.0;
    out << "<li class=\"" << (phase.exchange ? "exchange" : "compute") << "\" data-phase=\"" << p
        << "\" data-cycles=\"" << fixed(phase.cycles, 1) << "\" data-critical-tile=\"" << phase.critical_tile
        << "\" style=\"display:flex;gap:6px;align-items:center\">"
        << "<span style=\"flex:0 0 200px;height:10px;background:#eeeeee\"><span style=\"display:block;height:10px;width:"
        << fixed(share, 2) << "%;background:" << (phase.exchange ? "#c98c2a" : "#3b6fb6") << "\"></span></span>"
        << "<span>phase " << p << ": " << vok_compiler::xml_escaped(what) << "; " << fixed(phase.cycles, 1) << " cycles, critical tile "
        << phase.critical_tile << "</span></li>\n";
  }
  out << "</ol>\n</section>\n";
}

}  // namespace

void write_html(std::ostream& out, const Compiled& compiled) {
  out << kHtmlBeforeData;
  if (!default_placement(compiled.options)) {
    out << "<p id=\"options\" class=\"info\">Compiled with " << vok_compiler::placement_name(compiled.options.placement)
        << " placement, received pieces " << vok_compiler::received_pieces_name(compiled.options) << ".</p>\n";
  }
  if (compiled.options.precision != vok_compiler::Precision::F32) {
    out << "<p id=\"precision\" class=\"info\">Every f32 tensor stored as "
        << vok_compiler::precision_name(compiled.options.precision) << ".</p>\n";
  }
  if (compiled.options.exchange == vok_compiler::ExchangeRule::Exact) write_timeline(out, compiled);
  out << "<script type=\"application/json\" id=\"report-data\">\n";
  write_report_data(out, compiled);
  out << "</script>\n" << kHtmlAfterData;
}

}  // namespace vok_formats
