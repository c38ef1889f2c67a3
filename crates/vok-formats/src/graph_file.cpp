/*
 * Turns JSON text into graphs and float arrays, and writes both back as text. For a graph,
 * parse_json gives a document that GraphReader walks in the order tensors, ops, outputs, making
 * one builder call per entry and recording each new tensor's name so that later entries can refer
 * to it. A Where travels with the walk, so that an error can say where in the file it belongs. The
 * first error ends the read. graph_file_text is the reverse and has to use the field names and
 * defaults that the reader expects. The array readers share float_items for their values.
 */
#include "vok_formats/graph_file.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <unordered_map>

#include "vok_formats/formats.hpp"
#include "vok_formats/numbers.hpp"
#include "vok_formats/files.hpp"
#include "json_reader.hpp"

namespace vok_formats {

namespace {

using nlohmann::json;
using vok_compiler::Graph;
using vok_compiler::Result;
using vok_compiler::TensorId;

// A builder message begins with the op's name; a long one is cut as in quotes.
std::string with_short_name(const std::string& message, const std::string& name) {
  // The code relies on quoted_excerpt putting its "..." after the closing quote. For an excerpt
  // "abc"... of 8 characters, substr(1, 8 - 5) takes abc, and the message goes on with the dots
  // and whatever followed the full name. A name that was not cut, or a message that does not begin
  // with the name, passes unchanged.
  const std::string quoted = quoted_excerpt(name);
  if (!quoted.ends_with("...") || !message.starts_with(name + ": ")) return message;
  // The excerpt without its quotes, then the rest of the message.
  return quoted.substr(1, quoted.size() - 5) + "..." + message.substr(name.size());
}

// A place in the file: a JSON pointer and, once known, the graph element it belongs to.
struct Where {
  std::string pointer;  // "" for the top level
  std::string element;  // e.g. op "q"

  // Gives a new place one level deeper and leaves this one as it is, so a caller can go on using
  // its own Where for the next field. The key is joined as given: a key that comes from the file
  // has to go through pointer_component first, as number_array does.
  [[nodiscard]] Where at(std::string_view key) const {
    return {pointer + "/" + std::string(key), element};
  }
  [[nodiscard]] Where at(std::size_t index) const {
    return {pointer + "/" + std::to_string(index), element};
  }
};

// The message is put together as path, place, element and reason, for example m.json: top level:
// missing field "version". The bracket with the element is left out for as long as the element's
// name has not been read.
std::unexpected<FormatError> located_error(const std::string& path, const Where& where,
                                        const std::string& message) {
  std::string text = path + ": " + (where.pointer.empty() ? "top level" : where.pointer);
  if (!where.element.empty()) text += " (" + where.element + ")";
  return failure(text + ": " + message);
}

// A number that a 32-bit float can hold, rounded to the nearest one (parse_json keeps
// every number close enough for that single rounding to be right). Numbers beyond the
// largest float by half a unit in the last place or more are refused.
FormatResult<float> float_value(const std::string& path, const json& value, const Where& where) {
  if (!value.is_number()) {
    return located_error(path, where, std::string("expected a number, got ") + value.type_name());
  }
  float number = 0;
  // The unsigned test comes first because is_number_integer is true for unsigned numbers too. Both
  // integer branches cast straight from 64 bits to float; a stop at double in between could round
  // twice and end on a neighbouring float.
  if (value.is_number_unsigned()) {
    number = static_cast<float>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    number = static_cast<float>(value.get<std::int64_t>());
  } else {
    number = static_cast<float>(value.get<double>());
  }
  // The range check sits after the cast because the limit is the float's: 1e39 is an ordinary
  // double but turns into an infinity here. A tiny number that rounds to 0 is still finite and is
  // accepted.
  if (!std::isfinite(number)) {
    return located_error(path, where, "number " + value.dump() + " out of range for a 32-bit float");
  }
  return number;
}

// Reads one parsed graph document into the builder.
class GraphReader {
 public:
  explicit GraphReader(const std::string& path) : path_(path) {}

