// The HTML report's data: strings inert inside a <script> element, deterministic bytes,
// plans that reproduce the schedule with identical tiles sharing one entry.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <variant>

#include <vok_compiler/lib.hpp>
#include <vok_testing/test_support.hpp>
#include <vok_formats/formats.hpp>
#include <vok_formats/memory_profile.hpp>
#include <vok_formats/numbers.hpp>

namespace vok_formats::tests {
namespace {

using nlohmann::json;
using vok_compiler::CompilerOptions;
using vok_compiler::Graph;
using vok_compiler::Schedule;

// data_text() looks for this text byte for byte, including the newline after the tag, so a change
// to the tag's attributes or their order in the page has to be repeated here.
constexpr std::string_view kDataStart = "<script type=\"application/json\" id=\"report-data\">\n";

std::string escaped(std::string_view text) {
  std::ostringstream out;
  write_script_json_string(out, text);
  return out.str();
}

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF), checked by decoding, independently of the writer's table.
bool valid_utf8(std::string_view text) {
  // The index moves on by a whole sequence, and only after its lead byte, continuation bytes and
  // code point have passed. A continuation byte in lead position, such as 0x80, matches none of
  // the four lead patterns and is rejected.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1fU;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0fU;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07U;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, since indexing a string_view has no bounds
    // check. A sequence that ends exactly at the end of the text still passes.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82 and ends as
      // 0x20ac, the euro sign.
      code = (code << 6) | (next & 0x3fU);
    }
    // Indexed by sequence length, holding the smallest code point that needs that length. The
    // bytes c0 af decode to 0x2f, below 0x80, so they are overlong; ed a0 80 decodes to 0xd800, a
    // surrogate; f4 90 80 80 decodes to 0x110000, past the last code point.
    constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

TEST(ScriptJsonString, EscapesWhatCouldEndTheScriptAndRepairsUtf8) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;  // the literal written
    std::string decoded;   // what a JSON reader makes of it
  };
  const std::string replacement = "\xef\xbf\xbd";
  // A hex escape takes in every hex digit that follows, so literals are split before a "b" that is
  // meant as a letter. The NUL is appended as a counted string because a plain literal would end
  // at it. Malformed input costs one U+FFFD per byte here: e2 80 before "z" gives two, and the
  // surrogate ed a0 80 gives three.
  const Case cases[] = {
      {"plain name", "layer0.ffn_up", R"("layer0.ffn_up")", "layer0.ffn_up"},
      {"closing script tag", "</script><script>x()</script>",
       R"("\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")", "</script><script>x()</script>"},
      {"comment opener and entity", "<!-- &amp;", R"("\u003c!-- \u0026amp;")", "<!-- &amp;"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"control characters", std::string("a\nb\x01", 4) + std::string(1, '\0'), R"("a\u000ab\u0001\u0000")",
       std::string("a\nb\x01", 4) + std::string(1, '\0')},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")",
       "a\xe2\x80\xa8" "b\xe2\x80\xa9"},
      {"valid multi-byte text passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")", "a" + replacement + "b"},
      {"sequence cut at the end", "a\xc3", R"("a\ufffd")", "a" + replacement},
      {"three-byte sequence cut short", "\xe2\x80" "z", R"("\ufffd\ufffdz")", replacement + replacement + "z"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")", replacement + replacement},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", replacement + replacement + replacement},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
       replacement + replacement + replacement + replacement},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string literal = escaped(c.input);
    EXPECT_EQ(literal, c.expected);
    // With no raw "<", ">" or "&" in the literal, a name cannot form a closing tag or a comment
    // opener in the page, whatever its letter case.
    EXPECT_EQ(literal.find_first_of("<>&"), std::string::npos);
    EXPECT_TRUE(valid_utf8(literal));
    // The escapes are plain JSON, so a reader gets the input text back, apart from malformed
    // bytes, which come back as U+FFFD.
    EXPECT_EQ(json::parse(literal).get<std::string>(), c.decoded);
  }
}

