// What the schedule writers make of names that a terminal, XML or JSON cannot take raw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <variant>
#include <sstream>
#include <string>
#include <vector>

#include "vok_formats/formats.hpp"
#include "vok_formats/graph_file.hpp"

namespace vok_formats::tests {

namespace {

using namespace vok_compiler;

// Names a graph built through the library may carry: control bytes, escape sequences,
// C1 controls, invalid UTF-8, an encoded surrogate, U+FFFF, CJK and the euro sign.
const std::vector<std::string> kOddNames = {
    "esc\x1b]0;title\x07 and\nnewline",
    "csi \xc2\x9b" "2J del \x7f",
    "bad \xff\xfe bytes \xc3",
    "surrogate \xed\xa0\x80 end",
    "nonchar \xef\xbf\xbf \xef\xbf\xbe",
    "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2"
    "\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2\xe5\xad\x97",
    "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
};

// A chain of gelu ops over one input, each op named by the next odd name.
struct Compiled1 {
  // The parts are kept by value in one object, and the tests hand them to the writers as a
  // Compiled built on the spot.
  Graph graph;
  Schedule schedule;
  CompilerOptions options;
};

// The first odd name goes to the input and the other six to the ops, so each name reaches the
// writers through a real compiled schedule. The graph is a single chain and its last tensor is the
// output.
Compiled1 odd_graph() {
  Compiled1 made;
  // With a single tile, index 0 is the only one to draw and the whole chain is on it.
  made.options.tile_count = 1;
  TensorId current = made.graph.input(kOddNames.front(), {4, 4});
  // The result is dereferenced unchecked, so this relies on the builder accepting the odd names.
  // Names are not cleaned up when a graph is built; that is left to the writers.
  for (std::size_t i = 1; i < kOddNames.size(); ++i) current = *made.graph.gelu(kOddNames[i], current);
  made.graph.mark_output(current);
  made.schedule = *compile(made.graph, made.options);
  return made;
}

// Being well-formed UTF-8 is not enough for XML, which also bars most control characters and the
// code points U+FFFE and U+FFFF. The checks below take these one after another.
TEST(Writers, SvgTextIsUtf8WithoutWhatXmlForbids) {
  const Compiled1 made = odd_graph();
  std::ostringstream out;
  write_tile_svg(out, Compiled{made.graph, made.schedule, made.options}, 0);
  const std::string svg = out.str();
  EXPECT_TRUE(is_well_formed_utf8(svg));
  for (const char c : svg) {
    // A plain char may be signed, and then the bytes of a multi-byte character would be negative
    // and fail the comparison. The test is stricter than XML: of the control characters below 0x20
    // it lets only the newline through.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || c == '\n') << static_cast<int>(byte);
  }
  // These two byte sequences are valid UTF-8, so the check for well-formed text above cannot catch
  // them.
  EXPECT_EQ(svg.find("\xef\xbf\xbf"), std::string::npos);
  EXPECT_EQ(svg.find("\xef\xbf\xbe"), std::string::npos);
  EXPECT_NE(svg.find("\xef\xbf\xbd"), std::string::npos);  // U+FFFD stands in
  EXPECT_NE(svg.find("\xe2\x82\xac"), std::string::npos);  // valid characters stay
}

// Every name must give a string that a JSON parser accepts, but only well-formed names can be
// asked to come back unchanged.
TEST(Writers, JsonStringsAreValidJsonForAnyBytes) {
  for (const std::string& name : kOddNames) {
    SCOPED_TRACE(name);
    std::ostringstream out;
    write_json_string(out, name);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(out.str())) << out.str();
    // For the other names the bytes outside UTF-8 have been replaced, so the parsed text differs
    // from the name and only its validity is checked.
    if (is_well_formed_utf8(name)) {
      EXPECT_EQ(parsed.get<std::string>(), name);
    }
  }
  std::ostringstream out;
  write_json_string(out, "a\xff" "b");
  EXPECT_EQ(out.str(), "\"a\\ufffdb\"");
}

// A raw escape byte in a name could retitle or clear the terminal, so the text output must show
// such bytes as visible characters.
TEST(Writers, TextEscapesNamesForTheTerminal) {
  const Compiled1 made = odd_graph();
  std::ostringstream out;
  write_text(out, Compiled{made.graph, made.schedule, made.options});
  const std::string text = out.str();
  EXPECT_TRUE(is_well_formed_utf8(text));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Unlike the SVG test this one also bars 0x7f, the delete character. Newlines are allowed
    // because the writer ends its own lines with them.
    EXPECT_TRUE((byte >= 0x20 && byte != 0x7f) || c == '\n') << static_cast<int>(byte);
  }
  // The bytes C2 9B encode U+009B, which some terminals take as the start of a control sequence.
  // Both bytes are above 0x7f, so the loop above lets them pass and they need a search of their
  // own.
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  // The name's newline appears as a backslash and an n, so a name cannot break a line of the
  // output.
  EXPECT_NE(text.find("esc\\x1b]0;title\\x07 and\\nnewline"), std::string::npos) << text;
}

