// The exact bytes of every writer and escaper, pinned as 64-bit FNV-1a digests: for the
// default encoder, for a graph whose names hold every kind of awkward byte, and for the
// escapers over every single byte and a set of awkward sequences. A change to any of
// them that alters a byte fails here; a digest may only change together with a
// documented change of the format.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>
#include <vok_formats/formats.hpp>
#include <vok_formats/graph_file.hpp>

namespace vok_formats::tests {
namespace {

using namespace vok_compiler;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string written(const std::function<void(std::ostream&)>& write) {
  std::ostringstream out;
  write(out);
  return out.str();
}

// Names a terminal, XML, JSON or a script element cannot take raw, all valid UTF-8 so
// that every writer (graph files included) takes them: quotes, backslash, markup,
// control bytes, DEL, a C1 control, the line and paragraph separators, U+FFFD, U+FFFF
// and a four-byte character.
const std::vector<std::string> kAwkwardValidNames = {
    "x \"quoted\" \\ back",
    "</script><!-- & 'a' >",
    "ctl \x01\x08\t\n\x0c\r\x1b\x1f del \x7f",
    "c1 \xc2\x80\xc2\x9f nbsp \xc2\xa0",
    "sep \xe2\x80\xa8 \xe2\x80\xa9 end",
    "repl \xef\xbf\xbd nonchar \xef\xbf\xbf \xef\xbf\xbe",
    "four \xf0\x9f\x98\x80 euro \xe2\x82\xac",
};

// The same, followed by bytes outside well-formed UTF-8 (every schedule writer replaces
// those).
std::vector<std::string> awkward_names() {
  std::vector<std::string> names = kAwkwardValidNames;
  names.push_back("bad \xff\xfe \xc3 \x80 \xed\xa0\x80 \xf4\x90\x80\x80 \xe0\x80\xaf \xf0\x9f\x98");
  return names;
}

struct Made {
  Graph graph;
  Schedule schedule;
  CompilerOptions options;
  [[nodiscard]] Compiled compiled() const { return Compiled{graph, schedule, options}; }
};

Made awkward_graph(const std::vector<std::string>& names) {
  Made made;
  made.options.tile_count = 4;
  TensorId current = made.graph.input(names.front(), {8, 16});
  const TensorId weight = made.graph.weight(names[1], {16, 16});
  current = *made.graph.matmul(names[2], current, weight);
  for (std::size_t i = 3; i < names.size(); ++i) current = *made.graph.gelu(names[i], current);
  made.graph.mark_output(current);
  made.schedule = *compile(made.graph, made.options);
  return made;
}

Made default_encoder() {
  Made made;
  made.graph = *encoder_graph(EncoderConfig{});
  made.schedule = *compile(made.graph, made.options);
  return made;
}

// Every single byte, then the awkward names, each escaped on its own and joined by '|'.
std::string escaped_corpus(const std::function<void(std::ostream&, std::string_view)>& escape) {
  std::ostringstream out;
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    escape(out, std::string_view(&c, 1));
    out << '|';
  }
  for (const std::string& name : awkward_names()) {
    escape(out, name);
    out << '|';
  }
  return out.str();
}

void expect_digest(const char* name, const std::string& bytes, std::uint64_t digest) {
  SCOPED_TRACE(name);
  EXPECT_EQ(fnv1a(bytes), digest) << "size " << bytes.size();
}

TEST(GoldenBytes, ScheduleWritersKeepTheirBytes) {
  using Writer = std::function<void(std::ostream&, const Compiled&)>;
  struct Case {
    const char* name;
    Writer write;
    std::uint64_t encoder_digest;  // the default encoder
    std::uint64_t awkward_digest;  // the graph of awkward names, invalid UTF-8 included
  };
  const Case cases[] = {
      {"text", write_text, 0x48d3e64ce8d2d8dbULL, 0x65888bf9b7e45886ULL},
      {"json", write_json, 0xe4f8965b2fb6e5dbULL, 0x6554d44718604d71ULL},
      {"trace", write_trace, 0xe8900848f77e5642ULL, 0x16e33ee860cd0698ULL},
      {"tile svg", [](std::ostream& o, const Compiled& c) { write_tile_svg(o, c, 0); }, 0x7776775617c5f7b7ULL,
       0x0604a7a99df96ee1ULL},
      {"peaks svg", write_peaks_svg, 0x0969b0ebb4ae501fULL, 0xfcb6ffd787c1372cULL},
      {"html", write_html, 0xa708962a252f1f6eULL, 0x1c3526b4c6f240d9ULL},
  };
  const Made encoder = default_encoder();
  const Made awkward = awkward_graph(awkward_names());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_digest("encoder", written([&](std::ostream& o) { c.write(o, encoder.compiled()); }), c.encoder_digest);
    expect_digest("awkward", written([&](std::ostream& o) { c.write(o, awkward.compiled()); }), c.awkward_digest);
  }
}

TEST(GoldenBytes, GraphFilesKeepTheirBytes) {
  expect_digest("encoder", *graph_file_text(default_encoder().graph), 0x66b7d6d495d663c5ULL);
  expect_digest("valid awkward names", *graph_file_text(awkward_graph(kAwkwardValidNames).graph),
                0x72428d08cf1104caULL);
}

TEST(GoldenBytes, EscapersKeepTheirBytes) {
  using Escaper = std::function<void(std::ostream&, std::string_view)>;
  const std::pair<const char*, Escaper> escapers[] = {
      {"json string", [](std::ostream& o, std::string_view t) { write_json_string(o, t); }},
      {"script json string", [](std::ostream& o, std::string_view t) { write_script_json_string(o, t); }},
      {"terminal", [](std::ostream& o, std::string_view t) { write_escaped(o, t); }},
      {"quoted", [](std::ostream& o, std::string_view t) { write_quoted(o, t); }},
  };
  const std::uint64_t digests[] = {0xbbc13eeafd378539ULL, 0x9d2d771601161f91ULL, 0x6e3d80c944d72956ULL,
                                   0x7bbded48cdc45770ULL};
  for (std::size_t i = 0; i < std::size(escapers); ++i) {
    expect_digest(escapers[i].first, escaped_corpus(escapers[i].second), digests[i]);
  }
}

}  // namespace
}  // namespace vok_formats::tests