  // Checks the top level first, then builds. It works on the graph_ and by_name_ of this object
  // and moves graph_ out at the end, so a GraphReader serves for one document.
  FormatResult<Graph> read(const json& root) {
    const Where top{"", ""};
    if (!root.is_object()) return error(top, "expected an object, got " + type_of(root));
    if (auto fields = only_fields(root, top, {"format", "version", "tensors", "ops", "outputs"},
                                  "");
        !fields) {
      return std::unexpected(fields.error());
    }
    // "format" may be absent but has to be right when present, whereas "version" is required. The
    // contains test has to come first: root is const, and operator[] on a const object requires
    // the key to exist.
    if (root.contains("format") &&
        (!root["format"].is_string() || root["format"].get<std::string>() != "vokc-graph")) {
      return error(top.at("format"), "expected \"vokc-graph\", got " + excerpt(root["format"]));
    }
    const FormatResult<const json*> version = field(root, top, "version");
    if (!version) return std::unexpected(version.error());
    const FormatResult<std::uint64_t> number = unsigned_value(**version, top.at("version"));
    if (!number) return std::unexpected(number.error());
    if (*number != 1) {
      return error(top.at("version"),
                   "unsupported version " + std::to_string(*number) + " (vokc reads version 1)");
    }

    // All three lists are checked before the first entry is read. A missing "outputs" is thus
    // reported ahead of an error inside a tensor, and the root[...] lookups below are known to
    // find an array.
    for (const char* list : {"tensors", "ops", "outputs"}) {
      const FormatResult<const json*> items = typed_field(root, top, list, &json::is_array, "an array");
      if (!items) return std::unexpected(items.error());
    }
    const json& tensors = root["tensors"];
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      if (auto read = read_tensor(tensors[i], top.at("tensors").at(i)); !read) {
        return std::unexpected(read.error());
      }
    }
    const json& ops = root["ops"];
    // Ops are read in file order, and each one adds its result to by_name_ when it is done. An
    // input given by name can therefore refer to declared tensors and to ops further up in the
    // file, but not to the op itself or to a later one.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (auto read = read_op(ops[i], top.at("ops").at(i)); !read) return std::unexpected(read.error());
    }
    const json& outputs = root["outputs"];
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const FormatResult<TensorId> output = reference(outputs[i], top.at("outputs").at(i));
      if (!output) return std::unexpected(output.error());
      graph_.mark_output(*output);
    }
    // Runs after the outputs are marked, so validate sees the graph in its final state. Its error
    // concerns the graph as a whole, which is why the message gets the path alone and no JSON
    // pointer.
    if (const Result<void> valid = graph_.validate(); !valid) {
      return failure(path_ + ": " + valid.error().message);
    }
    // graph_ is a member, so a plain return would copy it; the move is needed to hand the graph
    // over.
    return std::move(graph_);
  }

 private:
  [[nodiscard]] std::unexpected<FormatError> error(const Where& where,
                                                 const std::string& message) const {
    return located_error(path_, where, message);
  }

  static std::string type_of(const json& value) { return value.type_name(); }

  // Rejects any field of `object` that is not in `allowed`; `context` ends the message.
  FormatResult<void> only_fields(const json& object, const Where& where,
                               std::initializer_list<std::string_view> allowed,
                               const std::string& context) const {
    // The span borrows the braced list, which lives until the call is over. The overload below
    // serves read_op, whose list of names is put together at run time.
    return only_fields(object, where, std::span<const std::string_view>(allowed.begin(), allowed.size()), context);
  }
  FormatResult<void> only_fields(const json& object, const Where& where, std::span<const std::string_view> allowed,
                               const std::string& context) const {
    for (const auto& [key, value] : object.items()) {
      // The first field that is not allowed ends the check, so one message names one field. For an
      // op, context adds the kind, since a field such as "axis" is right for softmax and wrong for
      // relu.
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return error(where, "unexpected field " + quoted_excerpt(key) + context);
      }
    }
    return {};
  }

  // The result points into object and is valid for as long as the parsed document is. A missing
  // field is reported at the object that lacks it, because the field has no place of its own in
  // the file.
  FormatResult<const json*> field(const json& object, const Where& where,
                                const std::string& key) const {
    const auto found = object.find(key);
    if (found == object.end()) return error(where, "missing field " + quoted_excerpt(key));
    return &*found;
  }

  // The field `key` of `object`, which must be present and of the JSON type that `is`
  // tests for; `expected` names that type in the message.
  FormatResult<const json*> typed_field(const json& object, const Where& where, const std::string& key,
                                      bool (json::*is)() const noexcept,
                                      const std::string& expected) const {
    const FormatResult<const json*> value = field(object, where, key);
    if (!value) return value;
    // By now the field exists, so a wrong type is reported at the field itself and not at the
    // object around it: a string for "inputs" in the third op is placed at /ops/2/inputs.
    if (!((**value).*is)()) return error(where.at(key), "expected " + expected + ", got " + type_of(**value));
    return value;
  }

  FormatResult<std::string> string_field(const json& object, const Where& where,
                                       const std::string& key) const {
    const FormatResult<const json*> value = typed_field(object, where, key, &json::is_string, "a string");
    if (!value) return std::unexpected(value.error());
    return (*value)->get<std::string>();
  }

  // A non-negative integer up to 2^64 - 1; a float is taken when it is a whole number.
  FormatResult<std::uint64_t> unsigned_value(const json& value, const Where& where) const {
    // The order of the tests matters. parse_json's non-negative integers are unsigned and leave
    // here, so what is_number_integer still matches below is a negative one. A float passes when
    // it is whole: 3.0 gives 3, while 2.5 is called fractional and -1.5 negative.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() || (value.is_number_float() && value.get<double>() < 0)) {
      return error(where, "negative number " + value.dump() + " where a non-negative integer is expected");
    }
    if (value.is_number_float()) {
      const double number = value.get<double>();
      if (number != std::floor(number)) {
        return error(where, "fractional number " + value.dump() + " where an integer is expected");
      }
      // The limit is 2^64 itself, as the largest allowed integer, 2^64 - 1, has no exact double.
      // The test has to come before the cast, because converting a double beyond the range of the
      // integer type is undefined.
      if (number >= 18446744073709551616.0) {
        return error(where, "number " + value.dump() + " out of range (largest 18446744073709551615)");
      }
      return static_cast<std::uint64_t>(number);
    }
    return error(where, "expected a non-negative integer, got " + type_of(value));
  }

  FormatResult<vok_compiler::Shape> unsigned_list(const json& object, const Where& where,
                                                const std::string& key) const {
    const FormatResult<const json*> list =
        typed_field(object, where, key, &json::is_array, "an array of integers");
    if (!list) return std::unexpected(list.error());
    vok_compiler::Shape values;
    // Each item is checked at its own index, so a bad second size of the first tensor is reported
    // at /tensors/0/shape/1. An empty array gives an empty list, which is left to the builder to
    // judge.
    for (std::size_t i = 0; i < (*list)->size(); ++i) {
      const FormatResult<std::uint64_t> value = unsigned_value((**list)[i], where.at(key).at(i));
      if (!value) return std::unexpected(value.error());
      values.push_back(*value);
    }
    return values;
  }

  // A tensor named by its name or its id.
  FormatResult<TensorId> reference(const json& value, const Where& where) const {
    if (value.is_string()) {
      const std::string name = value.get<std::string>();
      const auto found = by_name_.find(name);
      if (found == by_name_.end()) return error(where, "unknown tensor " + quoted_excerpt(name));
      // A name held by several tensors is refused instead of settled by order. The message lists
      // the ids, as in "tensors 1, 4", and those can be written in place of the name.
      if (found->second.size() > 1) {
        std::string ids;
        for (const TensorId id : found->second) ids += (ids.empty() ? "" : ", ") + std::to_string(id.value);
        return error(where, "ambiguous tensor name " + quoted_excerpt(name) + " (tensors " + ids +
                                "); refer to it by id");
      }
      return found->second.front();
    }
    if (!value.is_number()) {
      return error(where, "expected a tensor name or id, got " + type_of(value));
    }
    const FormatResult<std::uint64_t> id = unsigned_value(value, where);
    if (!id) return std::unexpected(id.error());
    // The id goes on as read, without being compared with the number of tensors made so far. A
    // name, by contrast, has been looked up in by_name_ and stands for a tensor that exists.
    return TensorId{*id};
  }

  // Reads the name back from graph_, so it has to be called after the builder has added the
  // tensor. The id is appended to the list for that name and does not replace an earlier one; this
  // is how reference can tell that a name is used twice.
  void remember(TensorId id) { by_name_[graph_.tensors[id.value].name].push_back(id); }

  // where is taken by value so that the element can be added to this copy. The name is read before
  // the other fields for the same reason: an error before it shows just the pointer, and one after
  // it also shows which tensor is meant.
  FormatResult<void> read_tensor(const json& entry, Where where) {
    if (!entry.is_object()) return error(where, "expected an object, got " + type_of(entry));
    const FormatResult<std::string> name = string_field(entry, where, "name");
    if (!name) return std::unexpected(name.error());
    where.element = "tensor " + quoted_excerpt(*name);
    if (auto fields = only_fields(entry, where, {"name", "kind", "shape", "dtype"}, ""); !fields) {
      return std::unexpected(fields.error());
    }
    const FormatResult<std::string> kind = string_field(entry, where, "kind");
    if (!kind) return std::unexpected(kind.error());
    // Just these two kinds can be declared. Results come from "ops", and a tensor becomes an
    // output by being listed in "outputs".
    if (*kind != "input" && *kind != "weight") {
      return error(where.at("kind"), "unknown tensor kind " + quoted_excerpt(*kind) + " (expected input or weight)");
    }
    const FormatResult<vok_compiler::Shape> shape = unsigned_list(entry, where, "shape");
    if (!shape) return std::unexpected(shape.error());
    // The element type: "f32" when absent (files before other types); an input may be of
    // any type, a weight of a float type.
    vok_compiler::DType dtype = vok_compiler::DType::F32;
    if (entry.contains("dtype")) {
      const FormatResult<std::string> type = string_field(entry, where, "dtype");
      if (!type) return std::unexpected(type.error());
      const std::optional<vok_compiler::DType> named = vok_compiler::dtype_from_name(*type);
      // One message serves two cases: a type name that is not known at all, and a known one that a
      // weight cannot have, such as i32. The list of expected types in the message depends on the
      // kind, so it has to be kept in step with this test.
      if (!named || (*kind == "weight" && !vok_compiler::is_float(*named))) {
        return error(where.at("dtype"), "unknown " + *kind + " dtype " + quoted_excerpt(*type) +
                                            (*kind == "input" ? " (expected f32, f16, bf16, i8, u8, i32, i64 or bool)"
                                                              : " (expected f32, f16 or bf16)"));
      }
      dtype = *named;
    }
    // For a declared tensor the builder hands back the id directly, with no error to look at, so
    // it can be remembered at once.
    remember(*kind == "input" ? graph_.input(*name, *shape, dtype) : graph_.weight(*name, *shape, dtype));
    return {};
  }

  // Reads name and kind, then either passes the entry to the reader for its family or handles it
  // here by the table of rules. The family readers check fields and inputs and remember the result
  // themselves, which is why their return values are passed straight on.
  FormatResult<void> read_op(const json& entry, Where where) {
    if (!entry.is_object()) return error(where, "expected an object, got " + type_of(entry));
    const FormatResult<std::string> name = string_field(entry, where, "name");
    if (!name) return std::unexpected(name.error());
    where.element = "op " + quoted_excerpt(*name);
    const FormatResult<std::string> kind = string_field(entry, where, "kind");
    if (!kind) return std::unexpected(kind.error());
    if (is_tensor_operation(*kind)) return read_tensor_operation(entry, where, *kind, *name);
    if (*kind == "map") return read_map(entry, where, *name);
    if (*kind == "binary") return read_binary(entry, where, *name);
    if (*kind == "reduce") return read_reduce(entry, where, *name);
    if (is_movement(*kind)) return read_movement(entry, where, *kind, *name);

    // The kinds a graph file can hold: operand count and payload fields of each (names
    // separated by spaces).
    struct KindRule {
      std::string_view kind;
      std::size_t inputs;
      // The fields that the kind has besides name, kind and inputs. They are separated by exactly
      // one space, with none at either end, since the loop below splits at each space it finds.
      std::string_view payload;
    };
    // A kind added here also needs a branch in build, or it would fall through to the epsilon code
    // at its end, and a place in the list of the error message below. The array size has to match
    // the number of rows: a size too large leaves empty rules, and the first of them would match a
    // kind of "".
    static constexpr std::array<KindRule, 23> kRules = {{{"matmul", 2, ""},
                                                        {"add", 2, ""},
                                                        {"mul", 2, ""},
                                                        {"reshape", 1, "shape"},
                                                        {"transpose", 1, "permutation"},
                                                        {"layer_norm", 1, "epsilon"},
                                                        {"softmax", 1, "axis"},
                                                        {"gelu", 1, ""},
                                                        {"relu", 1, ""},
                                                        {"sigmoid", 1, ""},
                                                        {"silu", 1, ""},
                                                        {"tanh", 1, ""},
                                                        {"leaky_relu", 1, "alpha"},
                                                        {"gelu_erf", 1, ""},
                                                        // Broadcasting binary operations and rms_norm.
                                                        {"sub", 2, ""},
                                                        {"div", 2, ""},
                                                        {"add_broadcast", 2, ""},
                                                        {"mul_broadcast", 2, ""},
                                                        {"rms_norm", 1, "epsilon"},
                                                        // The vision operations.
                                                        {"conv2d", 2, "stride padding dilation groups"},
                                                        {"max_pool2d", 1, "kernel stride padding dilation"},
                                                        {"global_avg_pool", 1, ""},
                                                        // Selection.
                                                        {"where", 3, ""}}};
    const auto rule = std::find_if(kRules.begin(), kRules.end(),
                                   [&](const KindRule& r) { return r.kind == *kind; });
    if (rule == kRules.end()) {
      return error(where.at("kind"), "unknown op kind " + quoted_excerpt(*kind) +
                                         " (expected matmul, add, mul, reshape, transpose, layer_norm, softmax, gelu, "
                                         "relu, sigmoid, silu, tanh, leaky_relu, gelu_erf, sub, div, add_broadcast, "
                                         "mul_broadcast, rms_norm, batch_matmul, slice, concat, gather_rows, conv2d, "
                                         "max_pool2d, global_avg_pool, where, map, binary, reduce, pad, expand, "
                                         "strided_slice, gather, gather_elements or resize)");
    }
    std::vector<std::string_view> allowed{"name", "kind", "inputs"};
    // Splits the payload at its spaces. For "kernel stride padding dilation" the first space is at
    // 6, so "kernel" is taken and 7 characters are dropped. At the last word find gives npos; the
    // two min calls turn that into the end of the text, so the view becomes empty and the loop
    // stops.
    for (std::string_view rest = rule->payload; !rest.empty();) {
      const std::size_t space = std::min(rest.find(' '), rest.size());
      allowed.push_back(rest.substr(0, space));
      rest.remove_prefix(std::min(space + 1, rest.size()));
    }
    const auto fields = only_fields(entry, where, allowed, " for kind " + *kind);
    if (!fields) return std::unexpected(fields.error());

    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    // The count has to be right before build is called, because build takes in[0], in[1] and in[2]
    // without looking at the size.
    if ((*inputs)->size() != rule->inputs) {
      return error(where.at("inputs"), *kind + " takes " + std::to_string(rule->inputs) +
                                           (rule->inputs == 1 ? " input, got " : " inputs, got ") +
                                           std::to_string((*inputs)->size()));
    }
    std::vector<TensorId> operands;
    for (std::size_t i = 0; i < (*inputs)->size(); ++i) {
      const FormatResult<TensorId> operand = reference((**inputs)[i], where.at("inputs").at(i));
      if (!operand) return std::unexpected(operand.error());
      operands.push_back(*operand);
    }

    // Two layers of result come back. The outer error already carries the place of the bad payload
    // field and is passed on as it is; the inner one is the builder's plain message, which still
    // needs the path, the op's place and a shortened name.
    const FormatResult<Result<TensorId>> built = build(entry, where, *kind, *name, operands);
    if (!built) return std::unexpected(built.error());
    if (!*built) return error(where, with_short_name(built->error().message, *name));
    remember(**built);
    return {};
  }

  // Makes the builder call of one op; the outer result holds a payload error, the inner
  // one the builder's own.
  FormatResult<Result<TensorId>> build(const json& entry, const Where& where, const std::string& kind,
                                     const std::string& name, const std::vector<TensorId>& in) {
    // The operand counts of kRules make these indices valid: two for matmul, one for relu, three
    // for where. Changing a count in the table means changing the call here.
    if (kind == "matmul") return graph_.matmul(name, in[0], in[1]);
    if (kind == "add") return graph_.add(name, in[0], in[1]);
    if (kind == "mul") return graph_.mul(name, in[0], in[1]);
    if (kind == "reshape") {
      // unsigned_list checks that the sizes are integers and no more; whether they suit the
      // operand is for the builder to decide.
      const FormatResult<vok_compiler::Shape> shape = unsigned_list(entry, where, "shape");
      if (!shape) return std::unexpected(shape.error());
      return graph_.reshape(name, in[0], *shape);
    }
    if (kind == "gelu") return graph_.gelu(name, in[0]);
    if (kind == "relu") return graph_.relu(name, in[0]);
    if (kind == "sigmoid") return graph_.sigmoid(name, in[0]);
    if (kind == "silu") return graph_.silu(name, in[0]);
    if (kind == "tanh") return graph_.tanh(name, in[0]);
    if (kind == "gelu_erf") return graph_.gelu_erf(name, in[0]);
    if (kind == "leaky_relu") {
      const FormatResult<const json*> alpha = field(entry, where, "alpha");
      if (!alpha) return std::unexpected(alpha.error());
      const FormatResult<float> value = float_value(path_, **alpha, where.at("alpha"));
      if (!value) return std::unexpected(value.error());
      return graph_.leaky_relu(name, in[0], *value);
    }
    // Broadcasting binary operations and rms_norm (whose epsilon is read as layer_norm's).
    if (kind == "sub") return graph_.sub(name, in[0], in[1]);
    if (kind == "div") return graph_.div(name, in[0], in[1]);
    if (kind == "add_broadcast") return graph_.add_broadcast(name, in[0], in[1]);
    if (kind == "mul_broadcast") return graph_.mul_broadcast(name, in[0], in[1]);
    // The vision operations.
    if (kind == "conv2d" || kind == "max_pool2d") {
      // Both vision kinds go through one loop, with spans that let it fill the arrays above in
      // place. The size of a span is also the number of integers its field must have: four for
      // padding, two for the others. conv2d has no "kernel" field, so that entry is skipped and
      // the array stays unused.
      const bool conv = kind == "conv2d";
      std::array<std::uint64_t, 2> kernel{}, stride{}, dilation{};
      std::array<std::uint64_t, 4> padding{};
      const std::array<std::pair<std::string, std::span<std::uint64_t>>, 4> lists{{
          {"kernel", kernel}, {"stride", stride}, {"padding", padding}, {"dilation", dilation}}};
      for (const auto& [key, target] : lists) {
        if (conv && key == "kernel") continue;
        const FormatResult<vok_compiler::Shape> numbers = unsigned_list(entry, where, key);
        if (!numbers) return std::unexpected(numbers.error());
        if (numbers->size() != target.size()) {
          return error(where.at(key), "expected " + std::to_string(target.size()) + " integers, got " +
                                          std::to_string(numbers->size()));
        }
        std::copy(numbers->begin(), numbers->end(), target.begin());
      }
      // The values are placed by position, so their order has to follow the members of MaxPool2d,
      // and for conv2d those of Conv2d.
      if (!conv) return graph_.max_pool2d(name, in[0], vok_compiler::MaxPool2d{kernel, stride, padding, dilation});
      const FormatResult<const json*> groups = field(entry, where, "groups");
      if (!groups) return std::unexpected(groups.error());
      const FormatResult<std::uint64_t> count = unsigned_value(**groups, where.at("groups"));
      if (!count) return std::unexpected(count.error());
      return graph_.conv2d(name, in[0], in[1], vok_compiler::Conv2d{stride, padding, dilation, *count});
    }
    if (kind == "global_avg_pool") return graph_.global_avg_pool(name, in[0]);
    if (kind == "where") return graph_.where(name, in[0], in[1], in[2]);
    if (kind == "transpose") {
      const FormatResult<vok_compiler::Shape> permutation = unsigned_list(entry, where, "permutation");
      if (!permutation) return std::unexpected(permutation.error());
      return graph_.transpose(name, in[0], *permutation);
    }
    if (kind == "softmax") {
      const FormatResult<const json*> axis = field(entry, where, "axis");
      if (!axis) return std::unexpected(axis.error());
      // The axis is read as an unsigned integer, so -1 for the last axis is an error here and has
      // to be written as a plain index.
      const FormatResult<std::uint64_t> value = unsigned_value(**axis, where.at("axis"));
      if (!value) return std::unexpected(value.error());
      return graph_.softmax(name, in[0], *value);
    }
    // What is left at this point is layer_norm and rms_norm: each other kind in kRules has
    // returned above, and both of these carry an epsilon.
    const FormatResult<const json*> epsilon = field(entry, where, "epsilon");
    if (!epsilon) return std::unexpected(epsilon.error());
    const FormatResult<float> value = float_value(path_, **epsilon, where.at("epsilon"));
    if (!value) return std::unexpected(value.error());
    if (kind == "rms_norm") return graph_.rms_norm(name, in[0], *value);
    return graph_.layer_norm(name, in[0], *value);
  }

  // A map: one operand, its function by name ("map": "exp") and the function's parameters
  // "alpha" and "beta" when not 0, each a number or "inf" or "-inf" (clip's open bounds).
  FormatResult<void> read_map(const json& entry, const Where& where, const std::string& name) {
    const auto fields = only_fields(entry, where, {"name", "kind", "inputs", "map", "alpha", "beta"}, " for kind map");
    if (!fields) return std::unexpected(fields.error());
    const FormatResult<std::string> function_name = string_field(entry, where, "map");
    if (!function_name) return std::unexpected(function_name.error());
    const std::optional<vok_compiler::MapFunction> function = vok_compiler::map_function_named(*function_name);
    if (!function) return error(where.at("map"), "unknown map function " + quoted_excerpt(*function_name));
    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    // The count is checked here because map is not in kRules. It also has to come before the
    // lookup of item 0, which an empty array does not have.
    if ((*inputs)->size() != 1) {
      return error(where.at("inputs"), "map takes 1 input, got " + std::to_string((*inputs)->size()));
    }
    const FormatResult<TensorId> operand = reference((**inputs)[0], where.at("inputs").at(0));
    if (!operand) return std::unexpected(operand.error());
    // Parameters start at 0, and an absent field leaves them there. graph_file_text relies on this
    // when it omits a parameter that equals 0, so the default cannot change on one side alone.
    std::array<float, 2> parameters{0.0F, 0.0F};
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      const char* key = i == 0 ? "alpha" : "beta";
      if (!entry.contains(key)) continue;
      const json& value = entry[key];
      // JSON has no number for an infinity, so these two strings stand for one. Any other string
      // goes on to float_value, which answers that it expected a number.
      if (value.is_string() && (value.get<std::string>() == "inf" || value.get<std::string>() == "-inf")) {
        parameters[i] = value.get<std::string>() == "inf" ? std::numeric_limits<float>::infinity()
                                                         : -std::numeric_limits<float>::infinity();
        continue;
      }
      const FormatResult<float> number = float_value(path_, value, where.at(key));
      if (!number) return std::unexpected(number.error());
      parameters[i] = *number;
    }
    const Result<TensorId> built = graph_.map(name, *operand, *function, parameters[0], parameters[1]);
    if (!built) return error(where, with_short_name(built.error().message, name));
    remember(*built);
    return {};
  }

  // A binary: two operands, left first, and its function by name ("binary": "pow").
  FormatResult<void> read_binary(const json& entry, const Where& where, const std::string& name) {
    const auto fields = only_fields(entry, where, {"name", "kind", "inputs", "binary"}, " for kind binary");
    if (!fields) return std::unexpected(fields.error());
    const FormatResult<std::string> function_name = string_field(entry, where, "binary");
    if (!function_name) return std::unexpected(function_name.error());
    const std::optional<vok_compiler::BinaryFunction> function =
        vok_compiler::binary_function_named(*function_name);
    if (!function) return error(where.at("binary"), "unknown binary function " + quoted_excerpt(*function_name));
    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    if ((*inputs)->size() != 2) {
      return error(where.at("inputs"), "binary takes 2 inputs, got " + std::to_string((*inputs)->size()));
    }
    std::array<TensorId, 2> operands{};
    // The order of "inputs" is kept, since functions such as pow give something else when their
    // operands change places.
    for (std::size_t i = 0; i < operands.size(); ++i) {
      const FormatResult<TensorId> operand = reference((**inputs)[i], where.at("inputs").at(i));
      if (!operand) return std::unexpected(operand.error());
      operands[i] = *operand;
    }
    const Result<TensorId> built = graph_.binary(name, *function, operands[0], operands[1]);
    if (!built) return error(where, with_short_name(built.error().message, name));
    remember(*built);
    return {};
  }

  // A reduce: one operand, its function by name ("reduce": "mean"), the reduced "axes"
  // (empty for every axis) and "keep_dims" (true or false).
  FormatResult<void> read_reduce(const json& entry, const Where& where, const std::string& name) {
    const auto fields =
        only_fields(entry, where, {"name", "kind", "inputs", "reduce", "axes", "keep_dims"}, " for kind reduce");
    if (!fields) return std::unexpected(fields.error());
    const FormatResult<std::string> function_name = string_field(entry, where, "reduce");
    if (!function_name) return std::unexpected(function_name.error());
    const std::optional<vok_compiler::ReduceFunction> function =
        vok_compiler::reduce_function_named(*function_name);
    if (!function) return error(where.at("reduce"), "unknown reduce function " + quoted_excerpt(*function_name));
    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    if ((*inputs)->size() != 1) {
      return error(where.at("inputs"), "reduce takes 1 input, got " + std::to_string((*inputs)->size()));
    }
    const FormatResult<TensorId> operand = reference((**inputs)[0], where.at("inputs").at(0));
    if (!operand) return std::unexpected(operand.error());
    const FormatResult<vok_compiler::Shape> axes = unsigned_list(entry, where, "axes");
    if (!axes) return std::unexpected(axes.error());
    // Only a JSON true or false passes. The field has no default, so leaving it out is an error,
    // and so are 0 and 1.
    const FormatResult<const json*> keep = typed_field(entry, where, "keep_dims", &json::is_boolean, "true or false");
    if (!keep) return std::unexpected(keep.error());
    const Result<TensorId> built = graph_.reduce(name, *function, *operand, *axes, (*keep)->get<bool>());
    if (!built) return error(where, with_short_name(built.error().message, name));
    remember(*built);
    return {};
  }

  // Data movement: pad ("mode", "pads", "value"), expand ("shape"), strided_slice
  // ("starts", "steps" of integers that may be negative, "sizes"), gather and
  // gather_elements (two operands, "axis") and resize ("mode", "coordinates", "rounding",
  // "sizes", "scales" of numbers).
  static bool is_movement(const std::string& kind) {
    // read_op asks this before it looks at kRules, so a name listed here reaches read_movement and
    // has to be handled there in full.
    return kind == "pad" || kind == "expand" || kind == "strided_slice" || kind == "gather" ||
           kind == "gather_elements" || kind == "resize";
  }

  FormatResult<void> read_movement(const json& entry, const Where& where, const std::string& kind,
                                   const std::string& name) {
    const std::string context = " for kind " + kind;
    // The last arm has no test of its own and serves gather and gather_elements, as does the final
    // else further down. A kind added to is_movement without an arm in both places would be read
    // as one of the gathers.
    const FormatResult<void> fields =
        kind == "pad"             ? only_fields(entry, where, {"name", "kind", "inputs", "mode", "pads", "value"}, context)
        : kind == "expand"        ? only_fields(entry, where, {"name", "kind", "inputs", "shape"}, context)
        : kind == "strided_slice" ? only_fields(entry, where, {"name", "kind", "inputs", "starts", "steps", "sizes"}, context)
        : kind == "resize"
            ? only_fields(entry, where, {"name", "kind", "inputs", "mode", "coordinates", "rounding", "sizes", "scales"},
                          context)
            : only_fields(entry, where, {"name", "kind", "inputs", "axis"}, context);
    if (!fields) return std::unexpected(fields.error());
    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    // The gathers take the data and the indices, the other movement kinds a single operand. The
    // check makes in[0], and for the gathers in[1], valid below.
    const std::size_t wanted = kind == "gather" || kind == "gather_elements" ? 2 : 1;
    if ((*inputs)->size() != wanted) {
      return error(where.at("inputs"), kind + " takes " + std::to_string(wanted) +
                                           (wanted == 1 ? " input, got " : " inputs, got ") +
                                           std::to_string((*inputs)->size()));
    }
    std::vector<TensorId> in;
    for (std::size_t i = 0; i < wanted; ++i) {
      const FormatResult<TensorId> operand = reference((**inputs)[i], where.at("inputs").at(i));
      if (!operand) return std::unexpected(operand.error());
      in.push_back(*operand);
    }
    // A name among those a mode has, or the error naming the field.
    const auto mode_of = [&](const std::string& key, auto named) -> FormatResult<typename decltype(named(""))::value_type> {
      // named is a function from text to an optional value, such as pad_mode_named. The return
      // type takes the value type out of that optional, so one lambda serves the pad mode and the
      // three settings of resize, and an unknown name is reported at its field.
      const FormatResult<std::string> text = string_field(entry, where, key);
      if (!text) return std::unexpected(text.error());
      const auto found = named(*text);
      if (!found) return error(where.at(key), "unknown " + key + " " + quoted_excerpt(*text) + context);
      return *found;
    };
    // A Result has to hold something from the start, so it begins as an empty error. Each branch
    // below either returns or assigns the builder's answer, so this placeholder is not what the
    // check at the end sees.
    Result<TensorId> built = std::unexpected(vok_compiler::CompileError::graph(""));
    if (kind == "pad") {
      const auto mode = mode_of("mode", &vok_compiler::pad_mode_named);
      if (!mode) return std::unexpected(mode.error());
      const FormatResult<vok_compiler::Shape> pads = unsigned_list(entry, where, "pads");
      if (!pads) return std::unexpected(pads.error());
      const FormatResult<const json*> value = field(entry, where, "value");
      if (!value) return std::unexpected(value.error());
      // "value" takes the same forms as a map parameter, a number or one of the two infinity
      // strings. Unlike there, the field is required, even for a fill of 0.
      float fill = 0.0F;
      if ((*value)->is_string() && ((*value)->get<std::string>() == "inf" || (*value)->get<std::string>() == "-inf")) {
        fill = (*value)->get<std::string>() == "inf" ? std::numeric_limits<float>::infinity()
                                                     : -std::numeric_limits<float>::infinity();
      } else {
        const FormatResult<float> number = float_value(path_, **value, where.at("value"));
        if (!number) return std::unexpected(number.error());
        fill = *number;
      }
      built = graph_.pad(name, in[0], vok_compiler::Pad{*mode, *pads, fill});
    } else if (kind == "expand") {
      const FormatResult<vok_compiler::Shape> shape = unsigned_list(entry, where, "shape");
      if (!shape) return std::unexpected(shape.error());
      built = graph_.expand(name, in[0], *shape);
    } else if (kind == "strided_slice") {
      // starts and sizes cannot be negative and go through unsigned_list. Steps can be, which is
      // why they get a loop of their own.
      const FormatResult<vok_compiler::Shape> starts = unsigned_list(entry, where, "starts");
      if (!starts) return std::unexpected(starts.error());
      const FormatResult<vok_compiler::Shape> sizes = unsigned_list(entry, where, "sizes");
      if (!sizes) return std::unexpected(sizes.error());
      const FormatResult<const json*> list = typed_field(entry, where, "steps", &json::is_array, "an array of integers");
      if (!list) return std::unexpected(list.error());
      std::vector<std::int64_t> steps;
      for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json& step = (**list)[i];
        // An integer above 2^63 - 1 is stored as unsigned and would come out of get as a negative
        // step, so it is refused first. This test is stricter than unsigned_value: a whole number
        // written as 2.0 is a float and is refused too.
        if (!step.is_number_integer() || (step.is_number_unsigned() && step.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
          return error(where.at("steps").at(i), "expected an integer, got " + step.dump());
        }
        steps.push_back(step.get<std::int64_t>());
      }
      built = graph_.strided_slice(name, in[0], vok_compiler::StridedSlice{*starts, steps, *sizes});
    } else if (kind == "resize") {
      const auto mode = mode_of("mode", &vok_compiler::resize_mode_named);
      if (!mode) return std::unexpected(mode.error());
      const auto coordinates = mode_of("coordinates", &vok_compiler::resize_coordinates_named);
      if (!coordinates) return std::unexpected(coordinates.error());
      const auto rounding = mode_of("rounding", &vok_compiler::resize_rounding_named);
      if (!rounding) return std::unexpected(rounding.error());
      const FormatResult<vok_compiler::Shape> sizes = unsigned_list(entry, where, "sizes");
      if (!sizes) return std::unexpected(sizes.error());
      // The scales stay doubles and are not rounded to float on the way. The array may be empty,
      // since its length is not compared with that of sizes here.
      const FormatResult<const json*> list = typed_field(entry, where, "scales", &json::is_array, "an array of numbers");
      if (!list) return std::unexpected(list.error());
      std::vector<double> scales;
      for (std::size_t i = 0; i < (*list)->size(); ++i) {
        const json& scale = (**list)[i];
        if (!scale.is_number()) return error(where.at("scales").at(i), "expected a number, got " + type_of(scale));
        scales.push_back(scale.get<double>());
      }
      built = graph_.resize(name, in[0], vok_compiler::Resize{*mode, *coordinates, *rounding, *sizes, scales});
    } else {
      const FormatResult<const json*> axis = field(entry, where, "axis");
      if (!axis) return std::unexpected(axis.error());
      // Read like the axis of softmax: unsigned, so counting back from the end is not possible.
      // Both gathers share this code and differ just in the builder call.
      const FormatResult<std::uint64_t> value = unsigned_value(**axis, where.at("axis"));
      if (!value) return std::unexpected(value.error());
      built = kind == "gather" ? graph_.gather(name, in[0], in[1], *value)
                               : graph_.gather_elements(name, in[0], in[1], *value);
    }
    if (!built) return error(where, with_short_name(built.error().message, name));
    remember(*built);
    return {};
  }

  // Tensor operations: batch_matmul and gather_rows (two operands, no payload), slice (one
  // operand; "axis", "start", "end") and concat (one operand or more; "axis").
  static bool is_tensor_operation(const std::string& kind) {
    return kind == "batch_matmul" || kind == "slice" || kind == "concat" || kind == "gather_rows";
  }

  FormatResult<void> read_tensor_operation(const json& entry, const Where& where, const std::string& kind,
                                           const std::string& name) {
    const std::string context = " for kind " + kind;
    const auto fields = kind == "slice"    ? only_fields(entry, where, {"name", "kind", "inputs", "axis", "start", "end"}, context)
                        : kind == "concat" ? only_fields(entry, where, {"name", "kind", "inputs", "axis"}, context)
                                           : only_fields(entry, where, {"name", "kind", "inputs"}, context);
    if (!fields) return std::unexpected(fields.error());
    const FormatResult<const json*> inputs = typed_field(entry, where, "inputs", &json::is_array, "an array");
    if (!inputs) return std::unexpected(inputs.error());
    const std::size_t count = (*inputs)->size();
    // concat takes any number of operands from one up, so it has its own test, and the exact count
    // below leaves it out. The value of wanted therefore has no meaning for concat.
    if (kind == "concat" && count == 0) return error(where.at("inputs"), "concat takes 1 input or more, got 0");
    const std::size_t wanted = kind == "slice" ? 1 : 2;
    if (kind != "concat" && count != wanted) {
      return error(where.at("inputs"), kind + " takes " + std::to_string(wanted) +
                                           (wanted == 1 ? " input, got " : " inputs, got ") + std::to_string(count));
    }
    std::vector<TensorId> in;
    for (std::size_t i = 0; i < count; ++i) {
      const FormatResult<TensorId> operand = reference((**inputs)[i], where.at("inputs").at(i));
      if (!operand) return std::unexpected(operand.error());
      in.push_back(*operand);
    }
    // Reads one required integer field and reports either problem at the right place: a missing
    // field at the op, a bad number at the field itself.
    const auto number = [&](const std::string& key) -> FormatResult<std::uint64_t> {
      const FormatResult<const json*> value = field(entry, where, key);
      if (!value) return std::unexpected(value.error());
      return unsigned_value(**value, where.at(key));
    };
    // This start value stands in until one of the branches below sets the builder's answer, as in
    // read_movement.
    Result<TensorId> built = std::unexpected(vok_compiler::CompileError::graph(""));
    if (kind == "batch_matmul") {
      built = graph_.batch_matmul(name, in[0], in[1]);
    } else if (kind == "gather_rows") {
      built = graph_.gather_rows(name, in[0], in[1]);
    } else {
      // slice and concat both have an axis, so it is read once before they part. For a file with
      // several bad fields this also fixes which one is reported: axis, then start, then end.
      const FormatResult<std::uint64_t> axis = number("axis");
      if (!axis) return std::unexpected(axis.error());
      if (kind == "concat") {
        built = graph_.concat(name, in, *axis);
      } else {
        const FormatResult<std::uint64_t> start = number("start");
        if (!start) return std::unexpected(start.error());
        const FormatResult<std::uint64_t> end = number("end");
        if (!end) return std::unexpected(end.error());
        // The bounds go on exactly as the file gives them; whether start and end fit the operand's
        // size along the axis is not looked at here.
        built = graph_.slice(name, in[0], *axis, *start, *end);
      }
    }
    if (!built) return error(where, with_short_name(built.error().message, name));
    remember(*built);
    return {};
  }

 private:
  // Held by reference, so the path string has to outlive the reader. In parse_graph the reader is
  // a temporary that is gone before the caller's string is.
  const std::string& path_;
  Graph graph_;
  std::unordered_map<std::string, std::vector<TensorId>> by_name_;  // only looked up
};