// The JSON text of a report's data element.
std::string data_text(const std::string& page) {
  const std::size_t start = page.find(kDataStart);
  // An empty result makes json::parse throw in the callers, so a page without the data element
  // fails the test.
  if (start == std::string::npos) return {};
  const std::size_t from = start + kDataStart.size();
  // The first closing tag after the start is taken as the element's own end, which holds because
  // strings in the data have their "<" escaped.
  return page.substr(from, page.find("</script>", from) - from);
}

std::string html_of(const Graph& graph, const Schedule& schedule, const CompilerOptions& options) {
  std::ostringstream out;
  write_html(out, Compiled{graph, schedule, options});
  return out.str();
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  // The search resumes one character after the last hit, so overlapping matches count too: "aa" is
  // found twice in "aaa". The tags searched for here cannot overlap themselves.
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(HtmlReport, NamesThatLookLikeMarkupStayInsideTheDataElement) {
  // The third name closes the element in upper case with a space before the ">", which an HTML
  // parser also accepts as an end tag. The last one mixes two malformed bytes with a valid U+2028.
  const std::string names[] = {"</script><script>alert(1)</script>", "<!--<script>", "x</SCRIPT >&lt;",
                               "bad \xff\xfe utf-8 \xe2\x80\xa8"};
  Graph graph;
  const vok_compiler::TensorId x = graph.input(names[0], {4, 64});
  const vok_compiler::TensorId w = graph.weight(names[1], {64, 64});
  const vok_compiler::Result<vok_compiler::TensorId> y = graph.matmul(names[2], x, w);
  ASSERT_TRUE(y.has_value());
  const vok_compiler::Result<vok_compiler::TensorId> z = graph.gelu(names[3], *y);
  ASSERT_TRUE(z.has_value());
  graph.mark_output(*z);
  const CompilerOptions options;
  const vok_compiler::Result<Schedule> schedule = vok_compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();

  const std::string page = html_of(graph, *schedule, options);
  // The page's own two script elements are the only ones the HTML parser sees, whatever
  // the case of the names' tags, and the page as a whole is valid UTF-8.
  std::string lower = page;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and bytes from 0x80 up are negative where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The tag is matched without its ">" so that elements with attributes, such as the data element,
  // are counted as well.
  EXPECT_EQ(count_of(lower, "<script"), 2U);
  EXPECT_EQ(count_of(lower, "</script"), 2U);
  // Inside a script element, "<!--" followed by "<script" makes an HTML parser pass over the next
  // "</script>", so the page must not contain the opener at all.
  EXPECT_EQ(count_of(page, "<!--"), 0U);
  EXPECT_TRUE(valid_utf8(page));

  const json data = json::parse(data_text(page));
  // The tensors are listed in creation order: input, weight, product, gelu result. The size is
  // asserted first because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(data.at("tensors").size(), 4U);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(data["tensors"][i][0], names[i]);
  // Compared apart from the other names because its two malformed bytes come back as two U+FFFD,
  // while the U+2028 survives unchanged.
  EXPECT_EQ(data["tensors"][3][0], "bad \xef\xbf\xbd\xef\xbf\xbd utf-8 \xe2\x80\xa8");
  EXPECT_EQ(data["phases"][0]["op"], names[2]);
}

// Each tile's blocks as (tensor, address, size, live_from, live_until), in schedule order.
using Blocks = std::vector<std::array<std::uint64_t, 5>>;

// A tile without blocks gets no key at all, and the plan tests rely on that to tell which tiles
// must have no plan.
std::map<std::uint16_t, Blocks> blocks_by_tile(const Schedule& schedule) {
  std::map<std::uint16_t, Blocks> tiles;
  for (const vok_compiler::Allocation& block : schedule.allocations) {
    tiles[block.tile].push_back({block.tensor.value, block.address, block.size, block.live_from, block.live_until});
  }
  return tiles;
}

struct StackCase {
  const char* what;
  std::uint64_t layers;
  std::uint16_t tiles;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name for the
// parameter; otherwise it would dump the struct's raw bytes.
void PrintTo(const StackCase& stack, std::ostream* out) { *out << stack.what; }

// Builds the graph, compiles it, writes the page and parses its data before each test, in that
// order, as each step uses the result of the one before. A failed ASSERT in SetUp keeps the test
// body from running, so the bodies can use the members without checking them again.
class HtmlReportOfEncoder : public ::testing::TestWithParam<StackCase> {
 protected:
  void SetUp() override {
    vok_compiler::Result<Graph> made = vok_compiler::encoder_stack_graph(vok_compiler::EncoderConfig{},
                                                                         GetParam().layers);
    ASSERT_TRUE(made.has_value()) << made.error();
    graph_ = std::move(*made);
    options_.tile_count = GetParam().tiles;
    vok_compiler::Result<Schedule> compiled = vok_compiler::compile(graph_, options_);
    ASSERT_TRUE(compiled.has_value()) << compiled.error();
    schedule_ = std::move(*compiled);
    page_ = html_of(graph_, schedule_, options_);
    data_ = json::parse(data_text(page_));
  }

  Graph graph_;
  CompilerOptions options_;
  Schedule schedule_;
  std::string page_;
  json data_;
};

TEST_P(HtmlReportOfEncoder, IsTheSameBytesEveryTime) {
  // Compiling again, rather than just writing the page twice, makes the comparison cover the
  // compiler's determinism as well as the writer's.
  vok_compiler::Result<Schedule> again = vok_compiler::compile(graph_, options_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(html_of(graph_, *again, options_), page_);
}

// Expanding every tile's plan gives back the schedule's blocks on that tile, in order;
// tiles without blocks have none; no two plans are equal, so every set of identical tiles
// shares one entry.
TEST_P(HtmlReportOfEncoder, PlansGiveBackEveryTileAndIdenticalTilesShareOne) {
  const std::map<std::uint16_t, Blocks> expected = blocks_by_tile(schedule_);
  const std::map<std::uint16_t, TileMemory> profile = memory_profile(schedule_);
  const json& plans = data_.at("plans");
  const json& tiles = data_.at("tiles");
  // The page lists every configured tile, used or not, so a position in this array is the tile's
  // number.
  ASSERT_EQ(tiles.size(), options_.tile_count);
  for (std::size_t tile = 0; tile < tiles.size(); ++tile) {
    SCOPED_TRACE("tile " + std::to_string(tile));
    const auto found = expected.find(static_cast<std::uint16_t>(tile));
    if (found == expected.end()) {
      // The value -1 marks a tile without blocks. It is no index into the plans, so the loop has
      // to move on before looking one up.
      EXPECT_EQ(tiles[tile], -1);
      continue;
    }
    const json& plan = plans.at(tiles[tile].get<std::size_t>());
    const auto flat = plan.at("blocks").get<std::vector<std::uint64_t>>();
    Blocks blocks;
    // Blocks are stored flat, five numbers each. The loop drops an incomplete tail, which the size
    // check below then catches: 12 numbers give two blocks, and 10 is not 12.
    for (std::size_t i = 0; i + 5 <= flat.size(); i += 5) blocks.push_back({flat[i], flat[i + 1], flat[i + 2], flat[i + 3], flat[i + 4]});
    EXPECT_EQ(flat.size(), blocks.size() * 5);
    EXPECT_EQ(blocks, found->second);
    EXPECT_EQ(plan.at("peak"), schedule_.peak_sram.at(static_cast<std::uint16_t>(tile)));
    EXPECT_EQ(plan.at("lower_bound"), profile.at(static_cast<std::uint16_t>(tile)).lower_bound);
  }
  std::set<std::string> distinct;
  // The JSON library keeps object keys sorted, so equal plans dump to equal text and collapse into
  // one entry of the set.
  for (const json& plan : plans) distinct.insert(plan.dump());
  EXPECT_EQ(distinct.size(), plans.size()) << "two entries hold the same plan";
  EXPECT_LT(plans.size(), expected.size()) << "the encoder's tiles repeat their plans";
}

// The phases: each compute phase's kernels cover exactly its commands' tiles with their
// keys; each exchange phase's groups give back its transfers.
TEST_P(HtmlReportOfEncoder, PhasesGiveBackOperationsKernelsAndTransfers) {
  const json& phases = data_.at("phases");
  ASSERT_EQ(phases.size(), schedule_.phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    SCOPED_TRACE("phase " + std::to_string(p));
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&schedule_.phases[p])) {
      EXPECT_EQ(phases[p].at("op"), graph_.ops[compute->op.value].name);
      std::map<std::uint64_t, std::string> expected;
      for (const vok_compiler::KernelCommand& command : compute->commands) {
        expected[command.tile] = kernel_key_text(command.specialization) + ", " + command.specialization.role;
      }
      std::map<std::uint64_t, std::string> listed;
      for (const json& kernel : phases[p].at("kernels")) {
        // The third element is a flat list of first and last tiles, both inclusive: [0, 3, 8, 8]
        // stands for tiles 0, 1, 2, 3 and 8.
        const auto ranges = kernel.at(2).get<std::vector<std::uint64_t>>();
        for (std::size_t i = 0; i + 1 < ranges.size(); i += 2) {
          for (std::uint64_t tile = ranges[i]; tile <= ranges[i + 1]; ++tile) {
            // emplace reports false for a tile already present, so ranges that overlap, within one
            // kernel or between two, fail here instead of being merged silently.
            EXPECT_TRUE(listed.emplace(tile, kernel.at(0).get<std::string>() + ", " + kernel.at(1).get<std::string>()).second);
          }
        }
      }
      EXPECT_EQ(listed, expected);
      continue;
    }
    // A multiset, because identical transfers in one phase must be matched in number too, while
    // the order in which the page groups them does not matter.
    std::multiset<std::array<std::uint64_t, 4>> expected;
    for (const vok_compiler::Transfer& transfer : std::get<vok_compiler::Exchange>(schedule_.phases[p]).transfers) {
      expected.insert({transfer.source_tile, transfer.destination_tile, transfer.tensor.value, transfer.bytes});
    }
    std::multiset<std::array<std::uint64_t, 4>> listed;
    for (const json& group : phases[p].at("transfers")) {
      const auto pairs = group.at(2).get<std::vector<std::uint64_t>>();
      EXPECT_EQ(pairs.size() % 2, 0U);
      for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // A group holds the tensor, the byte count and then flat source and destination pairs: [7,
        // 64, [0, 1, 0, 2]] gives back 64 bytes of tensor 7 from tile 0 to tile 1 and from tile 0
        // to tile 2.
        listed.insert({pairs[i], pairs[i + 1], group.at(0).get<std::uint64_t>(), group.at(1).get<std::uint64_t>()});
      }
    }
    EXPECT_EQ(listed, expected);
  }
  EXPECT_EQ(data_.at("operations"), graph_.ops.size());
  EXPECT_EQ(data_.at("data_base"), options_.data_base);
  EXPECT_EQ(data_.at("data_limit"), options_.data_limit);
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and requires them to be unique.
INSTANTIATE_TEST_SUITE_P(Stacks, HtmlReportOfEncoder,
                         ::testing::Values(StackCase{"encoder", 1, 64}, StackCase{"encoder_on_128_tiles", 1, 128},
                                           StackCase{"two_layers_on_256_tiles", 2, 256}),
                         [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.what); });

