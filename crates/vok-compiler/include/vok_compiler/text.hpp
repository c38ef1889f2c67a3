// Text as the library and its writers put it out: one walker over UTF-8 and one escaper
// per destination (a terminal or one-line log, a JSON string, a JSON string inside an
// HTML <script> element, XML, a double-quoted HTML attribute). Names come from graphs,
// graph files and imported models and may hold any bytes; every escaper here turns any
// input into text its destination takes, and each judges UTF-8 by the same walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace vok_compiler {

// ---- the walker ---------------------------------------------------------------------

// The length (1 to 4) of the well-formed UTF-8 sequence at the start of `text`, or 0
// when the text is empty or its first bytes start none: a stray continuation byte, a
// truncated sequence, an overlong form, an encoded surrogate (U+D800 to U+DFFF) or a
// value past U+10FFFF.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text);

// One character of a walk over text that may hold any bytes: a well-formed UTF-8
// sequence, or a single byte that starts none (which every escaper replaces).
struct Utf8Character {
  std::string_view bytes;  // 1 to 4 bytes of the text; exactly 1 when not well formed
  bool well_formed = true;
};

// The character at the start of `text`. Precondition: `text` is not empty.
[[nodiscard]] Utf8Character first_utf8_character(std::string_view text);

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text);

// How many characters the walk finds in `text` (each byte outside well-formed UTF-8 is
// one character).
[[nodiscard]] std::size_t utf8_character_count(std::string_view text);

// The bytes that the first `characters` characters of `text` take (all of `text` when
// it has fewer), so that a text cut there is never cut inside a character.
[[nodiscard]] std::size_t utf8_prefix_bytes(std::string_view text, std::size_t characters);

// ---- terminal and logs --------------------------------------------------------------

// Writes `text` so that it is safe on a terminal and in a one-line log: \n, \r and \t
// for those control bytes; \xHH for every other control byte (below 0x20, and 0x7f), for
// each byte of a C1 control character (U+0080 to U+009F) and for each byte that is not
// part of a well-formed UTF-8 sequence. Everything else, valid UTF-8 included, passes.
void write_escaped(std::ostream& out, std::string_view text);

// `text` as write_escaped writes it.
[[nodiscard]] std::string escaped(std::string_view text);

// Writes `text` as a double-quoted literal: a backslash before `"` and `\`, and the
// escapes of write_escaped for everything a terminal could take for a command.
void write_quoted(std::ostream& out, std::string_view text);

// ---- JSON ---------------------------------------------------------------------------

// The escapes of a JSON string literal. All three write `"` and `\` with a backslash,
// each byte outside well-formed UTF-8 as \ufffd and valid UTF-8 otherwise unchanged, so
// the output is valid JSON and valid UTF-8 for any input.
enum class JsonEscapes : std::uint8_t {
  // Every control byte (below 0x20) as \u00hh: the schedule writers' JSON.
  Plain,
  // \b, \t, \n, \f and \r for those control bytes, \u00hh for the others: graph files.
  ShortControls,
  // As Plain, and inert inside an HTML <script> element: <, > and & as \u003c, \u003e
  // and \u0026, U+2028 and U+2029 as \u2028 and \u2029.
  Script,
};

// Writes `text` as a JSON string literal, quotes included.
void write_json_string(std::ostream& out, std::string_view text, JsonEscapes escapes = JsonEscapes::Plain);

// Writes `text` as a JSON string literal inert inside an HTML <script> element
// (JsonEscapes::Script).
void write_script_json_string(std::ostream& out, std::string_view text);

// ---- XML and HTML -------------------------------------------------------------------

// Writes `text` as XML character data or attribute value: each character of `text`
// becomes one character of XML: &, <, >, " and ' as entities, and U+FFFD for what XML
// 1.0 cannot hold (control bytes, U+FFFE and U+FFFF) and for each byte that is not part
// of well-formed UTF-8.
void write_xml_escaped(std::ostream& out, std::string_view text);

// `text` as write_xml_escaped writes it.
[[nodiscard]] std::string xml_escaped(std::string_view text);

// Writes `text` as the value of a double-quoted HTML attribute: &, ", < and > as
// entities, each byte outside well-formed UTF-8 as U+FFFD, everything else unchanged.
void write_html_attribute(std::ostream& out, std::string_view text);

}  // namespace vok_compiler