// The epsilon as a JSON number: the shortest decimal of the float when it reads back
// exactly, else the float's exact value as a double.
json float_number(float value) {
  // Written this way an epsilon of 1e-05 stays 1e-05, where the float's exact value would print as
  // 9.999999747378752e-06. The comparison covers the case in which the decimal, read as a double
  // and then cut to a float, lands on a neighbour; the exact double is then written instead, so
  // the float is kept.
  const std::string text = shortest(value);
  const double decimal = std::strtod(text.c_str(), nullptr);
  return static_cast<float>(decimal) == value ? decimal : static_cast<double>(value);
}

// A name as a graph file writes it: a JSON string with the short escapes of control
// bytes (\n, \t, ...), each byte outside well-formed UTF-8 as \ufffd.
std::string string_literal(std::string_view name) {
  std::ostringstream out;
  vok_compiler::write_json_string(out, name, vok_compiler::JsonEscapes::ShortControls);
  return std::move(out).str();
}

// `[4,64]`: a shape or a permutation.
std::string number_list(const std::vector<std::uint64_t>& values) {
  std::string text = "[";
  // The comma goes before each item but the first, so an empty list comes out as [] and a single
  // size as [4].
  for (std::size_t i = 0; i < values.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(values[i]);
  return text + "]";
}

}  // namespace