// Graph files take any name: each byte outside well-formed UTF-8 is written as \ufffd,
// so the file is valid JSON and UTF-8 and reads back with U+FFFD in its place.
TEST(Writers, GraphFilesReplaceBytesOutsideUtf8) {
  const Compiled1 made = odd_graph();
  const FormatResult<std::string> text = graph_file_text(made.graph);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_TRUE(is_well_formed_utf8(*text));
  // The name has three bad bytes, FF, FE and a lone C3, and each gets its own replacement; two in
  // a row are not merged into one.
  EXPECT_NE(text->find("\"bad \\ufffd\\ufffd bytes \\ufffd\""), std::string::npos) << *text;
  const FormatResult<Graph> read = parse_graph("odd.json", *text);
  ASSERT_TRUE(read) << read.error().message;
  // The sizes must match before the loop below uses one index for both lists.
  ASSERT_EQ(read->tensors.size(), made.graph.tensors.size());
  for (std::size_t i = 0; i < made.graph.tensors.size(); ++i) {
    const std::string& name = made.graph.tensors[i].name;
    std::string replaced;
    // Rebuilds the name that the file should give back. A length of 0 means that no well-formed
    // sequence starts here: one replacement is added and the position moves on by one byte,
    // without which the loop would not end. The encoded surrogate ED A0 80 therefore becomes three
    // replacements, while U+FFFF is well formed and stays.
    for (std::size_t at = 0; at < name.size();) {
      const std::size_t length = utf8_sequence_length(std::string_view(name).substr(at));
      replaced += length == 0 ? std::string("\xef\xbf\xbd") : name.substr(at, length);
      at += std::max<std::size_t>(length, 1);
    }
    EXPECT_EQ(read->tensors[i].name, replaced) << i;
    EXPECT_EQ(read->tensors[i].shape, made.graph.tensors[i].shape);
  }
  // Written again (U+FFFD now a character of the names), it reads back to the same graph.
  const FormatResult<Graph> again = parse_graph("again.json", graph_file_text(*read).value_or(""));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(*again == *read);
}

// Every activation kind is written under its name, leaky_relu with its alpha as the
// shortest decimal that reads back to the same float, and reads back to an equal graph.
TEST(Writers, GraphFilesHoldEveryActivation) {
  // The builder is held as a function because the activations have separate methods, and
  // leaky_relu takes a parameter that the others lack.
  struct Case {
    const char* kind;
    std::function<Result<TensorId>(Graph&, TensorId)> build;
    std::string payload;  // what follows the inputs in the written op
  };
  // Each op is named a and reads x, so the rows differ only in kind and payload. The alpha of -0.0
  // needs its sign in the text, and 1e-30 shows that a small value is not rounded away to zero.
  const std::vector<Case> cases = {
      {"relu", [](Graph& g, TensorId x) { return g.relu("a", x); }, ""},
      {"sigmoid", [](Graph& g, TensorId x) { return g.sigmoid("a", x); }, ""},
      {"silu", [](Graph& g, TensorId x) { return g.silu("a", x); }, ""},
      {"tanh", [](Graph& g, TensorId x) { return g.tanh("a", x); }, ""},
      {"gelu_erf", [](Graph& g, TensorId x) { return g.gelu_erf("a", x); }, ""},
      {"leaky_relu", [](Graph& g, TensorId x) { return g.leaky_relu("a", x, 0.01F); }, ",\"alpha\":0.01"},
      {"leaky_relu", [](Graph& g, TensorId x) { return g.leaky_relu("a", x, -0.0F); }, ",\"alpha\":-0.0"},
      {"leaky_relu", [](Graph& g, TensorId x) { return g.leaky_relu("a", x, 1e-30F); }, ",\"alpha\":1e-30"},
  };
  for (const Case& c : cases) {
    // leaky_relu appears three times, so the payload is added to tell its rows apart in a failure.
    SCOPED_TRACE(std::string(c.kind) + c.payload);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const Result<TensorId> a = c.build(graph, x);
    ASSERT_TRUE(a) << a.error();
    graph.mark_output(*a);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    // The closing brace directly after the payload is part of the search. A kind without a
    // parameter must therefore end after its inputs, and an extra field would make the search
    // fail.
    EXPECT_NE(text->find("\"kind\":\"" + std::string(c.kind) + "\",\"inputs\":[\"x\"]" + c.payload + "}"),
              std::string::npos)
        << *text;
    const FormatResult<Graph> read = parse_graph("activation.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
    // Graph equality may not see the sign of a zero, as -0.0 == 0.0, so alpha is compared by its
    // bits. For the other kinds get_if gives null and this step is skipped.
    if (const auto* leaky = std::get_if<LeakyRelu>(&read->ops[0].kind)) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(leaky->alpha),
                std::bit_cast<std::uint32_t>(std::get<LeakyRelu>(graph.ops[0].kind).alpha));
    }
  }
}

