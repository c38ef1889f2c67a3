/*
 * Small text helpers for the writers: names of enum values, a kernel key on one line, tile lists
 * as ranges and plain decimal numbers.
 */
#include "vok_formats/formats.hpp"

#include <array>
#include <charconv>
#include <sstream>

namespace vok_formats {

std::string_view kind_name(vok_compiler::TensorKind kind) {
  switch (kind) {
    case vok_compiler::TensorKind::Input: return "input";
    case vok_compiler::TensorKind::Weight: return "weight";
    case vok_compiler::TensorKind::Intermediate: return "intermediate";
    case vok_compiler::TensorKind::Output: return "output";
  }
  // A value outside the four cases above falls through to this name.
  return "intermediate";
}

std::string_view sharding_name(vok_compiler::Sharding sharding) {
  switch (sharding) {
    case vok_compiler::Sharding::Replicated: return "replicated";
    case vok_compiler::Sharding::Rows: return "rows";
    case vok_compiler::Sharding::Columns: return "columns";
    case vok_compiler::Sharding::Heads: return "heads";
  }
  return "replicated";
}

std::string kernel_key_text(const vok_compiler::SpecializationKey& key) {
  std::ostringstream text;
  text << key.operation << ' ';
  vok_compiler::write_shape(text, key.shape);
  text << ", " << static_cast<unsigned>(key.worker_count)
       << (key.worker_count == 1 ? " worker" : " workers") << ", align " << key.alignment;
  return text.str();
}

std::string tile_ranges(const std::vector<std::uint16_t>& tiles) {
  std::string text;
  for (std::size_t i = 0; i < tiles.size();) {
    // For 0, 2, 3 the run at 0 ends at once and gives "0", and the run at 2 stretches to 3 and
    // gives "2-3". Tiles have to be ascending to merge. The sum tiles[j] + 1 is an int, so 65535
    // does not wrap round to 0.
    std::size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(tiles[i]);
    if (j > i) text += "-" + std::to_string(tiles[j]);
    i = j + 1;
  }
  return text;
}

void write_number(std::ostream& out, std::uint64_t value) {
  // A 64-bit number has at most 20 digits, so 24 bytes are enough and the conversion cannot fail.
  std::array<char, 24> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.write(buffer.data(), end - buffer.data());
}

}  // namespace vok_formats