FormatResult<Graph> parse_graph(const std::string& path, const std::string& text) {
  const FormatResult<json> root = parse_json(path, text);
  if (!root) return std::unexpected(root.error());
  // The reader works with pointers into root, which stays alive here until read has returned. The
  // finished graph holds its own data and does not need the document.
  return GraphReader(path).read(*root);
}

FormatResult<Graph> read_graph_file(const std::string& path) {
  const FormatResult<std::string> text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_graph(path, *text);
}

FormatResult<std::string> graph_file_text(const Graph& graph) {
  // Ids as the file numbers them: declared tensors first, then op results.
  std::vector<std::uint64_t> file_id(graph.tensors.size(), 0);
  // Two passes number the tensors as GraphReader will when it reads the text. With an input x (0),
  // an op result a (1) and a weight w (2), the file lists x and w first, so x stays 0, w becomes 1
  // and a becomes 2.
  std::uint64_t next = 0;
  for (const vok_compiler::Tensor& tensor : graph.tensors) {
    if (!tensor.producer) file_id[tensor.id.value] = next++;
  }
  for (const vok_compiler::Op& op : graph.ops) file_id[op.output.value] = next++;
  // Counts how many tensors in the whole graph carry each name. A name used twice is written as an
  // id throughout, even at an op that comes before the second use, where the reader would still
  // find the name unique.
  std::map<std::string, std::uint64_t> uses;
  for (const vok_compiler::Tensor& tensor : graph.tensors) ++uses[tensor.name];
  const auto reference = [&](TensorId id) -> std::string {
    // An id beyond the tensors has no name and no entry in file_id, so it is written as it stands
    // and neither lookup is made out of range.
    if (id.value >= graph.tensors.size()) return std::to_string(id.value);
    const std::string& name = graph.tensors[id.value].name;
    return uses[name] == 1 ? string_literal(name) : std::to_string(file_id[id.value]);
  };

  // Each entry is one line of compact JSON: {"name":"x","kind":"input","shape":[4,64]}.
  std::string text = "{\n  \"format\": \"vokc-graph\",\n  \"version\": 1,\n  \"tensors\": [";
  bool first = true;
  for (const vok_compiler::Tensor& tensor : graph.tensors) {
    // Op results are skipped here because the reader makes them again from "ops". first is cleared
    // after this line, so a skipped tensor does not lead to a stray comma.
    if (tensor.producer) continue;
    text += first ? "\n    " : ",\n    ";
    text += "{\"name\":" + string_literal(tensor.name) + ",\"kind\":";
    // A tensor without a producer that is not a weight is written as an input, since read_tensor
    // accepts no other kind.
    text += tensor.kind == vok_compiler::TensorKind::Weight ? "\"weight\"" : "\"input\"";
    text += ",\"shape\":" + number_list(tensor.shape);
    // F32 is left out because read_tensor takes it when the field is absent. The two defaults have
    // to stay the same.
    if (tensor.dtype != vok_compiler::DType::F32) {
      text += ",\"dtype\":\"" + std::string(vok_compiler::dtype_name(tensor.dtype)) + "\"";
    }
    text += "}";
    first = false;
  }
  text += "\n  ],\n  \"ops\": [";
  first = true;
  for (const vok_compiler::Op& op : graph.ops) {
    text += first ? "\n    " : ",\n    ";
    // The text ends inside the quotes of the kind. Each piece that follows begins with the quote
    // that closes the one before it, so a map comes out as "kind":"map","map":"exp","inputs":[ and
    // an add goes straight from its name to "inputs".
    text += "{\"name\":" + string_literal(op.name) + ",\"kind\":\"";
    const auto* map = std::get_if<vok_compiler::Map>(&op.kind);
    const auto* binary = std::get_if<vok_compiler::Binary>(&op.kind);
    const auto* reduce = std::get_if<vok_compiler::Reduce>(&op.kind);
    // Map, binary and reduce ops are written under the name of their family, with the function in
    // a field of its own, because that is how read_op tells them apart. The other kinds go by
    // operation_name, which has to give the spelling used in kRules or by the family readers.
    text += map != nullptr      ? std::string_view("map")
            : binary != nullptr ? std::string_view("binary")
            : reduce != nullptr ? std::string_view("reduce")
                                : vok_compiler::operation_name(op.kind);
    if (map != nullptr) text += "\",\"map\":\"" + std::string(vok_compiler::map_function_name(map->function));
    if (binary != nullptr) {
      text += "\",\"binary\":\"" + std::string(vok_compiler::binary_function_name(binary->function));
    }
    if (reduce != nullptr) {
      text += "\",\"reduce\":\"" + std::string(vok_compiler::reduce_function_name(reduce->function));
    }
    text += "\",\"inputs\":[";
    for (std::size_t i = 0; i < op.inputs.size(); ++i) text += (i == 0 ? "" : ",") + reference(op.inputs[i]);
    text += "]";
    // From here one branch per kind adds its payload. The field names have to be those that the
    // reader allows for that kind, since it refuses unknown fields and most payload fields are
    // required. Kinds without a payload, such as matmul or relu, match no branch and get nothing
    // more.
    if (const auto* transpose = std::get_if<vok_compiler::Transpose>(&op.kind)) {
      text += ",\"permutation\":" + number_list(transpose->permutation);
    } else if (reduce != nullptr) {
      text += ",\"axes\":" + number_list(reduce->axes) + ",\"keep_dims\":" + (reduce->keep_dims ? "true" : "false");
    } else if (const auto* norm = std::get_if<vok_compiler::LayerNorm>(&op.kind)) {
      text += ",\"epsilon\":" + float_number(norm->epsilon).dump();
    } else if (const auto* softmax = std::get_if<vok_compiler::Softmax>(&op.kind)) {
      text += ",\"axis\":" + std::to_string(softmax->axis);
    } else if (const auto* leaky = std::get_if<vok_compiler::LeakyRelu>(&op.kind)) {
      text += ",\"alpha\":" + float_number(leaky->alpha).dump();
    } else if (const auto* rms = std::get_if<vok_compiler::RmsNorm>(&op.kind)) {
      // Broadcasting binary operations carry no payload; rms_norm its epsilon.
      text += ",\"epsilon\":" + float_number(rms->epsilon).dump();
    } else if (const auto* conv = std::get_if<vok_compiler::Conv2d>(&op.kind)) {
      // The vision operations' parameters.
      text += ",\"stride\":" + number_list({conv->stride.begin(), conv->stride.end()});
      // number_list takes a vector, so the fixed arrays are copied into a temporary one by their
      // iterators. Padding gives four numbers and the others two, the counts that build asks for.
      text += ",\"padding\":" + number_list({conv->padding.begin(), conv->padding.end()});
      text += ",\"dilation\":" + number_list({conv->dilation.begin(), conv->dilation.end()});
      text += ",\"groups\":" + std::to_string(conv->groups);
    } else if (const auto* pool = std::get_if<vok_compiler::MaxPool2d>(&op.kind)) {
      text += ",\"kernel\":" + number_list({pool->kernel.begin(), pool->kernel.end()});
      text += ",\"stride\":" + number_list({pool->stride.begin(), pool->stride.end()});
      text += ",\"padding\":" + number_list({pool->padding.begin(), pool->padding.end()});
      text += ",\"dilation\":" + number_list({pool->dilation.begin(), pool->dilation.end()});
    } else if (const auto* reshape = std::get_if<vok_compiler::Reshape>(&op.kind)) {
      text += ",\"shape\":" + number_list(reshape->shape);
    } else if (const auto* slice = std::get_if<vok_compiler::Slice>(&op.kind)) {
      text += ",\"axis\":" + std::to_string(slice->axis) + ",\"start\":" + std::to_string(slice->start) +
              ",\"end\":" + std::to_string(slice->end);
    } else if (const auto* concat = std::get_if<vok_compiler::Concat>(&op.kind)) {
      text += ",\"axis\":" + std::to_string(concat->axis);
    } else if (const auto* pad = std::get_if<vok_compiler::Pad>(&op.kind)) {
      // Data movement.
      text += ",\"mode\":\"" + std::string(vok_compiler::pad_mode_name(pad->mode)) + "\"";
      text += ",\"pads\":" + number_list(pad->pads) + ",\"value\":";
      // An infinity has no JSON number, so it is written as one of the strings that read_movement
      // accepts for "value".
      text += std::isinf(pad->value) ? (pad->value > 0 ? "\"inf\"" : "\"-inf\"") : float_number(pad->value).dump();
    } else if (const auto* expand = std::get_if<vok_compiler::Expand>(&op.kind)) {
      text += ",\"shape\":" + number_list(expand->shape);
    } else if (const auto* strided = std::get_if<vok_compiler::StridedSlice>(&op.kind)) {
      // The steps can be negative and do not fit number_list, which takes unsigned numbers. The
      // JSON library writes them instead, in the same compact form.
      text += ",\"starts\":" + number_list(strided->starts) + ",\"steps\":" + json(strided->steps).dump() +
              ",\"sizes\":" + number_list(strided->sizes);
    } else if (const auto* gather = std::get_if<vok_compiler::Gather>(&op.kind)) {
      text += ",\"axis\":" + std::to_string(gather->axis);
    } else if (const auto* elements = std::get_if<vok_compiler::GatherElements>(&op.kind)) {
      text += ",\"axis\":" + std::to_string(elements->axis);
    } else if (const auto* resize = std::get_if<vok_compiler::Resize>(&op.kind)) {
      text += ",\"mode\":\"" + std::string(vok_compiler::resize_mode_name(resize->mode)) + "\"";
      text += ",\"coordinates\":\"" + std::string(vok_compiler::resize_coordinates_name(resize->coordinates)) + "\"";
      text += ",\"rounding\":\"" + std::string(vok_compiler::resize_rounding_name(resize->rounding)) + "\"";
      // The scales are doubles and go through the JSON library, whose text for a double reads back
      // as the same value.
      text += ",\"sizes\":" + number_list(resize->sizes) + ",\"scales\":" + json(resize->scales).dump();
    } else if (map != nullptr) {
      // Spells an infinite bound, such as an open side of a clip, the way read_map takes it, and a
      // finite one by the same rule as an epsilon.
      const auto parameter = [](float value) -> std::string {
        if (std::isinf(value)) return value > 0 ? "\"inf\"" : "\"-inf\"";
        return float_number(value).dump();
      };
      // A parameter equal to 0 is omitted and comes back as the 0 that read_map starts from. A
      // function that has no parameters thus gets no extra fields.
      if (map->alpha != 0.0F) text += ",\"alpha\":" + parameter(map->alpha);
      if (map->beta != 0.0F) text += ",\"beta\":" + parameter(map->beta);
    }
    text += "}";
    first = false;
  }
  text += "\n  ],\n  \"outputs\": [";
  // Outputs are written in the graph's order, which read keeps when it marks them one by one. They
  // go through reference like the inputs of an op, so a repeated name turns into an id here too.
  for (std::size_t i = 0; i < graph.outputs.size(); ++i) {
    text += (i == 0 ? "" : ", ") + reference(graph.outputs[i]);
  }
  text += "]\n}\n";
  return text;
}