// x and gelu(x) of 8 KiB each spread over eight tiles at 1 KiB a tile: every tile holds
// the same two blocks at the same addresses for the same phases, so they share one plan;
// a ninth tile without blocks has none.
TEST(HtmlReport, IdenticalTilesShareOneEntry) {
  const Graph graph = vok_compiler::tests::one_tensor_graph({8, 256}, true);
  const CompilerOptions options{.tile_count = 9};
  const vok_compiler::Result<Schedule> schedule = vok_compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const json data = json::parse(data_text(html_of(graph, *schedule, options)));
  const std::map<std::uint16_t, Blocks> tiles = blocks_by_tile(*schedule);
  ASSERT_EQ(tiles.size(), 8U);
  ASSERT_EQ(data.at("plans").size(), 1U);
  // Two blocks of five numbers each, in the flat form the plans use.
  EXPECT_EQ(data.at("plans")[0].at("blocks").size(), 2U * 5U);
  EXPECT_EQ(data.at("tiles"), json::parse("[0, 0, 0, 0, 0, 0, 0, 0, -1]"));
}

// An exact schedule's page shows the phase timeline: its total from the cost estimate,
// then per phase in program order one row with its kind, cycles and critical tile (and a
// step's inner indices), names escaped as markup; a positional page has none.
TEST(HtmlReport, ExactSchedulesShowThePhaseTimeline) {
  Graph graph;
  const vok_compiler::TensorId x = graph.input("x", {8, 96});
  const vok_compiler::TensorId w = graph.weight("w", {96, 64});
  graph.mark_output(*graph.gelu("<b>g&", *graph.matmul("y", x, w)));
  // The limit lies 32 KiB above 0x52000. The step count checked at the end depends on this narrow
  // window, so widening it may leave the product unsplit.
  CompilerOptions options{.tile_count = 4, .data_limit = 0x52000 + 32 * 1024};
  EXPECT_EQ(html_of(graph, vok_compiler::compile(graph, options).value(), options).find("id=\"timeline\""),
            std::string::npos);
  // Changed only after the first page was written, so the same graph is tested under both exchange
  // rules. The schedule must be compiled again for the new rule.
  options.exchange = vok_compiler::ExchangeRule::Exact;
  const vok_compiler::Result<Schedule> schedule = vok_compiler::compile(graph, options);
  ASSERT_TRUE(schedule.has_value()) << schedule.error();
  const std::string page = html_of(graph, *schedule, options);
  const vok_compiler::CostEstimate cost = vok_compiler::estimate_cost(graph, *schedule);
  ASSERT_EQ(cost.phases.size(), schedule->phases.size());
  const std::size_t start = page.find("<section id=\"timeline\"");
  ASSERT_NE(start, std::string::npos);
  const std::string timeline = page.substr(start, page.find("</section>", start) - start);
  EXPECT_NE(timeline.find("Estimated " + fixed(cost.cycles, 0) + " cycles"), std::string::npos) << timeline;
  EXPECT_NE(timeline.find(fixed(cost.exchange_share * 100.0, 1) + "% in exchanges"), std::string::npos) << timeline;
  // The trailing space limits the match to items with attributes and keeps out tags such as
  // "<link". Equality rules out surplus rows, which the loop below would not notice.
  EXPECT_EQ(count_of(timeline, "<li "), schedule->phases.size());
  std::size_t at = 0;
  std::size_t steps = 0;
  for (std::size_t p = 0; p < schedule->phases.size(); ++p) {
    SCOPED_TRACE("phase " + std::to_string(p));
    const vok_compiler::PhaseCost& phase = cost.phases[p];
    const std::string row = "<li class=\"" + std::string(phase.exchange ? "exchange" : "compute") +
                            "\" data-phase=\"" + std::to_string(p) + "\" data-cycles=\"" + fixed(phase.cycles, 1) +
                            "\" data-critical-tile=\"" + std::to_string(phase.critical_tile) + "\"";
    // The search starts at the previous row's position, so a row placed before its predecessor is
    // not found and program order is enforced.
    at = timeline.find(row, at);
    ASSERT_NE(at, std::string::npos) << row;
    // Cut at the row's own end so that text belonging to a later phase cannot satisfy the checks.
    const std::string text = timeline.substr(at, timeline.find("</li>", at) - at);
    EXPECT_NE(text.find("phase " + std::to_string(p) + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("cycles, critical tile " + std::to_string(phase.critical_tile)), std::string::npos) << text;
    if (const auto* compute = std::get_if<vok_compiler::Compute>(&schedule->phases[p]); compute && compute->inner) {
      ++steps;
      // A step with begin 0 and end 32 must read "compute y (matmul, inner 0-32)".
      EXPECT_NE(text.find("compute y (matmul, inner " + std::to_string(compute->inner->begin) + "-" +
                          std::to_string(compute->inner->end) + ")"),
                std::string::npos)
          << text;
    }
  }
  EXPECT_GE(steps, 2U);  // the product runs in steps on this window
  EXPECT_NE(timeline.find("compute &lt;b&gt;g&amp; (gelu)"), std::string::npos) << timeline;
  EXPECT_EQ(timeline.find("<b>"), std::string::npos);
}

}  // namespace
}  // namespace vok_formats::tests
