// Pictures of a schedule's memory as SVG. In both pictures only the data the picture is
// about is drawn as <rect> (one per block, or one per tile's bar); axes, grid and marks
// are lines, paths and text, so the rectangles can be counted.
#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <variant>

#include "vok_formats/formats.hpp"
#include "vok_formats/memory_profile.hpp"
#include "vok_formats/numbers.hpp"

namespace vok_formats {

namespace {

constexpr double kWidth = 1200;
constexpr double kHeight = 680;
constexpr double kLeft = 100;
constexpr double kRight = 30;
constexpr double kTop = 70;
constexpr double kBottom = 60;
// The plot area comes out 1070 wide and 550 high, spanning x 100 to 1170 and y 70 to 620.
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;
constexpr double kFontSize = 12;
constexpr double kCharWidth = 6.8;  // a generous average advance at kFontSize in sans-serif

using vok_compiler::xml_escaped;

std::string num(double value) { return fixed(value, 2); }

// A power-of-two step that cuts [0, range] into at most about `parts` intervals, so that
// address ticks fall on round hexadecimal values.
std::uint64_t power_of_two_step(std::uint64_t range, std::uint64_t parts) {
  // Starting at 1 means a zero range still gives a usable, nonzero step. For range 9000 and 8
  // parts, 1024 covers just 8192, so the result is 2048.
  std::uint64_t step = 1;
  while (step * parts < range) step *= 2;
  return step;
}

// A fill for each tensor: hues a golden angle apart, so that neighbours differ.
std::string fill_of(vok_compiler::TensorId tensor) {
  // Ids are reduced modulo 360 first, so tensors whose ids differ by 360 share a colour. Ids 1, 2
  // and 3 get hues of about 137.5, 275.0 and 52.5.
  const double hue = std::fmod(static_cast<double>(tensor.value % 360) * 137.508, 360.0);
  return "hsl(" + fixed(hue, 1) + ", 60%, 75%)";
}

// The label of a block `width` pixels wide: the whole name, else as many of its
// characters as fit followed by "...", else nothing. Names are cut between characters,
// never inside one.
std::string fitting_label(const std::string& name, double width) {
  const auto fits = [width](std::size_t characters) {
    // The extra 6 pixels are a margin around the text: ten characters need 74 pixels.
    return kCharWidth * static_cast<double>(characters) + 6 <= width;
  };
  const std::size_t characters = vok_compiler::utf8_character_count(name);
  if (fits(characters)) return name;
  // The three dots are counted as characters while shrinking. At 60 pixels seven characters fit,
  // so a name of twelve keeps four plus the dots. Fewer than three kept characters gives an empty
  // label, which the caller must be ready to skip.
  std::size_t keep = characters;
  while (keep > 0 && !fits(keep + 3)) --keep;
  return keep >= 3 ? name.substr(0, vok_compiler::utf8_prefix_bytes(name, keep)) + "..." : std::string();
}

// Leaves the svg element open, so each caller has to write the closing tag itself. Title and
// subtitle are escaped here and must be passed in raw, or they would be escaped twice.
void begin_svg(std::ostream& out, std::string_view title, std::string_view subtitle) {
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\""
      << kHeight << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight
      << "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\" font-size=\"" << kFontSize
      << "\">\n"
      << "<path d=\"M0 0H" << kWidth << "V" << kHeight << "H0Z\" fill=\"#ffffff\"/>\n"
      << "<text x=\"" << kLeft << "\" y=\"28\" font-size=\"17\" font-weight=\"bold\">"
      << xml_escaped(title) << "</text>\n"
      << "<text x=\"" << kLeft << "\" y=\"50\" fill=\"#444444\">" << xml_escaped(subtitle)
      << "</text>\n";
}

// Horizontal grid lines with their labels from 0 to `top` (exclusive of nothing drawn
// above the plot), values turned into text by `label`.
template <class Label>
void write_value_axis(std::ostream& out, std::uint64_t top, std::uint64_t step, Label label) {
  out << "<g stroke=\"#dddddd\">\n";
  // Both top and step must be nonzero: top is the divisor and step moves the loop on. SVG's y
  // grows downwards, so value 0 lands at y 620 and top at y 70.
  for (std::uint64_t value = 0; value <= top; value += step) {
    const double y = kTop + kPlotHeight - kPlotHeight * static_cast<double>(value) / static_cast<double>(top);
    out << "<line x1=\"" << kLeft << "\" y1=\"" << num(y) << "\" x2=\"" << kLeft + kPlotWidth
        << "\" y2=\"" << num(y) << "\"/>\n";
  }
  out << "</g>\n<g text-anchor=\"end\" fill=\"#333333\">\n";
  // A second pass over the same values, because lines and texts sit in separate groups that carry
  // their shared attributes.
  for (std::uint64_t value = 0; value <= top; value += step) {
    const double y = kTop + kPlotHeight - kPlotHeight * static_cast<double>(value) / static_cast<double>(top);
    // Text is placed by its baseline; moving it 4 pixels down centres it roughly on its grid line.
    out << "<text x=\"" << kLeft - 6 << "\" y=\"" << num(y + 4) << "\">" << label(value)
        << "</text>\n";
  }
  out << "</g>\n";
}

// A dashed horizontal line across the plot at `y`, its label above it at the left or
// right end; marks that coincide alternate their dashes by `dash_offset`.
void write_mark(std::ostream& out, double y, std::string_view colour, std::string_view label,
                bool at_right, int dash_offset) {
  out << "<line x1=\"" << kLeft << "\" y1=\"" << num(y) << "\" x2=\"" << kLeft + kPlotWidth
      << "\" y2=\"" << num(y) << "\" stroke=\"" << colour
      << "\" stroke-width=\"2\" stroke-dasharray=\"6 6\" stroke-dashoffset=\"" << dash_offset
      << "\"/>\n"
      << "<text x=\"" << (at_right ? kLeft + kPlotWidth - 4 : kLeft + 4) << "\" y=\"" << num(y - 5)
      << "\" fill=\"" << colour << "\" font-weight=\"bold\""
      << (at_right ? " text-anchor=\"end\"" : "") << ">" << xml_escaped(label) << "</text>\n";
}

// Draws just the left and bottom edges, as one open path. Callers write it after the data so that
// it stays visible on top.
void write_frame(std::ostream& out) {
  out << "<path d=\"M" << kLeft << ' ' << kTop << "V" << kTop + kPlotHeight << "H"
      << kLeft + kPlotWidth << "\" fill=\"none\" stroke=\"#333333\"/>\n";
}

}  // namespace

// Draws one tile's blocks with phases across and addresses upwards. The tile needs an entry in the
// memory profile: at() throws std::out_of_range otherwise, before anything has been written to
// out.
void write_tile_svg(std::ostream& out, const Compiled& compiled, std::uint16_t tile) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  const std::map<std::uint16_t, TileMemory> profile = memory_profile(schedule);
  const TileMemory& memory = profile.at(tile);
  const std::uint32_t base = compiled.options.data_base;

