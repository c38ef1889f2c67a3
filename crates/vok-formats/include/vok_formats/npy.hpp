// numpy's array files: .npy (one array) and .npz (a zip archive of .npy files, one per
// name), read and written for the values vokc run takes and gives.
//
// Read: little-endian float32 ('<f4'), int32 ('<i4') and int64 ('<i8') arrays in C
// order, of any shape; an .npz entry stored or deflated (np.savez, np.savez_compressed).
// Refused with a message naming the file (and the entry): Fortran order, big-endian
// data, object arrays, any other dtype, a header or archive that does not hold together,
// and data shorter or longer than the shape needs. Nothing is allocated beyond what the
// file can hold: sizes are checked against the file's bytes first.
// Written: float32 arrays, format version 1.0 (2.0 for a header of 64 KiB or more), and
// .npz archives of stored entries.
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
#include "graph_file.hpp"

namespace vok_formats {

// Reads the .npy file in `bytes`; `path` names it in messages.
[[nodiscard]] FormatResult<NumberArray> parse_npy(const std::string& path, std::string_view bytes);

// Reads every array of the .npz archive in `bytes`, keyed by entry name without ".npy";
// `path` names it in messages.
[[nodiscard]] FormatResult<std::map<std::string, NumberArray>> parse_npz(const std::string& path,
                                                                       std::string_view bytes);

// A float32 array of `shape` (whose element count is values.size()).
struct FloatArray {
  std::span<const float> values;
  vok_compiler::Shape shape;
};

// Writes `array` as a .npy file.
void write_npy(std::ostream& out, const FloatArray& array);

// Writes the arrays as an .npz archive of stored entries "{name}.npy", in the order given.
// Fails, writing nothing, for an archive of 4 GiB or more (which would need zip64).
[[nodiscard]] FormatResult<void> write_npz(std::ostream& out,
                                           const std::vector<std::pair<std::string, FloatArray>>& arrays);

}  // namespace vok_formats