// Broadcasting binary operations and rms_norm: each kind written under its name with both
// operands in order (rms_norm with its epsilon), read back to an equal graph; a file whose
// shapes do not broadcast is refused with the builder's message.
TEST(Writers, GraphFilesHoldBroadcastsAndRmsNorm) {
  // right_shape is the shape of the weight b, and it varies so that the operand is stretched in
  // different ways.
  struct Case {
    const char* kind;
    Shape right_shape;
    std::function<Result<TensorId>(Graph&, TensorId, TensorId)> build;
    std::string written;  // the op as written
  };
  // Against x of [2, 3] the right-hand shapes are equal, a row [3], a single value [1] and a
  // column [2, 1]. The rms_norm rows ignore b, which then stays in the graph as a weight that no
  // op reads. Their second epsilon is -0.0, to check that the sign is kept.
  const std::vector<Case> cases = {
      {"sub", {2, 3}, [](Graph& g, TensorId x, TensorId b) { return g.sub("a", x, b); },
       R"({"name":"a","kind":"sub","inputs":["x","b"]})"},
      {"div", {3}, [](Graph& g, TensorId x, TensorId b) { return g.div("a", x, b); },
       R"({"name":"a","kind":"div","inputs":["x","b"]})"},
      {"add_broadcast", {1}, [](Graph& g, TensorId x, TensorId b) { return g.add_broadcast("a", x, b); },
       R"({"name":"a","kind":"add_broadcast","inputs":["x","b"]})"},
      {"mul_broadcast", {2, 1}, [](Graph& g, TensorId x, TensorId b) { return g.mul_broadcast("a", x, b); },
       R"({"name":"a","kind":"mul_broadcast","inputs":["x","b"]})"},
      {"rms_norm", {1}, [](Graph& g, TensorId x, TensorId) { return g.rms_norm("a", x, 1e-6F); },
       R"({"name":"a","kind":"rms_norm","inputs":["x"],"epsilon":1e-06})"},
      {"rms_norm", {1}, [](Graph& g, TensorId x, TensorId) { return g.rms_norm("a", x, -0.0F); },
       R"({"name":"a","kind":"rms_norm","inputs":["x"],"epsilon":-0.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const TensorId b = graph.weight("b", c.right_shape);
    const Result<TensorId> a = c.build(graph, x, b);
    ASSERT_TRUE(a) << a.error();
    graph.mark_output(*a);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    // The search covers the op from its opening to its closing brace, so the order of the fields
    // and of the operands is fixed as well.
    EXPECT_NE(text->find(c.written), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("broadcast.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
    // As with alpha, epsilon is compared by its bits because equality of floats ignores the sign
    // of zero.
    if (const auto* norm = std::get_if<RmsNorm>(&read->ops[0].kind)) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(norm->epsilon),
                std::bit_cast<std::uint32_t>(std::get<RmsNorm>(graph.ops[0].kind).epsilon));
    }
  }
  // The text stops inside the open list of ops. The loop below adds one op and then closes the
  // list and the file, so a fault can only come from that op.
  const std::string head = R"({"format":"vokc-graph","version":1,"tensors":[{"name":"x","kind":"input","shape":[2,3]},)"
                           R"({"name":"b","kind":"weight","shape":[2]}],"ops":[)";
  struct Refusal {
    const char* op;
    std::string message;
  };
  // [2] does not fit [2, 3] because shapes are aligned at the last dimension, where 2 meets 3. In
  // the last two rows just the name of the missing or unexpected field is looked for.
  const std::vector<Refusal> refusals = {
      {R"({"name":"a","kind":"sub","inputs":["x","b"]})", "a: cannot broadcast [2] to [2, 3]"},
      {R"({"name":"a","kind":"div","inputs":["x"]})", "div takes 2 inputs, got 1"},
      {R"({"name":"a","kind":"rms_norm","inputs":["x"]})", "epsilon"},
      {R"({"name":"a","kind":"add_broadcast","inputs":["x","b"],"axis":1})", "axis"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.op);
    const FormatResult<Graph> read = parse_graph("bad.json", head + r.op + R"(],"outputs":["a"]})");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(r.message), std::string::npos) << read.error().message;
  }
}

