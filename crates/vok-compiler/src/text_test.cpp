// The UTF-8 walker and every escaper: the sequences the walker accepts and refuses, what
// each escaper writes for the characters its destination cannot take raw, and that no
// input, however broken, gives output outside well-formed UTF-8.
#include "vok_compiler/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vok_compiler::tests {
namespace {

TEST(Text, Utf8SequenceLengthJudgesEveryKindOfSequence) {
  struct Case {
    const char* name;
    std::string text;
    // The length the walker has to give for text: 0 where no well-formed character starts at its
    // first byte, which includes the empty string.
    std::size_t length;
  };
  // The nul row is built with std::string(1, '\0') because a plain literal would end at the nul
  // and repeat the empty row. The overlong, surrogate and past U+10FFFF rows have continuation
  // bytes of the right form, so a walker that checked just the bit patterns would accept them.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ascii", "a", 1},
      {"nul", std::string(1, '\0'), 1},
      {"two bytes", "\xc3\xa9", 2},
      {"three bytes", "\xe2\x82\xac", 3},
      {"four bytes", "\xf0\x9f\x98\x80", 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 4},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"lead byte past f4", "\xf5\x80\x80\x80", 0},
      {"stray continuation", "\x80", 0},
      {"overlong two bytes", "\xc0\xaf", 0},
      {"overlong c1", "\xc1\xbf", 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0},
      {"overlong four bytes", "\xf0\x80\x80\xaf", 0},
      {"lowest surrogate", "\xed\xa0\x80", 0},
      {"below the surrogates", "\xed\x9f\xbf", 3},
      {"truncated", "\xe2\x82", 0},
      {"bad continuation", "\xe2\x28\xac", 0},
      {"only the first character counts", "a\xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_sequence_length(c.text), c.length);
    if (!c.text.empty()) {
      const Utf8Character first = first_utf8_character(c.text);
      EXPECT_EQ(first.well_formed, c.length != 0);
      // A refused byte still counts as a character of one byte, hence the floor of 1. This is what
      // lets a walk over broken text move on instead of standing still.
      EXPECT_EQ(first.bytes.size(), std::max<std::size_t>(c.length, 1));
    }
  }
}

TEST(Text, CountsAndCutsBetweenCharacters) {
  const std::string text = "a\xc3\xa9\xff\xe2\x82\xac";  // a, e-acute, a stray byte, euro
  EXPECT_FALSE(is_well_formed_utf8(text));
  EXPECT_TRUE(is_well_formed_utf8("a\xc3\xa9\xe2\x82\xac"));
  EXPECT_TRUE(is_well_formed_utf8(""));
  EXPECT_EQ(utf8_character_count(text), 4U);
  EXPECT_EQ(utf8_character_count(""), 0U);
  // Byte offsets in text after 0 to 5 characters: a ends at 1, e-acute at 3, the stray byte at 4
  // and the euro sign at 7. The sixth entry asks for one character more than the text has and has
  // to stay at 7.
  const std::size_t prefixes[] = {0, 1, 3, 4, 7, 7};
  for (std::size_t characters = 0; characters < std::size(prefixes); ++characters) {
    SCOPED_TRACE(characters);
    EXPECT_EQ(utf8_prefix_bytes(text, characters), prefixes[characters]);
  }
}

// Each call gets a fresh stream, so one case cannot leave text or format flags behind for the
// next.
std::string written(const std::function<void(std::ostream&)>& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

void expect_escapes(const std::function<void(std::ostream&, std::string_view)>& escape,
                    const std::vector<EscapeCase>& cases) {
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(written([&](std::ostream& out) { escape(out, c.input); }), c.expected);
  }
}

