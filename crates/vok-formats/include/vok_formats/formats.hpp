// The output formats of `vokc compile`, and the small pieces of text they share.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <vok_compiler/lib.hpp>

namespace vok_formats {

// What a writer reads: the graph, its schedule and the options it was compiled with.
struct Compiled {
  const vok_compiler::Graph& graph;
  const vok_compiler::Schedule& schedule;
  const vok_compiler::CompilerOptions& options;
  // The rates of the cost estimate that text and JSON give for exact schedules.
  vok_compiler::CostRates rates = {};
};

// The readable summary: tensors, phases, the per-tile peak table and totals; for an
// exact schedule the totals also give the exchange rule and the cost estimate.
void write_text(std::ostream& out, const Compiled& compiled);

// The whole schedule with tensor names and shapes, streamed as JSON (README.md); for an
// exact schedule also the exchange rule, the ranges of commands, transfers and blocks,
// and the cost estimate.
void write_json(std::ostream& out, const Compiled& compiled);

// The Chrome trace event format: one thread per tile, one time unit per phase.
void write_trace(std::ostream& out, const Compiled& compiled);

// The memory plan of one tile: phases across, addresses up, one rectangle per block.
// Precondition: the tile holds at least one allocation.
void write_tile_svg(std::ostream& out, const Compiled& compiled, std::uint16_t tile);

// A bar chart of every tile's peak against the data window.
void write_peaks_svg(std::ostream& out, const Compiled& compiled);

// The interactive memory report: one self-contained HTML page (no network) with every
// tile's peak, each tile's memory plan, the phase list and a search by tensor name. Tiles
// with identical plans share one entry of the page's data.
void write_html(std::ostream& out, const Compiled& compiled);

// "input", "weight", "intermediate" or "output".
[[nodiscard]] std::string_view kind_name(vok_compiler::TensorKind kind);

// "replicated", "rows", "columns" or "heads".
[[nodiscard]] std::string_view sharding_name(vok_compiler::Sharding sharding);

// A kernel key without its role as one line: "matmul [32, 64], 6 workers, align 16".
[[nodiscard]] std::string kernel_key_text(const vok_compiler::SpecializationKey& key);

// A tile list as ranges: "0-7", "0, 2-3".
[[nodiscard]] std::string tile_ranges(const std::vector<std::uint16_t>& tiles);

// The JSON string escapers of the library's text module (vok_compiler/text.hpp), so
// that every writer judges names by the same rules: a JSON string literal (each byte
// outside well-formed UTF-8 as \ufffd), and one inert inside an HTML <script> element.
using vok_compiler::write_json_string;
using vok_compiler::write_script_json_string;

// Writes an unsigned number in decimal without going through the stream's locale.
void write_number(std::ostream& out, std::uint64_t value);

// Writes one JSON object, field by field, as `{"a": 1, "b": "x"}`: the opening brace on
// construction, the closing one when the object goes out of scope.
class JsonObject {
 public:
  explicit JsonObject(std::ostream& out) : out_(out) { out_.put('{'); }
  ~JsonObject() { out_.put('}'); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& number(std::string_view key, std::uint64_t value) {
    write_number(field(key), value);
    return *this;
  }
  JsonObject& string(std::string_view key, std::string_view value) {
    write_json_string(field(key), value);
    return *this;
  }
  // Writes the key of the next field; its value is the caller's to write. Keys are
  // the writers' own plain names and are written without escaping.
  std::ostream& field(std::string_view key) {
    out_.write(first_ ? "\"" : ", \"", first_ ? 1 : 3);
    first_ = false;
    out_.write(key.data(), static_cast<std::streamsize>(key.size()));
    return out_.write("\": ", 3);
  }

 private:
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace vok_formats