  // Positions 0 to phases.size(): graph outputs stay live one past the last phase.
  const std::uint64_t columns = schedule.phases.size() + 1;
  // The extra end column keeps the divisor at 1 or more even for a schedule without phases. Nine
  // phases give ten columns of 107 pixels.
  const double column_width = kPlotWidth / static_cast<double>(columns);
  // The 1 keeps top above zero for a tile whose peak and bound are both 0, since y_of divides by
  // top.
  const std::uint64_t highest = std::max<std::uint64_t>({memory.peak, memory.lower_bound, 1});
  // An eighth of headroom is added above the highest value, then top is rounded up to a whole step
  // so that the last grid line meets the top of the plot. A highest value of 10000 becomes 11250,
  // which gives a step of 2048 and a top of 12288.
  const std::uint64_t step = power_of_two_step(highest + highest / 8, 8);
  const std::uint64_t top = (highest + highest / 8 + step - 1) / step * step;
  // Takes an offset from data_base, not an absolute address; callers subtract the base first.
  const auto y_of = [top](std::uint64_t offset) {
    return kTop + kPlotHeight - kPlotHeight * static_cast<double>(offset) / static_cast<double>(top);
  };

  begin_svg(out,
            "Memory plan of tile " + std::to_string(tile) + ": " + std::to_string(memory.blocks) +
                " blocks, peak " + std::to_string(memory.peak) + " B, lower bound " +
                std::to_string(memory.lower_bound) + " B",
            "phases across (x: exchange), addresses up from data_base " + hex(base) + "; window " +
                std::to_string(compiled.options.data_limit - base) +
                " B; hover a block for its tensor, size, address and lifetime");