// Every tensor operation is written under its name with its payload, an i32 input with
// "dtype":"i32" (an f32 tensor with none, as before), and reads back to an equal graph.
TEST(Writers, GraphFilesHoldEveryTensorOperation) {
  // All builders get the same three tensors and take the ones they need, which lets one signature
  // serve kinds with different operands.
  struct Case {
    const char* kind;
    std::function<Result<TensorId>(Graph&, TensorId, TensorId, TensorId)> build;  // x [2, 3, 4], w [4, 5], ids [2]
    std::string written;  // the op as written from its inputs on
  };
  // The shapes are picked to fit: the last dimension 4 of x meets the first of w in batch_matmul,
  // and slice keeps positions 1 and 2 of axis 2, the end being excluded. concat repeats one
  // tensor, so the written list must keep duplicates.
  const std::vector<Case> cases = {
      {"batch_matmul", [](Graph& g, TensorId x, TensorId w, TensorId) { return g.batch_matmul("a", x, w); },
       "\"inputs\":[\"x\",\"w\"]}"},
      {"slice", [](Graph& g, TensorId x, TensorId, TensorId) { return g.slice("a", x, 2, 1, 3); },
       "\"inputs\":[\"x\"],\"axis\":2,\"start\":1,\"end\":3}"},
      {"concat", [](Graph& g, TensorId x, TensorId, TensorId) { return g.concat("a", std::vector<TensorId>{x, x, x}, 0); },
       "\"inputs\":[\"x\",\"x\",\"x\"],\"axis\":0}"},
      {"gather_rows", [](Graph& g, TensorId, TensorId w, TensorId ids) { return g.gather_rows("a", w, ids); },
       "\"inputs\":[\"w\",\"ids\"]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3, 4});
    const TensorId w = graph.weight("w", {4, 5});
    const TensorId ids = graph.input("ids", {2}, vok_compiler::DType::I32);
    const Result<TensorId> a = c.build(graph, x, w, ids);
    ASSERT_TRUE(a) << a.error();
    graph.mark_output(*a);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find("\"kind\":\"" + std::string(c.kind) + "\"," + c.written), std::string::npos) << *text;
    // The tensor entries are searched with their closing brace. The one for x ends right after its
    // shape, which shows that an f32 tensor is written without a dtype.
    EXPECT_NE(text->find(R"({"name":"ids","kind":"input","shape":[2],"dtype":"i32"})"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"({"name":"x","kind":"input","shape":[2,3,4]})"), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("tensor.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
  }
  // A file before element types, and one that spells f32 out, read as f32.
  for (const char* dtype : {"", R"(, "dtype": "f32")"}) {
    // The text is put together with or without the dtype field and leaves out the "format" field
    // too. With no ops, the input itself is the output.
    const FormatResult<Graph> read = parse_graph(
        "old.json", std::string(R"({"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [2])") + dtype +
                        R"(}], "ops": [], "outputs": ["x"]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->tensors[0].dtype, vok_compiler::DType::F32);
  }
}

// Every element type is written as its dtype name (f32 with none) and reads back to an
// equal graph, the results of 16-bit operands typed as their operands.
TEST(Writers, GraphFilesHoldEveryElementType) {
  using vok_compiler::DType;
  // Integer and bool types take part as inputs only; the float types also go through a weight and
  // an add.
  for (const DType dtype : {DType::F32, DType::I32, DType::F16, DType::BF16, DType::I8, DType::U8, DType::I64,
                            DType::Bool}) {
    const std::string name(vok_compiler::dtype_name(dtype));
    SCOPED_TRACE(name);
    Graph graph;
    const TensorId x = graph.input("x", {2}, dtype);
    graph.mark_output(x);
    // Weights can only be of a float type in a graph file, so the add is built for those alone.
    // Its result is the newest tensor, hence back(), and must have the type of its operands.
    if (vok_compiler::is_float(dtype)) {
      const TensorId w = graph.weight("w", {2}, dtype);
      graph.mark_output(*graph.add("s", x, w));
      EXPECT_EQ(graph.tensors.back().dtype, dtype);
    }
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    // The suffix is empty for f32 and otherwise names the type. With the brace added in the
    // search, a dtype written for f32 would be noticed.
    const std::string typed = dtype == DType::F32 ? "" : R"(,"dtype":")" + name + "\"";
    EXPECT_NE(text->find(R"({"name":"x","kind":"input","shape":[2])" + typed + "}"), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("typed.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
    // The same types that were accepted for an input are refused for a weight, and the message
    // names the weight's dtype field as the place.
    if (!vok_compiler::is_float(dtype)) {
      const FormatResult<Graph> weight = parse_graph(
          "w.json", R"({"version": 1, "tensors": [{"name": "w", "kind": "weight", "shape": [2], "dtype": ")" + name +
                        R"("}], "ops": [], "outputs": ["w"]})");
      ASSERT_FALSE(weight);
      EXPECT_EQ(weight.error().message, "w.json: /tensors/0/dtype (tensor \"w\"): unknown weight dtype \"" + name +
                                            "\" (expected f32, f16 or bf16)");
    }
  }
}

// The vision kinds are written with every parameter and read back to an equal graph.
TEST(Writers, GraphFilesHoldTheVisionOperations) {
  Graph graph;
  const TensorId x = graph.input("x", {2, 4, 9, 8});
  const TensorId w = graph.weight("w", {6, 2, 3, 2});
  // With 2 groups the 4 channels of x are split into two halves, which is why the second dimension
  // of w is 2 and not 4. The two numbers in each pair differ, so a writer or reader that swapped
  // height and width would not pass.
  const TensorId c = *graph.conv2d("c", x, w, Conv2d{{2, 1}, {1, 0, 2, 3}, {1, 2}, 2});
  const TensorId p = *graph.max_pool2d("p", c, MaxPool2d{{3, 2}, {2, 3}, {1, 0, 1, 1}, {2, 1}});
  // The pooling reads the convolution's result and the average reads the pooling's, so the file
  // must also keep references from one op to another by name.
  graph.mark_output(*graph.global_avg_pool("a", p));
  const FormatResult<std::string> text = graph_file_text(graph);
  ASSERT_TRUE(text) << text.error().message;
  for (const std::string op : {
           R"({"name":"c","kind":"conv2d","inputs":["x","w"],"stride":[2,1],"padding":[1,0,2,3],"dilation":[1,2],"groups":2})",
           R"({"name":"p","kind":"max_pool2d","inputs":["c"],"kernel":[3,2],"stride":[2,3],"padding":[1,0,1,1],"dilation":[2,1]})",
           R"({"name":"a","kind":"global_avg_pool","inputs":["p"]})"}) {
    EXPECT_NE(text->find(op), std::string::npos) << op << "\n" << *text;
  }
  const FormatResult<Graph> read = parse_graph("vision.json", *text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read == graph);
}