namespace {

// The items of a flat float array at `where`: numbers and the four non-finite names.
FormatResult<std::vector<float>> float_items(const std::string& path, const json& array, const Where& where) {
  // The one place where arrays are turned into floats, for a bare array, a named one and the
  // "values" of one with a shape. The type is checked first because size and the index lookups
  // below are meant for an array.
  if (!array.is_array()) return located_error(path, where, std::string("expected an array of numbers, got ") + array.type_name());
  std::vector<float> values;
  values.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    const json& item = array[i];
    const Where at = where.at(i);
    // The strings accepted here are those that write_float_array writes. The shorter "inf" and
    // "-inf" of graph files are not among them and give the error below.
    if (item.is_string()) {
      const std::optional<float> special = non_finite_value(item.get_ref<const std::string&>());
      if (!special) {
        return located_error(path, at,
                             "expected a number, \"NaN\", \"-NaN\", \"Infinity\" or \"-Infinity\", got " +
                                 excerpt(item));
      }
      values.push_back(*special);
      continue;
    }
    const FormatResult<float> value = float_value(path, item, at);
    if (!value) return std::unexpected(value.error());
    values.push_back(*value);
  }
  return values;
}

}  // namespace

FormatResult<std::vector<float>> parse_float_array(const std::string& path, const std::string& text) {
  const FormatResult<json> root = parse_json(path, text);
  if (!root) return std::unexpected(root.error());
  return float_items(path, *root, Where{});
}

