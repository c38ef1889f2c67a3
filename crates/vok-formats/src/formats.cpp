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
    std::size_t j = i;
    while (j + 1 < tiles.size() && tiles[j + 1] == tiles[j] + 1) ++j;
    if (!text.empty()) text += ", ";
    text += std::to_string(tiles[i]);
    if (j > i) text += "-" + std::to_string(tiles[j]);
    i = j + 1;
  }
  return text;
}

void write_json_string(std::ostream& out, std::string_view text) {
  constexpr std::array<char, 16> digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                           '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out.put('"');
  // Runs of characters that need no escape are written whole; valid UTF-8 passes
  // unchanged, and a byte outside well-formed UTF-8 becomes U+FFFD, which JSON can hold.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = vok_compiler::utf8_sequence_length(text.substr(i));
      if (length > 0) {
        i += length;
        continue;
      }
    } else if (byte >= 0x20 && byte != '"' && byte != '\\') {
      ++i;
      continue;
    }
    out.write(text.data() + run, static_cast<std::streamsize>(i - run));
    if (byte >= 0x80) {
      out << "\\ufffd";
    } else if (byte < 0x20) {
      out << "\\u00" << digits[byte >> 4] << digits[byte & 0xf];
    } else {
      out.put('\\').put(text[i]);
    }
    run = ++i;
  }
  out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
  out.put('"');
}

void write_number(std::ostream& out, std::uint64_t value) {
  std::array<char, 24> buffer{};
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.write(buffer.data(), end - buffer.data());
}

}  // namespace vok_formats