// A vision operation's payload is read with its own checks: each list of its length,
// every field present and no other.
TEST(Writers, GraphFilesCheckTheVisionPayloads) {
  // Holds the two tensors that the cases share, x with 2 channels of 6 by 6 and w with 3 by 3
  // kernels, and stops inside the list of ops.
  const std::string head =
      R"({"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [1, 2, 6, 6]},)"
      R"({"name": "w", "kind": "weight", "shape": [2, 2, 3, 3]}], "ops": [)";
  // The prefix ends after the inputs, so a case adds only its payload and closing brace.
  const std::string conv = R"({"name": "c", "kind": "conv2d", "inputs": ["x", "w"], )";
  const std::string pool = R"({"name": "p", "kind": "max_pool2d", "inputs": ["x"], )";
  struct Case {
    const char* label;
    std::string op;
    std::string message;
  };
  // Faults in a single field are placed at that field, while a missing or unexpected field and the
  // builder's own rules are placed at the op. In the builder rule for conv2d a dilation of 4
  // stretches the 3-wide kernel to (3 - 1) * 4 + 1 = 9, more than the 6 of the unpadded input.
  const std::vector<Case> cases = {
      {"conv2d stride of three", conv + R"("stride": [1, 1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1], "groups": 1})",
       "g.json: /ops/0/stride (op \"c\"): expected 2 integers, got 3"},
      {"conv2d padding of two", conv + R"("stride": [1, 1], "padding": [0, 0], "dilation": [1, 1], "groups": 1})",
       "g.json: /ops/0/padding (op \"c\"): expected 4 integers, got 2"},
      {"conv2d without groups", conv + R"("stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1]})",
       "g.json: /ops/0 (op \"c\"): missing field \"groups\""},
      {"conv2d negative groups", conv + R"("stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1], "groups": -1})",
       "g.json: /ops/0/groups (op \"c\"): negative number -1 where a non-negative integer is expected"},
      {"conv2d with a kernel", conv + R"("kernel": [3, 3], "stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1], "groups": 1})",
       "g.json: /ops/0 (op \"c\"): unexpected field \"kernel\" for kind conv2d"},
      {"conv2d builder rule", conv + R"("stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [4, 1], "groups": 1})",
       "g.json: /ops/0 (op \"c\"): c: conv2d window larger than the padded input"},
      {"max_pool2d without kernel", pool + R"("stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1]})",
       "g.json: /ops/0 (op \"p\"): missing field \"kernel\""},
      {"max_pool2d with groups", pool + R"("kernel": [2, 2], "stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1], "groups": 1})",
       "g.json: /ops/0 (op \"p\"): unexpected field \"groups\" for kind max_pool2d"},
      {"max_pool2d dilation not a list", pool + R"("kernel": [2, 2], "stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": 1})",
       "g.json: /ops/0/dilation (op \"p\"): expected an array of integers, got number"},
      {"max_pool2d builder rule", pool + R"("kernel": [2, 0], "stride": [1, 1], "padding": [0, 0, 0, 0], "dilation": [1, 1]})",
       "g.json: /ops/0 (op \"p\"): p: max_pool2d kernel, stride and dilation must be positive"},
      {"global_avg_pool with a payload", R"({"name": "a", "kind": "global_avg_pool", "inputs": ["x"], "axis": 1})",
       "g.json: /ops/0 (op \"a\"): unexpected field \"axis\" for kind global_avg_pool"},
      {"global_avg_pool operand count", R"({"name": "a", "kind": "global_avg_pool", "inputs": ["x", "w"]})",
       "g.json: /ops/0/inputs (op \"a\"): global_avg_pool takes 1 input, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Tensors are numbered in order, x as 0 and w as 1, so the op's result would be 2. Here the
    // output is given by that index and not by name.
    const FormatResult<Graph> read = parse_graph("g.json", head + c.op + R"(], "outputs": [2]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.message);
  }
}

// where is written with its three operands and no payload, read back to an equal graph,
// and read with the operand count and the builder's broadcast rule.
TEST(Writers, GraphFilesHoldWhere) {
  Graph graph;
  // The three shapes [3, 1], [4] and [1] broadcast together to [3, 4], and none of them has that
  // shape itself.
  const TensorId c = graph.input("c", {3, 1});
  const TensorId a = graph.input("a", {4});
  const TensorId b = graph.weight("b", {1});
  graph.mark_output(*graph.where("s", c, a, b));
  const FormatResult<std::string> text = graph_file_text(graph);
  ASSERT_TRUE(text) << text.error().message;
  // The condition comes first, then the two choices; the brace after the inputs shows that no
  // payload is written.
  EXPECT_NE(text->find(R"({"name":"s","kind":"where","inputs":["c","a","b"]})"), std::string::npos) << *text;
  const FormatResult<Graph> read = parse_graph("where.json", *text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read == graph);

  const std::string head =
      R"({"version": 1, "tensors": [{"name": "x", "kind": "input", "shape": [2, 3]},)"
      R"({"name": "y", "kind": "input", "shape": [4]}], "ops": [)";
  struct Case {
    const char* label;
    std::string op;
    std::string message;
  };
  // In the last case the final dimensions are 3, 4 and 3. Neither 3 nor 4 is 1, so they cannot be
  // stretched to match, and the message lists all three shapes.
  const std::vector<Case> cases = {
      {"two operands", R"({"name": "s", "kind": "where", "inputs": ["x", "x"]})",
       "g.json: /ops/0/inputs (op \"s\"): where takes 3 inputs, got 2"},
      {"a payload", R"({"name": "s", "kind": "where", "inputs": ["x", "x", "x"], "axis": 0})",
       "g.json: /ops/0 (op \"s\"): unexpected field \"axis\" for kind where"},
      {"builder rule", R"({"name": "s", "kind": "where", "inputs": ["x", "y", "x"]})",
       "g.json: /ops/0 (op \"s\"): s: cannot broadcast [2, 3], [4] and [2, 3]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const FormatResult<Graph> failed = parse_graph("g.json", head + c.op + R"(], "outputs": [2]})");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
  }
}