  // Exchange phases get a tinted column behind the blocks.
  out << "<g fill=\"#f3f0e8\">\n";
  // SVG paints in document order, so this loop has to come before the one that writes the blocks.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (!std::holds_alternative<vok_compiler::Exchange>(schedule.phases[p])) continue;
    out << "<path d=\"M" << num(kLeft + column_width * static_cast<double>(p)) << ' ' << kTop << "h"
        << num(column_width) << "v" << kPlotHeight << "h" << num(-column_width) << "Z\"/>\n";
  }
  out << "</g>\n";
  // The axis runs on offsets from 0, and the base is added in the label, so the ticks read as
  // absolute addresses.
  write_value_axis(out, top, step, [base](std::uint64_t offset) { return hex(base + offset); });

  // Phase numbers under the columns, thinned out so that they do not collide.
  const std::uint64_t every =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(34.0 / column_width)));
  out << "<g text-anchor=\"middle\" fill=\"#333333\">\n";
  // Labels get at least 34 pixels each. With 100 phases there are 101 columns of about 10.6
  // pixels, so every fourth number is written.
  for (std::uint64_t p = 0; p < columns; p += every) {
    // In the end column p equals phases.size(), so the size test must come first to keep the index
    // in range.
    const bool exchange =
        p < schedule.phases.size() && std::holds_alternative<vok_compiler::Exchange>(schedule.phases[p]);
    out << "<text x=\"" << num(kLeft + column_width * (static_cast<double>(p) + 0.5)) << "\" y=\""
        << kTop + kPlotHeight + 18 << "\">" << p << (exchange ? "x" : "") << "</text>\n";
  }
  out << "<text x=\"" << kLeft + kPlotWidth / 2 << "\" y=\"" << kHeight - 14
      << "\">phase (the last column is the end of the program, where outputs stay live)</text>\n"
      << "</g>\n";

  // The blocks, in allocation order.
  out << "<g stroke=\"#ffffff\" stroke-width=\"1\">\n";
  // Allocations of all tiles share this list, so those of other tiles are skipped. A block's
  // tensor id doubles as its index into graph.tensors.
  for (const vok_compiler::Allocation& block : schedule.allocations) {
    if (block.tile != tile) continue;
    const std::string& name = compiled.graph.tensors[block.tensor.value].name;
    const std::uint64_t last = last_live_phase(block);
    const double x = kLeft + column_width * static_cast<double>(block.live_from);
    // Both end phases are covered, hence the plus one: a block live from 2 with a last live phase
    // of 4 spans three columns.
    const double width = column_width * static_cast<double>(last - block.live_from + 1);
    // A rect is placed by its upper left corner, so y comes from the block's end address and the
    // height from its start. With top at 12288, 4096 bytes at offset 2048 give y 345 and a height
    // of about 183.33. The address must not lie below data_base, or the offset is meaningless.
    const double y = y_of(block.address - base + static_cast<std::uint64_t>(block.size));
    const double height = y_of(block.address - base) - y;
    out << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(width)
        << "\" height=\"" << num(height) << "\" fill=\"" << fill_of(block.tensor)
        << "\"><title>" << xml_escaped(name) << ": " << block.size << " B at " << hex(block.address)
        << ", phases " << block.live_from << " to " << block.live_until << "</title></rect>\n";
    const std::string label = fitting_label(name, width);
    // A label needs 14 pixels of height; blocks too flat for it still carry the name in their
    // title. The text sets stroke to none because it would otherwise inherit the group's white
    // outline.
    if (!label.empty() && height >= kFontSize + 2) {
      out << "<text x=\"" << num(x + width / 2) << "\" y=\"" << num(y + height / 2 + 4)
          << "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#111111\">" << xml_escaped(label)
          << "</text>\n";
    }
  }
  out << "</g>\n";

  write_mark(out, y_of(memory.lower_bound), "#1d4ed8",
             "lower bound " + std::to_string(memory.lower_bound) + " B", false, 0);
  // Dashes and gaps are 6 pixels each, so an offset of 6 is half a period: when peak equals lower
  // bound, the red dashes fill the gaps of the blue ones. The two labels stand at opposite ends
  // for the same reason.
  write_mark(out, y_of(memory.peak), "#c1121f", "peak " + std::to_string(memory.peak) + " B", true, 6);
  write_frame(out);
  out << "</svg>\n";
}

