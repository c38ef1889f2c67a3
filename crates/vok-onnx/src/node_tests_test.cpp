// ONNX's own backend node tests (Debian's libonnx-testdata): every one-operator case is
// imported, evaluated on its first data set and compared as ONNX's backend runner compares
// (same shape; |actual - expected| <= 1e-7 + 1e-3 |expected|; NaN matches NaN).
//
// The test fails on any wrong result, on a case of node_tests/passing.txt that no longer
// passes, and on a refusal whose message matches no rule of node_tests/refusals.tsv (the
// documented reasons a case is refused). It prints the tally by outcome and by rule, and
// names the cases that pass but are not listed yet, so that the list can grow with them.
#include <gtest/gtest.h>

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "vok_onnx/importer.hpp"

namespace vok_onnx::tests {
namespace {

namespace fs = std::filesystem;

// The pattern is searched for anywhere in a refusal's message, so it need not match the whole
// message. Rules keep the order of the table, and the first match takes the case in the tally, so
// a broad pattern belongs after the narrower ones it overlaps.
struct RefusalRule {
  std::string name;
  std::regex pattern;
  std::string text;
};

// Binary mode keeps the bytes of protobuf files unchanged. A file that cannot be opened gives an
// empty string and no error, so callers see a missing table as an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Lines of "rule<TAB>regular expression<TAB>reason"; '#' starts a comment line.
std::vector<RefusalRule> read_rules(const fs::path& path) {
  std::vector<RefusalRule> rules;
  std::istringstream lines(read_text(path));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first = line.find('\t');
    // Without a first tab, `first + 1` wraps from npos to 0 and this search finds nothing either,
    // so the check below can follow both searches.
    const std::size_t second = line.find('\t', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      // A non-fatal failure: the test fails, but the remaining rules are still read and used.
      ADD_FAILURE() << "malformed rule line: " << line;
      continue;
    }
    // For "a<TAB>b+<TAB>c" the tabs are at 1 and 4, so the pattern is the 2 characters from 2,
    // "b+". Further tabs stay in the last column. An invalid expression makes std::regex throw.
    rules.push_back({line.substr(0, first), std::regex(line.substr(first + 1, second - first - 1)),
                     line.substr(second + 1)});
  }
  return rules;
}

std::set<std::string> read_names(const fs::path& path) {
  std::set<std::string> names;
  std::istringstream lines(read_text(path));
  std::string line;
  while (std::getline(lines, line)) {
    // Names are later compared exactly with folder names, so a trailing space would make a line
    // match no case. Duplicate lines collapse in the set.
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

// A tensor of a data set: its shape and its values widened to double, or a reason it
// cannot be read as numbers (strings, sequences, complex numbers...).
struct DataTensor {
  std::string name;
  vok_compiler::Shape shape;
  std::vector<double> values;
  // Empty when the values can be used. run_case checks it before it reads `values`, because an
  // unreadable tensor has none and would otherwise look like an empty one.
  std::string unreadable;
};

// Appends the elements of a raw byte string, read as T in the host's byte order. Bytes left over
// after the last whole element are ignored: 10 bytes read as float give 2 values.
template <class T>
void append_raw(const std::string& raw, std::vector<double>& out) {
  const std::size_t count = raw.size() / sizeof(T);
  for (std::size_t i = 0; i < count; ++i) {
    T value;
    // The string's buffer need not be aligned for T, so the bytes are copied out instead of being
    // read through a cast pointer.
    std::memcpy(&value, raw.data() + i * sizeof(T), sizeof(T));
    // Exact for every type used here but the 64-bit integers, which may be rounded above 2^53.
    out.push_back(static_cast<double>(value));
  }
}

double half_to_double(std::uint16_t bits, bool bfloat) {
  if (bfloat) {
    // A bfloat16 is the upper half of a 32-bit float: 0x3F80 becomes 0x3F800000, which is 1.0.
    const std::uint32_t word = std::uint32_t{bits} << 16;
    float value;
    std::memcpy(&value, &word, sizeof value);
    return value;
  }
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  const double sign = (bits & 0x8000) != 0 ? -1.0 : 1.0;
  // Zero and subnormals have no implicit leading one: mantissa 1 is 2^-24. Multiplying by the sign
  // keeps negative zero.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa == 0 ? sign * INFINITY : NAN;
  // 1024 is the implicit leading one, and 25 is the exponent bias 15 plus the 10 mantissa bits.
  // For 0x3E00 the exponent is 15 and the mantissa 512, so the result is 1536 * 2^-10 = 1.5.
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// Never fails outright: a file that does not parse, or an element type not handled below, comes
// back with `unreadable` set, and run_case turns that into a refusal.
DataTensor read_tensor(const fs::path& path) {
  DataTensor tensor;
  onnx::TensorProto proto;
  const std::string bytes = read_text(path);
  if (!proto.ParseFromString(bytes)) {
    tensor.unreadable = "not a tensor";
    return tensor;
  }
  tensor.name = proto.name();
  for (const std::int64_t dim : proto.dims()) tensor.shape.push_back(static_cast<std::uint64_t>(dim));
  const std::string& raw = proto.raw_data();
  std::vector<double>& out = tensor.values;
  using P = onnx::TensorProto;
  switch (proto.data_type()) {
    case P::FLOAT:
      // ONNX stores a tensor's elements either in raw_data or in the field for its type. Both are
      // read here, and the one not in use adds nothing.
      if (!raw.empty()) append_raw<float>(raw, out);
      for (const float v : proto.float_data()) out.push_back(v);
      break;
    case P::DOUBLE:
      if (!raw.empty()) append_raw<double>(raw, out);
      for (const double v : proto.double_data()) out.push_back(v);
      break;
    case P::INT64:
      if (!raw.empty()) append_raw<std::int64_t>(raw, out);
      for (const std::int64_t v : proto.int64_data()) out.push_back(static_cast<double>(v));
      break;
    case P::UINT64:
      if (!raw.empty()) append_raw<std::uint64_t>(raw, out);
      for (const std::uint64_t v : proto.uint64_data()) out.push_back(static_cast<double>(v));
      break;
    case P::INT32:
      if (!raw.empty()) append_raw<std::int32_t>(raw, out);
      for (const std::int32_t v : proto.int32_data()) out.push_back(v);
      break;
    case P::UINT32:
      if (!raw.empty()) append_raw<std::uint32_t>(raw, out);
      // ONNX has no field of its own for uint32 values; they are stored in uint64_data.
      for (const std::uint64_t v : proto.uint64_data()) out.push_back(static_cast<double>(v));
      break;
    case P::INT16:
    case P::UINT16:
    case P::INT8:
    case P::UINT8:
    case P::BOOL: {
      const auto type = proto.data_type();
      if (!raw.empty()) {
        // Raw bytes have the element's own width, so each type needs its own T; a bool takes one
        // byte. Outside raw_data all of these types share int32_data, one entry per element, so
        // one loop below serves them all.
        if (type == P::INT16) append_raw<std::int16_t>(raw, out);
        if (type == P::UINT16) append_raw<std::uint16_t>(raw, out);
        if (type == P::INT8) append_raw<std::int8_t>(raw, out);
        if (type == P::UINT8 || type == P::BOOL) append_raw<std::uint8_t>(raw, out);
      }
      for (const std::int32_t v : proto.int32_data()) out.push_back(v);
      break;
    }
    case P::FLOAT16:
    case P::BFLOAT16: {
      const bool bfloat = proto.data_type() == P::BFLOAT16;
      // The bound `i + 1` stops before an odd last byte, so the two-byte copy stays inside the
      // string.
      for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
        std::uint16_t bits;
        std::memcpy(&bits, raw.data() + i, 2);
        out.push_back(half_to_double(bits, bfloat));
      }
      // Here int32_data holds bit patterns, not numbers: an entry of 15360 (0x3C00) means 1.0 as a
      // float16. The cast keeps the low 16 bits.
      for (const std::int32_t v : proto.int32_data()) out.push_back(half_to_double(static_cast<std::uint16_t>(v), bfloat));
      break;
    }
    default:
      tensor.unreadable = "element type " + std::to_string(proto.data_type());
  }
  return tensor;
}

// Tensors input_0.pb, input_1.pb, ... (or output_*) of a data set, in order.
std::vector<DataTensor> read_set(const fs::path& folder, const std::string& prefix) {
  std::vector<DataTensor> tensors;
  for (std::size_t i = 0;; ++i) {
    const fs::path path = folder / (prefix + "_" + std::to_string(i) + ".pb");
    // The first missing number ends the set. Counting up also puts input_10 after input_9, which
    // sorting by file name would not.
    if (!fs::exists(path)) break;
    tensors.push_back(read_tensor(path));
  }
  return tensors;
}

bool close(double actual, double expected) {
  // NaN compares unequal to everything, so it needs its own test. A NaN result for a finite
  // expected value fails the last comparison.
  if (std::isnan(expected)) return std::isnan(actual);
  // With an infinite expected value the tolerance below would be infinite too and would accept any
  // finite result, so infinities must be equal, sign included.
  if (std::isinf(expected)) return actual == expected;
  // For an expected 2.0 the tolerance is 0.0020001, so 2.002 passes and 2.003 does not. The
  // absolute part matters near zero, where the relative part vanishes.
  return std::fabs(actual - expected) <= 1e-7 + 1e-3 * std::fabs(expected);
}

// Wrong always fails a test. Refused is accepted only when a rule explains its message, and covers
// test data that cannot be read as well as models the importer or evaluator rejects.
enum class Outcome { Pass, Wrong, Refused };

struct CaseResult {
  Outcome outcome = Outcome::Refused;
  std::string message;  // the refusal, or what differs
};

// How a case's inputs reach the model: all as model inputs (as ONNX's runner gives them),
// or all but the first as initializers holding the data set's values (the scales, sizes,
// pads and shapes that an ahead-of-time graph takes as constants).
enum class Inputs { AsGiven, FirstOnly };

// Runs one case in order: read the data set, fix the input shapes, import, bind the values,
// evaluate, compare. The first step that fails decides the outcome, and its message is what the
// refusal rules are matched against.
CaseResult run_case(const fs::path& folder, Inputs given = Inputs::AsGiven) {
  const fs::path data = folder / "test_data_set_0";
  std::vector<DataTensor> inputs = read_set(data, "input");
  const std::vector<DataTensor> expected = read_set(data, "output");

  ImportOptions options;
  // The model's inputs take the shapes of the data set's tensors, as a user would give them.
  onnx::ModelProto proto;
  if (!proto.ParseFromString(read_text(folder / "model.onnx"))) return {Outcome::Refused, "model: unreadable"};
  std::set<std::string> initializers;
  for (const onnx::TensorProto& initializer : proto.graph().initializer()) initializers.insert(initializer.name());
  std::vector<std::string> input_names;
  for (const onnx::ValueInfoProto& input : proto.graph().input()) {
    // A graph may list its initializers among its inputs too. Leaving them out makes position i of
    // `input_names` correspond to input_i.pb.
    if (!initializers.contains(input.name())) input_names.push_back(input.name());
  }
  if (given == Inputs::FirstOnly) {
    for (std::size_t i = 1; i < inputs.size() && i < input_names.size(); ++i) {
      onnx::TensorProto* constant = proto.mutable_graph()->add_initializer();
      if (!constant->ParseFromString(read_text(data / ("input_" + std::to_string(i) + ".pb")))) {
        return {Outcome::Refused, "test input: not a tensor"};
      }
      // Must follow the parse, which replaces the whole message, name included. The graph's nodes
      // refer to the operand by its input name, whatever the data file calls it.
      constant->set_name(input_names[i]);
    }
    // The other operands are constants now, so both lists shrink together and the loops below bind
    // just the first input.
    if (input_names.size() > 1) input_names.resize(1);
    if (inputs.size() > 1) inputs.resize(1);
  }
  for (std::size_t i = 0; i < inputs.size() && i < input_names.size(); ++i) {
    options.input_shapes[input_names[i]] = inputs[i].shape;
  }

  std::string bytes;
  if (!proto.SerializeToString(&bytes)) return {Outcome::Refused, "model: unwritable"};
  // As given, the file itself is imported, which exercises the file path of the importer. With
  // constants added the model exists only in memory, so its serialized bytes are imported instead.
  vok_compiler::Result<ImportedModel> model =
      given == Inputs::AsGiven
          ? import_model_file((folder / "model.onnx").string(), options)
          : import_model(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), options);
  if (!model) return {Outcome::Refused, model.error().message};

  std::map<std::string, std::vector<float>> named;
  for (std::size_t i = 0; i < inputs.size() && i < input_names.size(); ++i) {
    // Checked only after the import, so a model that is refused for its own reasons reports those
    // and not the unreadable input.
    if (!inputs[i].unreadable.empty()) return {Outcome::Refused, "test input: " + inputs[i].unreadable};
    // Taking the reference creates the entry even when the tensor has no elements, so an empty
    // input is still passed and not missing.
    std::vector<float>& values = named[input_names[i]];
    for (const double v : inputs[i].values) values.push_back(static_cast<float>(v));
  }
  vok_compiler::Result<vok_compiler::TensorValues> values = model_values(*model, named);
  if (!values) return {Outcome::Refused, values.error().message};
  vok_compiler::Result<std::vector<std::vector<float>>> outputs = vok_compiler::evaluate(model->graph, *values);
  if (!outputs) return {Outcome::Refused, outputs.error().message};

  // Also guards the loop below, which indexes both output lists by the position in `expected`.
  if (outputs->size() != expected.size() || model->outputs.size() != expected.size()) {
    return {Outcome::Wrong, "gives " + std::to_string(outputs->size()) + " outputs, expected " +
                                std::to_string(expected.size())};
  }
  for (std::size_t o = 0; o < expected.size(); ++o) {
    if (!expected[o].unreadable.empty()) return {Outcome::Refused, "test output: " + expected[o].unreadable};
    std::ostringstream what;
    // Compared before the values because equal counts can hide a wrong shape: [2, 3] and [3, 2]
    // both have 6 elements.
    if (model->outputs[o].shape != expected[o].shape) {
      what << "output " << o << " has shape ";
      vok_compiler::write_shape(what, model->outputs[o].shape) << ", expected ";
      vok_compiler::write_shape(what, expected[o].shape);
      return {Outcome::Wrong, what.str()};
    }
    const std::vector<float>& actual = (*outputs)[o];
    if (actual.size() != expected[o].values.size()) {
      what << "output " << o << " has " << actual.size() << " values, expected " << expected[o].values.size();
      return {Outcome::Wrong, what.str()};
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (!close(actual[i], expected[o].values[i])) {
        what << "output " << o << " element " << i << " is " << actual[i] << ", expected " << expected[o].values[i];
        return {Outcome::Wrong, what.str()};
      }
    }
  }
  return {Outcome::Pass, ""};
}

TEST(NodeTests, EveryCasePassesOrIsRefusedByADocumentedRule) {
  const fs::path root(VOK_ONNX_NODE_TEST_DATA);
  ASSERT_TRUE(fs::is_directory(root)) << root << " is missing: install Debian's libonnx-testdata";
  const fs::path tables(VOK_ONNX_NODE_TEST_TABLES);
  const std::vector<RefusalRule> rules = read_rules(tables / "refusals.tsv");
  const std::set<std::string> passing = read_names(tables / "passing.txt");
  // A missing table reads as no rules. Stopping here gives one clear failure instead of one for
  // each refused case.
  ASSERT_FALSE(rules.empty());

  std::vector<fs::path> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    if (fs::exists(entry.path() / "model.onnx")) cases.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps the output the same from run to run.
  std::sort(cases.begin(), cases.end());
  // With no cases the loop would check nothing and the test could pass on an empty folder.
  ASSERT_GT(cases.size(), 0U);

  std::map<std::string, std::size_t> by_rule;
  std::size_t passed = 0;
  std::size_t refused = 0;
  std::vector<std::string> newly_passing;
  for (const fs::path& folder : cases) {
    const std::string name = folder.filename().string();
    SCOPED_TRACE(name);
    const CaseResult result = run_case(folder);
    if (result.outcome == Outcome::Pass) {
      ++passed;
      if (!passing.contains(name)) newly_passing.push_back(name);
      continue;
    }
    if (result.outcome == Outcome::Wrong) {
      ADD_FAILURE() << name << " is wrong: " << result.message;
      continue;
    }
    ++refused;
    // A listed case fails here even when a rule explains the refusal. The expectation is
    // non-fatal, so the refusal is still matched and counted below.
    EXPECT_FALSE(passing.contains(name)) << name << " passed before and is now refused: " << result.message;
    const auto rule = std::find_if(rules.begin(), rules.end(), [&](const RefusalRule& r) {
      return std::regex_search(result.message, r.pattern);
    });
    if (rule == rules.end()) {
      ADD_FAILURE() << name << " is refused by no documented rule: " << result.message;
      continue;
    }
    ++by_rule[rule->name];
  }
  // The loop above visits only folders that exist, so a listed case that was renamed or removed
  // would otherwise go unnoticed.
  for (const std::string& name : passing) {
    EXPECT_TRUE(fs::exists(root / name)) << name << " is listed as passing but is not in the test data";
  }

  std::cout << "onnx node tests: " << cases.size() << " cases, " << passed << " pass, " << refused
            << " are refused\n";
  for (const RefusalRule& rule : rules) {
    if (by_rule.contains(rule.name)) std::cout << "  refused, " << rule.name << ": " << by_rule[rule.name] << "\n";
  }
  for (const std::string& name : newly_passing) std::cout << "  passes, not yet listed: " << name << "\n";
}

// The cases whose operator takes a shape from an operand (Resize's and Upsample's scales
// and sizes, Pad's pads and value, Expand's shape, Slice's bounds), with those operands
// given as constants from the data set: each must pass or be refused by a documented
// rule, none may be wrong, and every case of node_tests/passing_with_constants.txt must
// pass. This holds the data-movement arithmetic to ONNX's own expected outputs.
TEST(NodeTests, ShapeOperandsGivenAsConstants) {
  const fs::path root(VOK_ONNX_NODE_TEST_DATA);
  ASSERT_TRUE(fs::is_directory(root)) << root << " is missing: install Debian's libonnx-testdata";
  const fs::path tables(VOK_ONNX_NODE_TEST_TABLES);
  const std::vector<RefusalRule> rules = read_rules(tables / "refusals.tsv");
  const std::set<std::string> passing = read_names(tables / "passing_with_constants.txt");
  // Anchored at the start but open at the end, so variants of an operator such as test_slice_neg
  // are taken, while a name with the operator further in is not.
  const std::regex operators("^test_(resize|upsample|constant_pad|edge_pad|reflect_pad|pad|expand|slice)");
  std::vector<fs::path> cases;
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_search(name, operators) && fs::exists(entry.path() / "model.onnx")) cases.push_back(entry.path());
  }
  std::sort(cases.begin(), cases.end());
  std::size_t passed = 0;
  std::set<std::string> seen;
  for (const fs::path& folder : cases) {
    const std::string name = folder.filename().string();
    SCOPED_TRACE(name);
    // Recorded before the run, so a case that turns out wrong or refused is not also reported
    // below as absent.
    seen.insert(name);
    const CaseResult result = run_case(folder, Inputs::FirstOnly);
    if (result.outcome == Outcome::Pass) {
      ++passed;
      if (!passing.contains(name)) std::cout << "  passes with constants, not yet listed: " << name << "\n";
      continue;
    }
    if (result.outcome == Outcome::Wrong) {
      ADD_FAILURE() << name << " is wrong: " << result.message;
      continue;
    }
    EXPECT_FALSE(passing.contains(name)) << name << " passed before and is now refused: " << result.message;
    // Only whether some rule matches counts here; there is no tally by rule, and each refusal is
    // printed with its message instead.
    const bool documented = std::any_of(rules.begin(), rules.end(), [&](const RefusalRule& r) {
      return std::regex_search(result.message, r.pattern);
    });
    EXPECT_TRUE(documented) << name << " is refused by no documented rule: " << result.message;
    std::cout << "  refused with constants: " << name << ": " << result.message << "\n";
  }
  // Stricter than looking for the folder: a listed name must also match the operator pattern and
  // have a model, or it was never run.
  for (const std::string& name : passing) EXPECT_TRUE(seen.contains(name)) << name << " is not among the cases";
  std::cout << "onnx node tests with constant shape operands: " << cases.size() << " cases, " << passed
            << " pass\n";
}

}  // namespace
}  // namespace vok_onnx::tests