// A map is written as kind "map" with its function's name and its nonzero parameters
// (infinite bounds as "inf" and "-inf"), and reads back to an equal graph; an unknown
// function and a wrong parameter are refused at their place in the file.
TEST(Writers, GraphFilesHoldMaps) {
  // The written text starts at the kind, which leaves the op's name out of the comparison.
  struct Case {
    vok_compiler::MapFunction function;
    float alpha;
    float beta;
    std::string written;  // from the kind to the end of the op
  };
  const float inf = std::numeric_limits<float>::infinity();
  // A parameter of zero is left out of the file: exp has neither field, and the second clip has
  // only beta. JSON has no number for infinity, so such bounds are written as strings.
  const std::vector<Case> cases = {
      {vok_compiler::MapFunction::Exp, 0.0F, 0.0F, "\"kind\":\"map\",\"map\":\"exp\",\"inputs\":[\"x\"]}"},
      {vok_compiler::MapFunction::Clip, -inf, 6.0F,
       "\"kind\":\"map\",\"map\":\"clip\",\"inputs\":[\"x\"],\"alpha\":\"-inf\",\"beta\":6.0}"},
      {vok_compiler::MapFunction::HardSigmoid, 0.2F, 0.5F,
       "\"kind\":\"map\",\"map\":\"hard_sigmoid\",\"inputs\":[\"x\"],\"alpha\":0.2,\"beta\":0.5}"},
      {vok_compiler::MapFunction::Clip, 0.0F, inf,
       "\"kind\":\"map\",\"map\":\"clip\",\"inputs\":[\"x\"],\"beta\":\"inf\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const Result<TensorId> y = graph.map("y", x, c.function, c.alpha, c.beta);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find(c.written), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("map.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    // Equality here also shows that a parameter missing from the file is read back as zero.
    EXPECT_TRUE(*read == graph);
  }

  const std::string head =
      R"({"format":"vokc-graph","version":1,"tensors":[{"name":"x","kind":"input","shape":[2]}],"ops":[)";
  // Although "inf" and "-inf" are accepted as strings, "nan" is not, and it is reported like a
  // string in the wrong place. The other rows give an unknown function and one operand too many.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"name":"y","kind":"map","map":"relu6","inputs":["x"]})",
       "m.json: /ops/0/map (op \"y\"): unknown map function \"relu6\""},
      {R"({"name":"y","kind":"map","map":"elu","inputs":["x"],"alpha":"nan"})",
       "m.json: /ops/0/alpha (op \"y\"): expected a number, got string"},
      {R"({"name":"y","kind":"map","map":"elu","inputs":["x","x"]})",
       "m.json: /ops/0/inputs (op \"y\"): map takes 1 input, got 2"},
  };
  for (const auto& [op, message] : refusals) {
    SCOPED_TRACE(op);
    const FormatResult<Graph> read = parse_graph("m.json", head + op + R"(],"outputs":["y"]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
  }
}