// Draws one bar per profiled tile, scaled to the configured window rather than to the highest
// peak, so that bar heights read as shares of the window.
void write_peaks_svg(std::ostream& out, const Compiled& compiled) {
  const vok_compiler::Schedule& schedule = compiled.schedule;
  const std::map<std::uint16_t, TileMemory> profile = memory_profile(schedule);
  const std::uint64_t window = compiled.options.data_limit - compiled.options.data_base;
  // The map is ordered, so rbegin() holds the highest tile number. Numbers count from 0, so a
  // highest tile of 5 needs 6 slots even if tile_count is smaller.
  const std::uint64_t tiles = std::max<std::uint64_t>(
      schedule.tile_count, profile.empty() ? 0 : profile.rbegin()->first + std::uint64_t{1});
  // Without any tiles the divisor falls back to 1.
  const double slot = kPlotWidth / static_cast<double>(std::max<std::uint64_t>(tiles, 1));
  // In a window of 65536 bytes, a peak of 16384 reaches a quarter of the way up, at y 482.5.
  const auto y_of = [window](std::uint64_t bytes) {
    return kTop + kPlotHeight - kPlotHeight * static_cast<double>(bytes) / static_cast<double>(window);
  };

  // No busiest tile means a highest peak of 0 in the subtitle.
  const std::optional<std::uint16_t> busiest = busiest_tile(schedule);
  const std::uint32_t highest = busiest ? schedule.peak_sram.at(*busiest) : 0;
  begin_svg(out,
            "Peak memory of every tile against the " + std::to_string(window) + " B window",
            "highest peak " + std::to_string(highest) + " B (" +
                fixed(100.0 * static_cast<double>(highest) / static_cast<double>(window), 2) +
                "% of the window); black ticks mark each tile's lower bound");
  // The window need not be a multiple of the step, so the last grid line can lie below the plot's
  // top. For 600000 bytes the step is 131072 and the last label is 512 KiB.
  write_value_axis(out, window, std::min(power_of_two_step(window, 8), window),
                   [](std::uint64_t bytes) { return fixed(static_cast<double>(bytes) / 1024.0, 0) + " KiB"; });

  out << "<g fill=\"#4d908e\">\n";
  // The position follows from the tile number, not from the loop count, so tiles without a profile
  // entry leave their slot empty. A bar takes the middle 70% of its slot.
  for (const auto& [tile, memory] : profile) {
    const double x = kLeft + slot * static_cast<double>(tile) + slot * 0.15;
    const double y = y_of(memory.peak);
    out << "<rect x=\"" << num(x) << "\" y=\"" << num(y) << "\" width=\"" << num(slot * 0.7)
        << "\" height=\"" << num(kTop + kPlotHeight - y) << "\"><title>tile " << tile << ": peak "
        << memory.peak << " B, lower bound " << memory.lower_bound << " B, " << memory.blocks
        << " blocks</title></rect>\n";
  }
  out << "</g>\n<g stroke=\"#111111\" stroke-width=\"2\">\n";
  // The ticks come in a second loop to be painted over the bars. At 90% of the slot they stick out
  // on both sides of the 70% bar and stay visible against it.
  for (const auto& [tile, memory] : profile) {
    const double x = kLeft + slot * static_cast<double>(tile);
    out << "<line x1=\"" << num(x + slot * 0.05) << "\" y1=\"" << num(y_of(memory.lower_bound))
        << "\" x2=\"" << num(x + slot * 0.95) << "\" y2=\"" << num(y_of(memory.lower_bound)) << "\"/>\n";
  }
  out << "</g>\n";

  // Each label gets at least 30 pixels: 200 tiles have slots of 5.35 pixels, so every sixth number
  // is written.
  const std::uint64_t every =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(30.0 / slot)));
  out << "<g text-anchor=\"middle\" fill=\"#333333\">\n";
  for (std::uint64_t tile = 0; tile < tiles; tile += every) {
    out << "<text x=\"" << num(kLeft + slot * (static_cast<double>(tile) + 0.5)) << "\" y=\""
        << kTop + kPlotHeight + 18 << "\">" << tile << "</text>\n";
  }
  out << "<text x=\"" << kLeft + kPlotWidth / 2 << "\" y=\"" << kHeight - 14 << "\">tile</text>\n</g>\n";
  // The axis ends at the window, so this mark always lies on the plot's top edge, with its label
  // just above.
  write_mark(out, y_of(window), "#c1121f", "window " + std::to_string(window) + " B", true, 0);
  write_frame(out);
  out << "</svg>\n";
}

}  // namespace vok_formats
