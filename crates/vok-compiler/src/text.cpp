/*
 * Cuts byte strings into UTF-8 characters and writes them to streams with the characters an output
 * format cannot carry replaced. Everything rests on one decoder: it measures the character at the
 * front of a view, and the walks over a text advance by what it finds, taking a malformed byte as
 * a character of its own. The escapers share one loop and differ only in the rule passed to it,
 * which returns the replacement for a character or an empty view to keep it. Rules hold no state
 * between characters; made-up escapes go through a small buffer that the loop owns.
 */
#include "vok_compiler/text.hpp"

#include <algorithm>
#include <array>
#include <sstream>

namespace vok_compiler {

// Looks only at the first character and ignores what follows it. 0 means that the text is empty or
// does not start with a complete, well-formed sequence.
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
    // For example, e0 80 80 fails because 0x80 is below 0xa0, and ed a0 80 (the surrogate U+D800)
    // because 0xa0 is above 0x9f.
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    // Continuation bytes 0x80 to 0xbf, the leads 0xc0 and 0xc1, and 0xf5 upwards cannot start a
    // character.
    return 0;
  }
  // The size test must come first: it keeps byte(1) from reading past the end of a truncated
  // sequence.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  }
  return length;
}

// A malformed start yields exactly one byte, so walks over non-empty text always advance and pick
// up again at the next byte. Empty text yields zero bytes, which is why the loops below test for
// the end before calling this.
Utf8Character first_utf8_character(std::string_view text) {
  const std::size_t length = utf8_sequence_length(text);
  if (length == 0) return Utf8Character{text.substr(0, 1), false};
  return Utf8Character{text.substr(0, length), true};
}

bool is_well_formed_utf8(std::string_view text) {
  for (std::size_t bytes = 0; bytes < text.size();) {
    const Utf8Character character = first_utf8_character(text.substr(bytes));
    if (!character.well_formed) return false;
    bytes += character.bytes.size();
  }
  return true;
}

// Each malformed byte counts as one character: the bytes 61 ff c3 a9 count as 3.
std::size_t utf8_character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t bytes = 0; bytes < text.size(); ++count) {
    bytes += first_utf8_character(text.substr(bytes)).bytes.size();
  }
  return count;
}

// The cut never falls inside a well-formed character: for c3 a9 62 and one character the result is
// 2. Asking for more characters than there are gives the whole size.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t bytes = 0;
  for (; characters > 0 && bytes < text.size(); --characters) {
    bytes += first_utf8_character(text.substr(bytes)).bytes.size();
  }
  return bytes;
}

namespace {

// Room for the longest escape a rule makes up: "\xc2\x9b", 8 characters.
using Scratch = std::array<char, 8>;

constexpr std::array<char, 16> kHexDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                             '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

constexpr std::string_view kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// Goes through unsigned char because plain char may be signed; a negative value would break the
// comparisons and the shifts that index the hex digits.
unsigned byte_at(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

// The walk every escaper shares: `replace(character, scratch)` gives the text that
// stands for a character, or an empty view to keep it as it is. Runs of kept
// characters are written whole.
template <class Replace>
void write_replacing(std::ostream& out, std::string_view text, Replace replace) {
  Scratch scratch{};
  // Start of the kept text not yet written. For "a", newline, "b" the loop writes "a" and the
  // replacement at i = 1, then sets run to 2, leaving "b" for the final write.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Character character = first_utf8_character(text.substr(i));
    // The view may point into scratch, which the next call overwrites, so it is written out before
    // the loop moves on.
    const std::string_view replacement = replace(character, scratch);
    if (!replacement.empty()) {
      out.write(text.data() + run, static_cast<std::streamsize>(i - run));
      out.write(replacement.data(), static_cast<std::streamsize>(replacement.size()));
      run = i + character.bytes.size();
    }
    i += character.bytes.size();
  }
  out.write(text.data() + run, static_cast<std::streamsize>(text.size() - run));
}

// "\xHH" for each of the (at most two) bytes.
std::string_view hex_bytes(std::string_view bytes, Scratch& scratch) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < bytes.size() && size + 4 <= scratch.size(); ++i) {
    const unsigned byte = byte_at(bytes, i);
    scratch[size++] = '\\';
    scratch[size++] = 'x';
    scratch[size++] = kHexDigits[byte >> 4];
    scratch[size++] = kHexDigits[byte & 0xf];
  }
  return {scratch.data(), size};
}

// "\u00hh" for a control byte.
std::string_view json_control(unsigned byte, Scratch& scratch) {
  scratch = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
  return {scratch.data(), 6};
}