// A binary is written as kind "binary" with its function's name and its two operands in
// order, and reads back to an equal graph whichever operand repeats; an unknown function,
// a wrong operand count and shapes that do not broadcast are refused at their place.
TEST(Writers, GraphFilesHoldBinaries) {
  // Pow and LessOrEqual depend on the order of their operands, so a swap on the way would change
  // what the graph means.
  for (const vok_compiler::BinaryFunction function :
       {vok_compiler::BinaryFunction::Pow, vok_compiler::BinaryFunction::LessOrEqual,
        vok_compiler::BinaryFunction::Xor}) {
    const std::string name(vok_compiler::binary_function_name(function));
    SCOPED_TRACE(name);
    Graph graph;
    const TensorId x = graph.input("x", {4, 1});
    const TensorId w = graph.weight("w", {3});
    // w is passed first although x was added to the graph first. The written list must follow the
    // call and not the order of creation. The shapes [3] and [4, 1] broadcast to [4, 3], so both
    // operands are stretched.
    const Result<TensorId> y = graph.binary("y", function, w, x);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    const std::string written = "\"kind\":\"binary\",\"binary\":\"" + name + "\",\"inputs\":[\"w\",\"x\"]}";
    EXPECT_NE(text->find(written), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("binary.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
  }

  const std::string head =
      R"({"format":"vokc-graph","version":1,"tensors":[{"name":"x","kind":"input","shape":[2]},)"
      R"({"name":"z","kind":"input","shape":[3]}],"ops":[)";
  // The place is as narrow as the fault allows: an unknown operand is reported at its position in
  // the inputs, while shapes that do not fit concern the whole op and are reported there.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"name":"y","kind":"binary","binary":"atan2","inputs":["x","x"]})",
       "b.json: /ops/0/binary (op \"y\"): unknown binary function \"atan2\""},
      {R"({"name":"y","kind":"binary","inputs":["x","x"]})", "b.json: /ops/0 (op \"y\"): missing field \"binary\""},
      {R"({"name":"y","kind":"binary","binary":"add","inputs":["x"]})",
       "b.json: /ops/0/inputs (op \"y\"): binary takes 2 inputs, got 1"},
      {R"({"name":"y","kind":"binary","binary":"add","inputs":["x","q"]})",
       "b.json: /ops/0/inputs/1 (op \"y\"): unknown tensor \"q\""},
      {R"({"name":"y","kind":"binary","binary":"add","inputs":["x","z"]})",
       "b.json: /ops/0 (op \"y\"): y: cannot broadcast [2] and [3]"},
      {R"({"name":"y","kind":"binary","binary":"add","inputs":["x","x"],"alpha":1})",
       "b.json: /ops/0 (op \"y\"): unexpected field \"alpha\" for kind binary"},
  };
  for (const auto& [op, message] : refusals) {
    SCOPED_TRACE(op);
    const FormatResult<Graph> read = parse_graph("b.json", head + op + R"(],"outputs":["y"]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
  }
}

// A reduce is written as kind "reduce" with its function's name, its axes and keep_dims,
// and reads back to an equal graph; a wrong function, axes or keep_dims are refused at
// their place.
TEST(Writers, GraphFilesHoldReductions) {
  // The axes use the Shape type, although they hold positions of dimensions and not sizes.
  struct Case {
    vok_compiler::ReduceFunction function;
    vok_compiler::Shape axes;
    bool keep_dims;
    std::string written;  // from the kind to the end of the op
  };
  // The second row has an empty list of axes, which must be written as [] and not left out.
  // keep_dims is written whether true or false.
  const std::vector<Case> cases = {
      {vok_compiler::ReduceFunction::LogSumExp, {1}, false,
       "\"kind\":\"reduce\",\"reduce\":\"log_sum_exp\",\"inputs\":[\"x\"],\"axes\":[1],\"keep_dims\":false}"},
      {vok_compiler::ReduceFunction::Mean, {}, true,
       "\"kind\":\"reduce\",\"reduce\":\"mean\",\"inputs\":[\"x\"],\"axes\":[],\"keep_dims\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Graph graph;
    const TensorId x = graph.input("x", {2, 3});
    const Result<TensorId> y = graph.reduce("y", c.function, x, c.axes, c.keep_dims);
    ASSERT_TRUE(y) << y.error();
    graph.mark_output(*y);
    const FormatResult<std::string> text = graph_file_text(graph);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_NE(text->find(c.written), std::string::npos) << *text;
    const FormatResult<Graph> read = parse_graph("reduce.json", *text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(*read == graph);
  }

  const std::string head =
      R"({"format":"vokc-graph","version":1,"tensors":[{"name":"x","kind":"input","shape":[2,3]}],"ops":[)";
  // Axes must rise strictly, so [1, 0] is refused even though both exist in a tensor of rank 2.
  // keep_dims must be a JSON boolean, and the number 1 does not pass for true.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"name":"y","kind":"reduce","reduce":"argmax","inputs":["x"],"axes":[0],"keep_dims":true})",
       "r.json: /ops/0/reduce (op \"y\"): unknown reduce function \"argmax\""},
      {R"({"name":"y","kind":"reduce","reduce":"sum","inputs":["x"],"axes":[1,0],"keep_dims":true})",
       "r.json: /ops/0 (op \"y\"): y: reduce axes [1, 0] are not sorted, distinct and below rank 2"},
      {R"({"name":"y","kind":"reduce","reduce":"sum","inputs":["x"],"axes":[0],"keep_dims":1})",
       "r.json: /ops/0/keep_dims (op \"y\"): expected true or false, got number"},
      {R"({"name":"y","kind":"reduce","reduce":"sum","inputs":["x"],"keep_dims":true})",
       "r.json: /ops/0 (op \"y\"): missing field \"axes\""},
  };
  for (const auto& [op, message] : refusals) {
    SCOPED_TRACE(op);
    const FormatResult<Graph> read = parse_graph("r.json", head + op + R"(],"outputs":["y"]})");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, message);
  }
}