TEST(Text, TerminalEscapes) {
  // The c1 input is split into two literals because a hex escape takes as many hex digits as
  // follow it: written in one piece, \x9b2J would swallow the 2. U+009B is valid UTF-8, yet both
  // of its bytes are escaped, while U+00A0 directly above the c1 range passes raw.
  expect_escapes(write_escaped, {
      {"plain", "x: 1", "x: 1"},
      {"short escapes", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other controls and del", std::string("\x00\x1b\x7f", 3), "\\x00\\x1b\\x7f"},
      {"quotes stay", "\"\\", "\"\\"},
      {"c1 control byte by byte", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"nbsp is not c1", "\xc2\xa0", "\xc2\xa0"},
      {"invalid bytes", "\xff\xc3 \xed\xa0\x80", "\\xff\\xc3 \\xed\\xa0\\x80"},
      {"valid utf-8 passes", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  });
  EXPECT_EQ(escaped("a\nb"), "a\\nb");
  expect_escapes(write_quoted, {
      {"quotes and backslash", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"controls as write_escaped", "\n\x01\xff", "\"\\n\\x01\\xff\""},
  });
}

TEST(Text, JsonEscapes) {
  const auto plain = [](std::ostream& out, std::string_view text) { write_json_string(out, text); };
  const auto short_controls = [](std::ostream& out, std::string_view text) {
    write_json_string(out, text, JsonEscapes::ShortControls);
  };
  // The explicit length of 8 keeps the leading nul, at which the constructor would otherwise stop.
  const std::string controls("\x00\b\t\n\f\r\x1f\x7f", 8);
  expect_escapes(plain, {
      {"plain", "x", "\"x\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"controls", controls, "\"\\u0000\\u0008\\u0009\\u000a\\u000c\\u000d\\u001f\x7f\""},
      {"markup stays", "</script>&", "\"</script>&\""},
      {"separators stay", "\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},
      {"one replacement per invalid byte", "a\xff\xc3\xed\xa0\x80", "\"a\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"valid utf-8 passes", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  });
  expect_escapes(short_controls, {
      {"controls", controls, "\"\\u0000\\b\\t\\n\\f\\r\\u001f\x7f\""},
      {"invalid bytes", "\xff", "\"\\ufffd\""},
  });
  expect_escapes(write_script_json_string, {
      {"markup", "</script><!--&", "\"\\u003c/script\\u003e\\u003c!--\\u0026\""},
      {"separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"controls as plain", "\n", "\"\\u000a\""},
      {"invalid bytes", "\xe2\x80", "\"\\ufffd\\ufffd\""},
  });
}

TEST(Text, XmlAndHtmlAttributeEscapes) {
  // The expected bytes \xef\xbf\xbd are U+FFFD itself. U+FFFE and U+FFFF are well-formed UTF-8 but
  // no XML characters, so they are replaced as well.
  expect_escapes(write_xml_escaped, {
      {"markup", "<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
      {"controls become U+FFFD", "a\tb\n", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"noncharacters become U+FFFD", "\xef\xbf\xbe\xef\xbf\xbf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"del stays", "\x7f", "\x7f"},
      {"invalid bytes", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  });
  EXPECT_EQ(xml_escaped("<\xff"), "&lt;\xef\xbf\xbd");
  // The & of an existing &amp; is escaped again, giving &amp;amp;. The apostrophe stays raw, so
  // the attribute has to be written in double quotes.
  expect_escapes(write_html_attribute, {
      {"markup", "<p class=\"a\">&amp;</p>", "&lt;p class=&quot;a&quot;&gt;&amp;amp;&lt;/p&gt;"},
      {"apostrophe and controls stay", "'\n", "'\n"},
      {"invalid bytes", "\xc3", "\xef\xbf\xbd"},
  });
}

// Random bytes, biased towards the ones that start or continue sequences.
TEST(Text, EveryEscaperWritesWellFormedUtf8ForAnyBytes) {
  const std::vector<std::pair<const char*, std::function<void(std::ostream&, std::string_view)>>> escapers = {
      {"terminal", write_escaped},
      {"quoted", write_quoted},
      {"json", [](std::ostream& o, std::string_view t) { write_json_string(o, t); }},
      {"json short", [](std::ostream& o, std::string_view t) { write_json_string(o, t, JsonEscapes::ShortControls); }},
      {"script json", write_script_json_string},
      {"xml", write_xml_escaped},
      {"html attribute", write_html_attribute},
  };
  const unsigned char interesting[] = {0x00, 0x0a, 0x22, 0x26, 0x3c, 0x5c, 0x7f, 0x80, 0x9b, 0xa0, 0xa8, 0xbf,
                                       0xc2, 0xc3, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 'a'};
  // The fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 11, which covers the empty input and sequences cut off at the end.
    std::string input(random() % 12, '\0');
    for (char& c : input) c = static_cast<char>(interesting[random() % std::size(interesting)]);
    for (const auto& [name, escape] : escapers) {
      const std::string output = written([&](std::ostream& out) { escape(out, input); });
      // The assertion ends the test at the first bad output, and the message passes that output
      // through escaped so that it can be printed.
      ASSERT_TRUE(is_well_formed_utf8(output)) << name << ": " << escaped(output);
    }
  }
}

}  // namespace
}  // namespace vok_compiler::tests