// The terminal's rule; `quote` adds the escapes of `"` and `\`.
std::string_view terminal_replacement(Utf8Character character, Scratch& scratch, bool quote) {
  const unsigned lead = byte_at(character.bytes, 0);
  // Tested before the C1 rule, so a lone byte 9b becomes \x9b while the well-formed U+009B becomes
  // \xc2\x9b.
  if (!character.well_formed) return hex_bytes(character.bytes, scratch);
  // C1 controls are U+0080 to U+009F: 0xc2 followed by 0x80 to 0x9f.
  if (character.bytes.size() == 2 && lead == 0xc2 && byte_at(character.bytes, 1) < 0xa0) {
    return hex_bytes(character.bytes, scratch);
  }
  if (character.bytes.size() != 1) return {};
  switch (lead) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '"': return quote ? "\\\"" : "";
    case '\\': return quote ? "\\\\" : "";
    default: break;
  }
  if (lead < 0x20 || lead == 0x7f) return hex_bytes(character.bytes, scratch);
  return {};
}

std::string_view json_replacement(Utf8Character character, Scratch& scratch, JsonEscapes escapes) {
  if (!character.well_formed) return "\\ufffd";
  const bool script = escapes == JsonEscapes::Script;
  if (character.bytes.size() != 1) {
    // U+2028 and U+2029 (E2 80 A8 and E2 80 A9) end a line in older script parsers.
    if (script && character.bytes == "\xe2\x80\xa8") return "\\u2028";
    if (script && character.bytes == "\xe2\x80\xa9") return "\\u2029";
    return {};
  }
  const unsigned byte = byte_at(character.bytes, 0);
  switch (byte) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    // Escaping these keeps sequences such as "</script>" out of the output, and a JSON parser
    // still reads back the same characters.
    case '<': return script ? "\\u003c" : "";
    case '>': return script ? "\\u003e" : "";
    case '&': return script ? "\\u0026" : "";
    default: break;
  }
  if (byte >= 0x20) return {};
  if (escapes == JsonEscapes::ShortControls) {
    switch (byte) {
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
      default: break;
    }
  }
  return json_control(byte, scratch);
}

// Tab, newline and carriage return are below 0x20 too, so they also become U+FFFD.
std::string_view xml_replacement(Utf8Character character) {
  const std::string_view bytes = character.bytes;
  if (!character.well_formed || bytes == "\xef\xbf\xbe" || bytes == "\xef\xbf\xbf" ||
      (bytes.size() == 1 && byte_at(bytes, 0) < 0x20)) {
    return kReplacementCharacter;
  }
  if (bytes.size() != 1) return {};
  switch (bytes[0]) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return {};
  }
}

// The apostrophe is kept, so the attribute value has to stand in double quotes, which the caller
// writes.
std::string_view html_attribute_replacement(Utf8Character character) {
  if (!character.well_formed) return kReplacementCharacter;
  if (character.bytes.size() != 1) return {};
  switch (character.bytes[0]) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return {};
  }
}

}  // namespace

// Backslashes are kept, so a newline and a backslash followed by "n" come out alike; write_quoted
// tells them apart.
void write_escaped(std::ostream& out, std::string_view text) {
  write_replacing(out, text, [](Utf8Character c, Scratch& s) { return terminal_replacement(c, s, false); });
}

std::string escaped(std::string_view text) {
  std::ostringstream out;
  write_escaped(out, text);
  return std::move(out).str();
}

void write_quoted(std::ostream& out, std::string_view text) {
  out.put('"');
  write_replacing(out, text, [](Utf8Character c, Scratch& s) { return terminal_replacement(c, s, true); });
  out.put('"');
}

void write_json_string(std::ostream& out, std::string_view text, JsonEscapes escapes) {
  out.put('"');
  write_replacing(out, text, [escapes](Utf8Character c, Scratch& s) { return json_replacement(c, s, escapes); });
  out.put('"');
}

void write_script_json_string(std::ostream& out, std::string_view text) {
  write_json_string(out, text, JsonEscapes::Script);
}

void write_xml_escaped(std::ostream& out, std::string_view text) {
  write_replacing(out, text, [](Utf8Character c, Scratch&) { return xml_replacement(c); });
}

std::string xml_escaped(std::string_view text) {
  std::ostringstream out;
  write_xml_escaped(out, text);
  return std::move(out).str();
}

void write_html_attribute(std::ostream& out, std::string_view text) {
  write_replacing(out, text, [](Utf8Character c, Scratch&) { return html_attribute_replacement(c); });
}

}  // namespace vok_compiler