// Every data-movement kind is written with its payload and reads back to an equal graph
// (a negative step, an infinite fill and a scale that is no short decimal included);
// unknown modes, a fractional step and a wrong operand count are refused at their place.
TEST(Writers, GraphFilesHoldDataMovement) {
  using namespace vok_compiler;
  // The ops form one chain, each reading the result of the one before, so the shapes below depend
  // on each other. Changing one payload usually means adjusting those after it.
  Graph graph;
  const TensorId x = graph.input("x", {2, 3, 4});
  const TensorId ids = graph.input("ids", {2}, DType::I64);
  // The pads list the amounts before each axis first and then those after. [2, 3, 4] with 0, 1, 2
  // before and 0, 2, 3 after becomes [2, 6, 9].
  const TensorId p = *graph.pad("p", x, Pad{PadMode::Reflect, {0, 1, 2, 0, 2, 3}, 0.0F});
  // One more element in front of axis 0 gives [3, 6, 9], which the next op expands to [2, 3, 6,
  // 9].
  const TensorId q = *graph.pad("q", p, Pad{PadMode::Constant, {1, 0, 0, 0, 0, 0}, -std::numeric_limits<float>::infinity()});
  const TensorId e = *graph.expand("e", q, {2, 3, 6, 9});
  // Each axis is given by a start, a step and a count. Axis 0 takes positions 1 and 0, axis 1
  // takes 2, axis 2 takes 5, 3 and 1, and axis 3 takes 0, 4 and 8, all inside [2, 3, 6, 9].
  const TensorId s = *graph.strided_slice("s", e, StridedSlice{{1, 2, 5, 0}, {-1, 1, -2, 4}, {2, 1, 3, 3}});
  // Two ids on axis 3 turn [2, 1, 3, 3] into [2, 1, 3, 2].
  const TensorId g = *graph.gather("g", s, ids, 3);
  // Axis 2 grows from 3 to 7 and axis 3 from 2 to 5, which matches the scales 7/3 and 2.5. As 7/3
  // has no finite decimal form, the writer must give enough digits to read back the same double.
  const TensorId r = *graph.resize(
      "r", g, Resize{ResizeMode::Linear, ResizeCoordinates::AlignCorners, ResizeRounding::RoundPreferCeil,
                     {2, 1, 7, 5}, {1.0, 1.0, 7.0 / 3.0, 2.5}});
  const TensorId h = *graph.gather_elements("h", r, r, 2);
  graph.mark_output(h);
  const FormatResult<std::string> text = graph_file_text(graph);
  ASSERT_TRUE(text) << text.error().message;
  // The resize entry is searched only up to its rounding, without its sizes and scales. Those are
  // covered by the comparison of the two graphs below.
  for (const char* written :
       {R"("kind":"pad","inputs":["x"],"mode":"reflect","pads":[0,1,2,0,2,3],"value":0.0})",
        R"("mode":"constant","pads":[1,0,0,0,0,0],"value":"-inf"})", R"("kind":"expand","inputs":["q"],"shape":[2,3,6,9]})",
        R"("kind":"strided_slice","inputs":["e"],"starts":[1,2,5,0],"steps":[-1,1,-2,4],"sizes":[2,1,3,3]})",
        R"("kind":"gather","inputs":["s","ids"],"axis":3})",
        R"("kind":"resize","inputs":["g"],"mode":"linear","coordinates":"align_corners","rounding":"round_prefer_ceil")",
        R"("kind":"gather_elements","inputs":["r","r"],"axis":2})"}) {
    EXPECT_NE(text->find(written), std::string::npos) << written << "\n" << *text;
  }
  const FormatResult<Graph> read = parse_graph("movement.json", *text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(*read == graph);

  const std::string head =
      R"({"format":"vokc-graph","version":1,"tensors":[{"name":"x","kind":"input","shape":[2,3]}],"ops":[)";
  // Reflecting does not repeat the edge element, so a dimension of 3 offers only 2 elements to
  // mirror and a pad of 3 is refused. The fractional step is reported at its own position in the
  // list, and unknown modes name the kind because pad and resize have different ones.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"name":"y","kind":"pad","inputs":["x"],"mode":"wrap","pads":[0,0,0,0],"value":0})",
       "r.json: /ops/0/mode (op \"y\"): unknown mode \"wrap\" for kind pad"},
      {R"({"name":"y","kind":"pad","inputs":["x"],"mode":"reflect","pads":[0,3,0,0],"value":0})",
       "r.json: /ops/0 (op \"y\"): y: reflect pad 3 is not below dimension 3"},
      {R"({"name":"y","kind":"strided_slice","inputs":["x"],"starts":[0,0],"steps":[1,0.5],"sizes":[1,1]})",
       "r.json: /ops/0/steps/1 (op \"y\"): expected an integer, got 0.5"},
      {R"({"name":"y","kind":"gather","inputs":["x"],"axis":0})",
       "r.json: /ops/0/inputs (op \"y\"): gather takes 2 inputs, got 1"},
      {R"({"name":"y","kind":"resize","inputs":["x"],"mode":"cubic","coordinates":"half_pixel",)"
       R"("rounding":"floor","sizes":[2,3],"scales":[1,1]})",
       "r.json: /ops/0/mode (op \"y\"): unknown mode \"cubic\" for kind resize"},
      {R"({"name":"y","kind":"expand","inputs":["x"],"shape":[2,3],"axis":0})",
       "r.json: /ops/0 (op \"y\"): unexpected field \"axis\" for kind expand"},
  };
  for (const auto& [op, message] : refusals) {
    SCOPED_TRACE(op);
    // The output y is named in the closing text, so each op in the table must be called y as well.
    const FormatResult<Graph> bad = parse_graph("r.json", head + op + R"(],"outputs":["y"]})");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, message);
  }
}

}  // namespace

}  // namespace vok_formats::tests
