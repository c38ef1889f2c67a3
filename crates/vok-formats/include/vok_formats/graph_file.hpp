// Graph files: a graph as JSON, read into the builder call by call, and written back.
//
//   {"format": "vokc-graph", "version": 1,
//    "tensors": [{"name": "x", "kind": "input", "shape": [4, 64]}, ...],
//    "ops": [{"name": "y", "kind": "matmul", "inputs": ["x", "w"]}, ...],
//    "outputs": ["z"]}
//
// The declared tensors get the ids 0 to T-1 in file order; op i then produces tensor
// T + i. An input refers to a tensor by its name (which must name exactly one tensor
// made before the op) or by that id. README.md describes every field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <vok_compiler/lib.hpp>
#include "format_error.hpp"

namespace vok_formats {

// Reads the file at `path` and builds its graph. Every failure names the file and,
// where there is one, the JSON position or the graph element; the builder's messages
// and those of Graph::validate come through unchanged after that prefix.
[[nodiscard]] FormatResult<vok_compiler::Graph> read_graph_file(const std::string& path);

// The same, from text already read; `path` only names it in messages.
[[nodiscard]] FormatResult<vok_compiler::Graph> parse_graph(const std::string& path,
                                                          const std::string& text);

// `graph` as the text of a graph file, one tensor or op per line. It reads back into an
// equal graph when the inputs and weights come before every operation in `graph` (as in
// a single encoder block); otherwise into the same graph with its inputs and weights
// moved to the front. Every operation kind can be written.
[[nodiscard]] FormatResult<std::string> graph_file_text(const vok_compiler::Graph& graph);

// Reads a JSON file holding one flat array of 32-bit floats: numbers (rounded once to
// the nearest float; beyond the float range is an error) and the strings "NaN", "-NaN",
// "Infinity" and "-Infinity", as write_float_array writes them.
[[nodiscard]] FormatResult<std::vector<float>> read_float_file(const std::string& path);

// The same, from text already read; `path` only names it in messages.
[[nodiscard]] FormatResult<std::vector<float>> parse_float_array(const std::string& path,
                                                                 const std::string& text);

// Reads a JSON object mapping names to flat arrays of 32-bit floats, each array as
// parse_float_array reads one (what vokc run reads and writes). Failures give the line
// and column of a syntax error or the JSON pointer of a value, as in graph files; a key
// appears at most once.
[[nodiscard]] FormatResult<std::map<std::string, std::vector<float>>> parse_named_float_arrays(
    const std::string& path, const std::string& text);

// An array of numbers as read from a file, with what the file says about it.
struct NumberArray {
  // Every value rounded once to the nearest float.
  std::vector<float> values;
  // The same values exactly, when the file gives whole numbers: an integer dtype, or a
  // JSON array whose every item is a whole number within 64 bits. Else empty.
  std::vector<std::int64_t> integers;
  // The shape, when the file gives one; the values are in row-major (C) order.
  std::optional<vok_compiler::Shape> shape;

  friend bool operator==(const NumberArray&, const NumberArray&) = default;
};

// Reads a JSON object mapping names to arrays as parse_named_float_arrays does, where
// each array may also be given with its shape, as vokc run writes it:
//   {"x": {"shape": [2, 3], "values": [1, 2, 3, 4, 5, 6]}}
// (the shape's element count must be the number of values).
[[nodiscard]] FormatResult<std::map<std::string, NumberArray>> parse_named_arrays(const std::string& path,
                                                                                const std::string& text);

// Writes `values` as a JSON array, eight to a line, that read_float_file reads back to
// the same bits: a finite value as the shortest decimal of that float (-0 for -0.0), a
// NaN as the string "NaN", or "-NaN" when its sign bit is set (a NaN's payload is not
// kept), an infinity as "Infinity" or "-Infinity".
void write_float_array(std::ostream& out, std::span<const float> values);

}  // namespace vok_formats