namespace {

// The items of `array` exactly, when every one is a whole number within 64 bits.
std::vector<std::int64_t> whole_items(const json& array) {
  // The result is all or nothing: [1, 2.5] gives an empty vector and not just the 1, so a caller
  // can take a non-empty one as the complete array. An empty input gives an empty vector as well.
  std::vector<std::int64_t> integers;
  integers.reserve(array.size());
  for (const json& item : array) {
    // An unsigned number above 2^63 - 1 fails this test and the two after it, so it ends in the
    // else and the array counts as not whole.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= INT64_MAX) {
      integers.push_back(static_cast<std::int64_t>(item.get<std::uint64_t>()));
    } else if (item.is_number_integer() && !item.is_number_unsigned()) {
      integers.push_back(item.get<std::int64_t>());
    } else if (item.is_number_float() && std::trunc(item.get<double>()) == item.get<double>() &&
               item.get<double>() >= -0x1p63 && item.get<double>() < 0x1p63) {
      // Reached by a float with no fraction, such as 3.0. The upper bound is exclusive because
      // 2^63 is a double but no longer an int64, while -2^63 is the smallest int64 and allowed;
      // the bounds are what makes this cast defined.
      integers.push_back(static_cast<std::int64_t>(item.get<double>()));
    } else {
      return {};
    }
  }
  return integers;
}

