#include "vok_compiler/error.hpp"

#include <array>
#include <sstream>
#include <utility>

namespace vok_compiler {

CompileError CompileError::graph(std::string message) {
  return CompileError{Kind::Graph, std::move(message)};
}

CompileError CompileError::memory(std::string message) {
  return CompileError{Kind::Memory, std::move(message)};
}

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // The allowed range of the second byte depends on the lead byte; it excludes the
  // overlong forms, the surrogates and everything past U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

namespace {

// The one escaping rule of write_escaped and write_quoted; `quote` adds the escapes of
// `"` and `\`.
void write_safe(std::ostream& out, std::string_view text, bool quote) {
  constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                        '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const auto write_hex = [&out, &hex](unsigned char byte) {
    out << "\\x" << hex[byte >> 4] << hex[byte & 0xf];
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t length = utf8_sequence_length(text.substr(i));
      // C1 controls are U+0080 to U+009F: 0xc2 followed by 0x80 to 0x9f.
      const bool c1 = length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
      if (length == 0 || c1) {
        for (std::size_t j = 0; j < (c1 ? 2U : 1U); ++j) write_hex(static_cast<unsigned char>(text[i + j]));
        i += c1 ? 2 : 1;
      } else {
        out.write(text.data() + i, static_cast<std::streamsize>(length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\n': out << "\\n"; continue;
      case '\r': out << "\\r"; continue;
      case '\t': out << "\\t"; continue;
      case '"':
        if (quote) { out << "\\\""; continue; }
        break;
      case '\\':
        if (quote) { out << "\\\\"; continue; }
        break;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      write_hex(byte);
    } else {
      out.put(c);
    }
  }
}

}  // namespace

void write_escaped(std::ostream& out, std::string_view text) { write_safe(out, text, false); }

std::string escaped(std::string_view text) {
  std::ostringstream out;
  write_escaped(out, text);
  return out.str();
}

void write_quoted(std::ostream& out, std::string_view text) {
  out << '"';
  write_safe(out, text, true);
  out << '"';
}

std::ostream& operator<<(std::ostream& out, const CompileError& error) {
  out << (error.kind == CompileError::Kind::Graph ? "Graph(" : "Memory(");
  write_quoted(out, error.message);
  return out << ')';
}

}  // namespace vok_compiler
