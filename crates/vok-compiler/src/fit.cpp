/*
 * Searches for a tile count at which a graph compiles within each tile's data window, and measures
 * or explains the memory a schedule needs. fit doubles the count until a compile succeeds, bisects
 * back towards the last failure, then takes its figures from memory_figures. Where the window
 * alone stops a compile, memory_figures and explain_memory_error compile again with the window
 * widened, so that there is a schedule to measure against the caller's real options.
 */
#include "vok_compiler/fit.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "compile_internal.hpp"
#include "vok_compiler/checked_arithmetic.hpp"
#include "vok_compiler/compile.hpp"

namespace vok_compiler {

namespace {

constexpr std::uint16_t kMostTiles = std::numeric_limits<std::uint16_t>::max();

// The options with the window reaching as high as 32-bit addresses go.
// Products keep the steps the true window gives them.
CompilerOptions widened(CompilerOptions options) {
  // This has to come before data_limit is raised: a 2,048-byte window gives steps of 256, while
  // the widened one would give far larger steps. The floor of 1 keeps a window under 8 bytes from
  // leaving the value at 0.
  if (options.step_bytes == 0) {
    options.step_bytes = std::max<std::uint32_t>((options.data_limit - options.data_base) / 8, 1);
  }
  options.data_limit = std::numeric_limits<std::uint32_t>::max();
  return options;
}

MemoryFigures figures_of(const Schedule& schedule, const CompilerOptions& options, bool fits) {
  MemoryFigures figures;
  figures.tile_count = options.tile_count;
  figures.fits = fits;
  // Tiles missing from peak_sram stay at 0, so idle tiles count towards the median.
  std::vector<std::uint64_t> peaks(options.tile_count, 0);
  std::uint16_t busiest = 0;
  for (const auto& [tile, peak] : schedule.peak_sram) {
    if (tile < peaks.size()) peaks[tile] = peak;
    if (peak > figures.highest_peak) {
      figures.highest_peak = peak;
      busiest = tile;
    }
  }
  if (!peaks.empty()) {
    // The lower median: 64 tiles give index 31, so 32 idle tiles are enough to make it 0.
    // nth_element reorders peaks, after which an index no longer names a tile.
    const auto middle = peaks.begin() + static_cast<std::ptrdiff_t>((peaks.size() - 1) / 2);
    std::ranges::nth_element(peaks, middle);
    figures.median_peak = *middle;
  }
  figures.balance_bound = balance_bound(schedule);
  if (!schedule.peak_sram.empty()) figures.busiest = tile_need(schedule, busiest, options);
  return figures;
}

}  // namespace

// Takes the most bytes live at any one phase and shares them evenly over the tiles, rounded up: 35
// live blocks of 1,024 bytes on 64 tiles give 560. A busiest tile cannot hold less than that.
std::uint64_t balance_bound(const Schedule& schedule) {
  // Bytes that start and stop being live at each phase, then a running sum.
  const std::size_t span = schedule.phases.size() + 2;
  std::vector<std::uint64_t> starting(span, 0);
  std::vector<std::uint64_t> ending(span, 0);
  for (const Allocation& block : schedule.allocations) {
    if (block.live_until < block.live_from) continue;
    // The cap at span - 2 keeps last + 1 inside the vectors for blocks that outlive the final
    // phase. A block is subtracted one slot after its last phase, so it still counts there.
    const std::uint64_t last = std::min<std::uint64_t>(block.live_until, span - 2);
    starting[std::min<std::uint64_t>(block.live_from, span - 2)] += block.size;
    ending[last + 1] += block.size;
  }
  std::uint64_t live = 0;
  std::uint64_t most = 0;
  for (std::size_t p = 0; p < span; ++p) {
    live = live + starting[p] - ending[p];
    most = std::max(most, live);
  }
  const std::uint64_t tiles = std::max<std::uint64_t>(schedule.tile_count, 1);
  return divide_up(most, tiles);
}

// Picks the block whose end address is highest on the tile, the earliest live one on a tie, and
// reports the phase at which it first becomes live. A tile without blocks gets a need with only
// the tile set.
TileNeed tile_need(const Schedule& schedule, std::uint16_t tile, const CompilerOptions& options) {
  TileNeed need;
  need.tile = tile;
  const Allocation* highest = nullptr;
  for (const Allocation& block : schedule.allocations) {
    if (block.tile != tile) continue;
    const std::uint64_t end = std::uint64_t{block.address} + block.size;
    if (highest == nullptr || end > std::uint64_t{highest->address} + highest->size ||
        (end == std::uint64_t{highest->address} + highest->size && block.live_from < highest->live_from)) {
      highest = &block;
    }
  }
  if (highest == nullptr) return need;
  need.phase = highest->live_from;
  // Measured from data_base, gaps between blocks included, so options must carry the base the
  // schedule was compiled with; widened leaves it alone.
  need.bytes = std::uint64_t{highest->address} + highest->size - options.data_base;
  for (const Allocation& block : schedule.allocations) {
    if (block.tile == tile && block.live_from <= need.phase && need.phase <= block.live_until) {
      need.largest.push_back(LiveBlock{block.tensor, block.size});
    }
  }
  std::ranges::sort(need.largest, [](const LiveBlock& a, const LiveBlock& b) {
    return a.size != b.size ? a.size > b.size : a.tensor.value < b.tensor.value;
  });
  if (need.largest.size() > 3) need.largest.resize(3);
  return need;
}

// A failure that names no window tile is returned unchanged. One that does is planned again in the
// wide window and reported with fits false; if that plan fails too, the first error is returned,
// not the second.
Result<MemoryFigures> memory_figures(const Graph& graph, const CompilerOptions& options) {
  const std::expected<Schedule, internal::PlanFailure> schedule = internal::compile_detailed(graph, options);
  if (schedule) return figures_of(*schedule, options, true);
  if (!schedule.error().window_tile) return std::unexpected(schedule.error().error);
  const CompilerOptions wide = widened(options);
  const Result<Schedule> unbounded = compile(graph, wide);
  if (!unbounded) return std::unexpected(schedule.error().error);
  return figures_of(*unbounded, options, false);
}

std::optional<std::string> explain_memory_error(const Graph& graph, const CompilerOptions& options,
                                                const CompileError& error) {
  // The tile comes from compiling again, when that fails as `error` says.
  const std::expected<Schedule, internal::PlanFailure> failed = internal::compile_detailed(graph, options);
  if (failed || failed.error().error != error) return std::nullopt;
  const std::optional<std::uint16_t> tile = failed.error().window_tile;
  if (!tile) return std::nullopt;
  const Result<Schedule> unbounded = compile(graph, widened(options));
  if (!unbounded || !unbounded->peak_sram.contains(*tile)) return std::nullopt;
  return describe_tile_need(graph, tile_need(*unbounded, *tile, options),
                            std::uint64_t{options.data_limit} - options.data_base);
}

// The tensor ids index graph.tensors unchecked, so need must come from a schedule of this same
// graph.
std::string describe_tile_need(const Graph& graph, const TileNeed& need, std::uint64_t window) {
  std::string text = "tile " + std::to_string(need.tile) + " needs " + std::to_string(need.bytes) +
                     " bytes at phase " + std::to_string(need.phase) + " against a window of " +
                     std::to_string(window) + " bytes";
  if (!need.largest.empty()) {
    text += " (largest live there: ";
    for (std::size_t i = 0; i < need.largest.size(); ++i) {
      if (i > 0) text += ", ";
      text += graph.tensors[need.largest[i].tensor.value].name + " " + std::to_string(need.largest[i].size) +
              " bytes";
    }
    text += ")";
  }
  return text;
}

Result<FitResult> fit(const Graph& graph, const CompilerOptions& options,
                      const std::function<void(std::uint16_t, bool)>& progress) {
  if (auto valid = graph.validate(); !valid) return std::unexpected(valid.error());
  FitResult result;
  if (options.data_base >= options.data_limit) {
    return std::unexpected(CompileError::graph("invalid compiler options"));
  }
  // Every tensor no operation writes is live at the first phase, on tiles whose blocks
  // hold at least its bytes: together they need this many windows.
  const std::uint64_t window = options.data_limit - options.data_base;
  std::uint64_t held = 0;
  for (const Tensor& tensor : graph.tensors) {
    if (tensor.producer) continue;
    // Counts bytes as stored under options.precision. A product or sum too large for 64 bits
    // becomes UINT64_MAX, which the clamp below turns into the largest tile count.
    const std::optional<std::uint64_t> bytes =
        checked_mul(tensor.elements(), size(stored_dtype(tensor.dtype, options.precision)));
    held = checked_add(held, bytes.value_or(UINT64_MAX)).value_or(UINT64_MAX);
  }
  result.lower_bound = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(divide_up(held, window), 1, kMostTiles));