// One named array: a flat array, or {"shape": [...], "values": [...]}.
FormatResult<NumberArray> number_array(const std::string& path, const json& value, const Where& where) {
  NumberArray array;
  // Points at the array to read: the value itself when it is bare, its "values" when it is an
  // object. The rest of the function then handles both forms alike.
  const json* items = &value;
  if (value.is_object()) {
    // Unknown fields are reported before missing ones, so a misspelt "shapes" is named itself and
    // does not show up as a missing "shape".
    for (const auto& [key, field] : value.items()) {
      if (key != "shape" && key != "values") {
        return located_error(path, where.at(pointer_component(key)),
                             "unknown field (an array with its shape has \"shape\" and \"values\")");
      }
    }
    for (const char* key : {"shape", "values"}) {
      if (!value.contains(key)) return located_error(path, where, std::string("missing field \"") + key + "\"");
    }
    const json& shape = value["shape"];
    const Where at = where.at("shape");
    if (!shape.is_array()) return located_error(path, at, std::string("expected an array, got ") + shape.type_name());
    // Sets the shape before any size is read, so that "shape": [] gives a present but empty shape.
    // A bare array leaves the optional unset, and callers can tell the two apart.
    array.shape.emplace();
    // Starting at 1 makes an empty shape hold one value; [2, 3] holds 6, and a size of 0 brings
    // the count to 0. The product saturates, so huge sizes end at UINT64_MAX and cannot wrap round
    // to a count that happens to match.
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
      // Just an integer literal passes here. A size written as 3.0 is refused, unlike in the
      // shapes of a graph file, where unsigned_value takes whole floats.
      if (!shape[i].is_number_unsigned()) {
        return located_error(path, at.at(i), "expected a non-negative integer, got " + excerpt(shape[i]));
      }
      array.shape->push_back(shape[i].get<std::uint64_t>());
      count = vok_compiler::saturating_mul(count, array.shape->back());
    }
    items = &value["values"];
    // When "values" is not an array this check is passed over, and float_items below reports the
    // wrong type, which says more than a count would.
    if (items->is_array() && count != items->size()) {
      return located_error(path, at,
                           "the shape holds " + (count == UINT64_MAX ? std::string("2^64 or more") : std::to_string(count)) +
                               " values, \"values\" has " + std::to_string(items->size()));
    }
  }
  FormatResult<std::vector<float>> values =
      float_items(path, *items, value.is_object() ? where.at("values") : where);
  if (!values) return std::unexpected(values.error());
  array.values = std::move(*values);
  // Runs after float_items has succeeded, so items is known to be an array. It reads the JSON
  // numbers again and not the floats, because a float cannot hold every integer: 16777217 would
  // become 16777216.
  array.integers = whole_items(*items);
  return array;
}

