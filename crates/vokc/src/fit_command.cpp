/*
 * Turns the compiler library's memory results into a report or a failure message, and supplies the
 * advice that follows a compile's memory error. run_fit takes one of two paths: a single
 * measurement at a fixed tile count, or a search that can show progress. On both, failures return
 * before write_output is called, and a success hands it a callback that prints a heading and then
 * the shared figures. The search adds its lower bound and the counts it tried.
 */
#include "fit_command.hpp"

#include <iostream>
#include <sstream>

#include "output_file.hpp"
#include "progress.hpp"

namespace vokc {

namespace {

using vok_compiler::CompilerOptions;
using vok_compiler::Graph;
using vok_compiler::MemoryFigures;

// "1 tile", "2 tiles".
std::string tiles_text(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " tile" : " tiles"); }

// "96.3%" of `part` in `whole`.
std::string percent_of(std::uint64_t part, std::uint64_t whole) {
  std::ostringstream text;
  // Without fixed notation the precision would count significant digits, and 96.3 would print as
  // 1e+02.
  text.setf(std::ios::fixed);
  text.precision(1);
  // An empty whole gives 0.0% instead of dividing by zero. The product is taken in double, so a
  // large byte count cannot overflow: 963 of 1000 gives 96.3%.
  text << (whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole)) << '%';
  return text.str();
}

std::string options_text(const CompilerOptions& options) {
  std::string text = std::string(vok_compiler::placement_name(options.placement)) + " placement, received pieces " +
                     std::string(vok_compiler::received_pieces_name(options));
  if (options.precision != vok_compiler::Precision::F32) {
    text += ", " + std::string(vok_compiler::precision_name(options.precision)) + " storage";
  }
  // Said only when not the default, so that default options give the report they always did.
  if (options.exchange == vok_compiler::ExchangeRule::Exact) text += ", exact exchanges";
  return text;
}

void write_figures(std::ostream& out, const MemoryFigures& figures, std::uint64_t window) {
  out << "highest peak: " << figures.highest_peak << " bytes on tile " << figures.busiest.tile << " ("
      << percent_of(figures.highest_peak, window) << " of the " << window << "-byte window)\n"
      << "median peak: " << figures.median_peak << " bytes\n"
      << "perfect-balance bound: " << figures.balance_bound << " bytes";
  // A zero bound has no ratio, so the line ends after the byte count. The ratio gets its own
  // stream to keep the number formatting off the caller's: 1500 over 1000 prints as 1.500x.
  if (figures.balance_bound != 0) {
    std::ostringstream ratio;
    ratio.setf(std::ios::fixed);
    ratio.precision(3);
    ratio << static_cast<double>(figures.highest_peak) / static_cast<double>(figures.balance_bound);
    out << " (highest peak " << ratio.str() << "x the bound)";
  }
  out << '\n';
}

}  // namespace

// Every part begins with "; ", so the caller can append the result straight to the error's
// message.
std::string memory_advice(const Graph& graph, const CompilerOptions& options,
                          const vok_compiler::CompileError& error) {
  std::string text;
  if (const std::optional<std::string> need = vok_compiler::explain_memory_error(graph, options, error)) {
    text += "; " + *need;
  }
  text += options.placement == vok_compiler::Placement::Packed
              ? "; --placement balanced or more --tiles may help"
              : "; more --tiles may help (vokc fit finds how many)";
  return text;
}

ToolResult<void> run_fit(const Graph& graph, const CompilerOptions& options, std::optional<std::uint16_t> at,
                         const std::string& source, const std::string& output) {
  // Needs data_base below data_limit, or the unsigned difference wraps; compiler_options refuses
  // other pairs.
  const std::uint64_t window = options.data_limit - options.data_base;
  if (at) {
    // The caller's tile_count is only a placeholder here, so the requested count goes into a copy.
    CompilerOptions fixed = options;
    fixed.tile_count = *at;
    const vok_compiler::Result<MemoryFigures> figures = vok_compiler::memory_figures(graph, fixed);
    if (!figures) return failure(source + ": " + figures.error().message);
    // A plan too big for the window is not an error result: it comes back as figures with fits
    // false, which still name the busiest tile for the message.
    if (!figures->fits) {
      return failure(source + ": does not fit on " + tiles_text(*at) + ": " +
                     vok_compiler::describe_tile_need(graph, figures->busiest, window));
    }
    return write_output(output, [&](std::ostream& out) {
      out << "fits on " << tiles_text(*at) << " (" << options_text(options) << ")\n";
      write_figures(out, *figures, window);
    });
  }

  ProgressLine line;
  const auto progress = [&line](std::uint16_t tiles, bool fits) {
    const char* verb = tiles == 1 ? (fits ? " fits" : " does not fit") : (fits ? " fit" : " do not fit");
    line.show("fit: " + tiles_text(tiles) + verb);
  };
  const vok_compiler::Result<vok_compiler::FitResult> found =
      line.shown() ? vok_compiler::fit(graph, options, progress) : vok_compiler::fit(graph, options);
  line.stop();
  if (!found) return failure(source + ": " + found.error().message);
  // A search that ran but found nothing is a value without a tile count, separate from the error
  // above.
  if (!found->tile_count) {
    return failure(source + ": no tile count up to 65535 fits: " + vok_compiler::describe_tile_need(graph, found->figures.busiest, window));
  }
  return write_output(output, [&](std::ostream& out) {
    out << "fits on " << tiles_text(*found->tile_count) << " (" << options_text(options) << ")\n";
    write_figures(out, found->figures, window);
    out << "lower bound: " << tiles_text(found->lower_bound)
        << " (the tensors no operation writes are live together from the first phase)\n"
        << "tried:";
    // Each entry brings its own comma, so the closing words follow directly: "tried: 1 no, 4 fits,
    // then the answer's figures".
    for (const auto& [tiles, fits] : found->tried) out << ' ' << tiles << (fits ? " fits," : " no,");
    out << " then the answer's figures\n";
  });
}

}  // namespace vokc