  // Compiles at `tiles`: true when it fits, false when memory planning fails (a share
  // or an address too large for 32 bits is cured by more tiles as the window is).
  const auto attempt = [&](std::uint16_t tiles) -> Result<bool> {
    CompilerOptions at = options;
    at.tile_count = tiles;
    const Result<Schedule> schedule = compile(graph, at);
    // Only memory errors steer the search; another kind ends it and is neither recorded in tried
    // nor reported to progress.
    if (!schedule && schedule.error().kind != CompileError::Kind::Memory) return std::unexpected(schedule.error());
    result.tried.emplace_back(tiles, schedule.has_value());
    if (progress) progress(tiles, schedule.has_value());
    return schedule.has_value();
  };

  std::uint16_t failing = 0;  // the highest count known not to fit
  std::uint16_t fitting = result.lower_bound;
  for (;;) {
    const Result<bool> fits = attempt(fitting);
    if (!fits) return std::unexpected(fits.error());
    if (*fits) break;
    failing = fitting;
    // Even the largest count failed: tile_count stays unset and the figures describe the plan at
    // that count.
    if (fitting == kMostTiles) {
      CompilerOptions at = options;
      at.tile_count = kMostTiles;
      Result<MemoryFigures> figures = memory_figures(graph, at);
      if (!figures) return std::unexpected(figures.error());
      result.figures = std::move(*figures);
      return result;
    }
    // Doubled in 32 bits, since 33,792 * 2 does not fit 16; the result is capped at 65,535.
    fitting = static_cast<std::uint16_t>(std::min<std::uint32_t>(std::uint32_t{fitting} * 2, kMostTiles));
  }
  // Between rounds failing is a count that did not fit and fitting one that did, so the loop ends
  // with them adjacent. From 9 and 18 the next try is 13. If the lower bound fitted at once,
  // failing is still 0 and nothing smaller is tried.
  while (failing != 0 && fitting - failing > 1) {
    const auto middle = static_cast<std::uint16_t>(failing + (fitting - failing) / 2);
    const Result<bool> fits = attempt(middle);
    if (!fits) return std::unexpected(fits.error());
    (*fits ? fitting : failing) = middle;
  }
  result.tile_count = fitting;
  CompilerOptions at = options;
  at.tile_count = fitting;
  Result<MemoryFigures> figures = memory_figures(graph, at);
  if (!figures) return std::unexpected(figures.error());
  result.figures = std::move(*figures);
  return result;
}

}  // namespace vok_compiler