// A JSON object mapping names to arrays, each read by `read(value, where)`.
template <class Array, class Read>
FormatResult<std::map<std::string, Array>> named_arrays(const std::string& path, const std::string& text,
                                                        const Read& read) {
  const FormatResult<json> root = parse_json(path, text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) {
    return located_error(path, Where{},
                         std::string("expected an object mapping names to arrays of numbers, got ") +
                             root->type_name());
  }
  std::map<std::string, Array> arrays;
  for (const auto& [name, value] : root->items()) {
    // The name comes from the file and may hold a slash or a tilde, so pointer_component prepares
    // it for the JSON pointer. An error in the first item of x is then reported at /x/0.
    FormatResult<Array> array = read(value, Where{"/" + pointer_component(name), ""});
    if (!array) return std::unexpected(array.error());
    // The first failing array ends the read, so the caller gets either all arrays or one error.
    // The map keeps them sorted by name and not in file order.
    arrays.emplace(name, std::move(*array));
  }
  return arrays;
}

}  // namespace

FormatResult<std::map<std::string, NumberArray>> parse_named_arrays(const std::string& path, const std::string& text) {
  // The lambda passes the path along and lets number_array accept both forms of an array.
  // parse_named_float_arrays plugs in float_items instead, so there an object in place of an array
  // is an error.
  return named_arrays<NumberArray>(
      path, text, [&](const json& value, const Where& where) { return number_array(path, value, where); });
}

FormatResult<std::map<std::string, std::vector<float>>> parse_named_float_arrays(const std::string& path,
                                                                                 const std::string& text) {
  return named_arrays<std::vector<float>>(
      path, text, [&](const json& value, const Where& where) { return float_items(path, value, where); });
}

FormatResult<std::vector<float>> read_float_file(const std::string& path) {
  const FormatResult<std::string> text = read_file(path);
  if (!text) return std::unexpected(text.error());
  return parse_float_array(path, *text);
}

void write_float_array(std::ostream& out, std::span<const float> values) {
  out << '[';
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A line break comes before items 0, 8, 16 and so on: nine values give eight on the first line
    // and one on the next. Without any value the output is an opening and a closing bracket on two
    // lines, which is still a valid empty array.
    out << (i == 0 ? "" : ",") << (i % 8 == 0 ? "\n  " : " ");
    if (std::isfinite(values[i])) {
      out << shortest(values[i]);
    } else {
      // Quoted because JSON has no number for these values; float_items turns the strings back
      // through non_finite_value.
      out << '"' << non_finite_text(values[i]) << '"';
    }
  }
  out << "\n]\n";
}

}  // namespace vok_formats
