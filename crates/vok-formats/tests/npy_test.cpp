// numpy's .npy and .npz files: what numpy writes reads back exactly, what this library
// writes reads back to the same bits, and what cannot be read is refused by name.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vok_formats/files.hpp"
#include "vok_formats/npy.hpp"

namespace vok_formats::tests {

namespace {

// VOK_NPY_FIXTURES is a string macro that the build must define as the fixture directory. A file
// that cannot be read fails the test with its message, but the helper still returns an empty
// string, so the caller goes on and usually fails a second time.
std::string fixture(const std::string& name) {
  const FormatResult<std::string> bytes = read_file(std::string(VOK_NPY_FIXTURES) + "/" + name);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes.value_or("");
}

// Bit patterns are compared because == on floats would accept 0.0 for -0.0 and reject a NaN that
// came back unchanged.
std::vector<std::uint32_t> bits(const std::vector<float>& values) {
  std::vector<std::uint32_t> result;
  for (const float value : values) result.push_back(std::bit_cast<std::uint32_t>(value));
  return result;
}

// The 2 x 3 grid the fixtures hold: i * 0.5 - 1 in row-major order, -0.0 first.
const std::vector<float> kGrid = {-0.0F, -0.5F, 0.0F, 0.5F, 1.0F, 1.5F};

// Each fixture is parsed with value(), which throws when the result holds an error. GoogleTest
// reports the exception as a failure, so an unreadable fixture ends this test without an ASSERT.
TEST(Npy, ReadsWhatNumpyWritesExactlyWithItsShape) {
  const NumberArray grid = parse_npy("f4_2x3.npy", fixture("f4_2x3.npy")).value();
  // kGrid has -0.0 first and 0.0 third, which only a comparison of bits tells apart.
  EXPECT_EQ(bits(grid.values), bits(kGrid));
  EXPECT_EQ(grid.shape, (vok_compiler::Shape{2, 3}));
  EXPECT_TRUE(grid.integers.empty());

  // Integers are kept exactly beside their nearest floats.
  const NumberArray ids = parse_npy("i4_ids.npy", fixture("i4_ids.npy")).value();
  // 16777217 is 2^24 + 1 and has no exact float. The integer list keeps it while the float beside
  // it is 16777216.
  EXPECT_EQ(ids.integers, (std::vector<std::int64_t>{3, -1, 16777217}));
  EXPECT_EQ(ids.values, (std::vector<float>{3.0F, -1.0F, 16777216.0F}));
  EXPECT_EQ(ids.shape, (vok_compiler::Shape{3}));
  const NumberArray wide = parse_npy("i8_wide.npy", fixture("i8_wide.npy")).value();
  // 2^40 does not fit in 32 bits. The literal is an int64_t because shifting a plain int that far
  // is undefined.
  EXPECT_EQ(wide.integers, (std::vector<std::int64_t>{std::int64_t{1} << 40, -5}));

  const NumberArray scalar = parse_npy("f4_scalar.npy", fixture("f4_scalar.npy")).value();
  EXPECT_EQ(scalar.values, std::vector<float>{2.5F});
  // A scalar has a shape with no dimensions, and the product of none is 1, hence one value. This
  // differs from having no shape at all, which would not compare equal.
  EXPECT_EQ(scalar.shape, vok_compiler::Shape{});
  const NumberArray empty = parse_npy("f4_empty.npy", fixture("f4_empty.npy")).value();
  EXPECT_TRUE(empty.values.empty());
  // A zero dimension leaves no values, yet the 4 beside it must survive, so the shape cannot be
  // worked out from the value count.
  EXPECT_EQ(empty.shape, (vok_compiler::Shape{0, 4}));
}

// The same checks run on a stored and a deflated archive, so the compression must not show in the
// result. The entry grid.npy is found under the name grid, without its extension.
TEST(Npz, ReadsStoredAndDeflatedArchivesByName) {
  for (const std::string name : {"stored.npz", "deflated.npz"}) {
    SCOPED_TRACE(name);
    const FormatResult<std::map<std::string, NumberArray>> arrays = parse_npz(name, fixture(name));
    ASSERT_TRUE(arrays) << arrays.error().message;
    ASSERT_EQ(arrays->size(), 2U);
    EXPECT_EQ(bits(arrays->at("grid").values), bits(kGrid));
    EXPECT_EQ(arrays->at("grid").shape, (vok_compiler::Shape{2, 3}));
    EXPECT_EQ(arrays->at("wide").integers, (std::vector<std::int64_t>{std::int64_t{1} << 40, -5}));
  }
}

TEST(Npy, RefusesWhatItDoesNotReadByName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Most refused inputs are made from this one valid file by changing a single thing, so the
  // expected message has a single cause.
  const std::string grid = fixture("f4_2x3.npy");
  // The grid's header claims a shape far beyond its bytes (the padding keeps its length).
  const auto claiming = [&](const std::string& shape) {
    // The shape text replaces the six characters of "(2, 3)", and the same number of extra bytes
    // is removed from the padding after the closing brace. For "(100000, 100000)", 16 characters
    // long, 10 padding bytes go, so the header length stored earlier stays right. The new shape
    // must have at least six characters, or the unsigned subtraction wraps round.
    std::string bytes = grid;
    bytes.replace(bytes.find("(2, 3)"), 6, shape);
    bytes.erase(bytes.find("}") + 1, shape.size() - 6);
    return bytes;
  };
  // Four bytes are one float, so 20 of the 24 data bytes remain.
  std::string cut = grid.substr(0, grid.size() - 4);
  // The needed size is the product of the dimensions times the item size: 2 * 3 * 4 = 24, and
  // 100000 * 100000 * 4 = 40000000000. For 9999999999 squared the product passes 2^64, so the
  // message gives a bound instead of a number. The garbled header keeps the first 10 bytes and
  // puts 118 braces up to byte 128, where the data starts, so only the header text is wrong.
  const std::vector<Case> cases = {
      {"Fortran order", fixture("fortran.npy"),
       "a.npy: Fortran-order arrays are not read; save it in C order (np.ascontiguousarray)"},
      {"big-endian", fixture("big_endian.npy"), "a.npy: big-endian data ('>f4') is not read; save it little-endian"},
      {"object array", fixture("object.npy"), "a.npy: object arrays are not read"},
      {"float64", fixture("f8.npy"),
       "a.npy: unsupported dtype '<f8' (read: float32 '<f4', int32 '<i4', int64 '<i8'; convert with astype)"},
      {"not npy", "PK\x03\x04 something else", "a.npy: not a .npy file (no \\x93NUMPY at the start)"},
      {"cut in the magic", grid.substr(0, 7), "a.npy: not a .npy file (no \\x93NUMPY at the start)"},
      {"cut in the header", grid.substr(0, 40), "a.npy: the header is cut short"},
      {"data cut short", cut, "a.npy: shape (2, 3) of '<f4' needs 24 bytes of data, the file holds 20"},
      {"data too long", grid + "xxxx", "a.npy: shape (2, 3) of '<f4' needs 24 bytes of data, the file holds 28"},
      {"shape beyond the file", claiming("(100000, 100000)"),
       "a.npy: shape (100000, 100000) of '<f4' needs 40000000000 bytes of data, the file holds 24"},
      {"shape beyond 64 bits", claiming("(9999999999, 9999999999)"),
       "a.npy: shape (9999999999, 9999999999) of '<f4' needs 2^64 or more bytes of data, the file holds 24"},
      {"garbled header", grid.substr(0, 10) + std::string(118, '{') + grid.substr(128),
       "a.npy: the header is not a dict of descr, fortran_order and shape"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FormatResult<NumberArray> read = parse_npy("a.npy", c.bytes);
    ASSERT_FALSE(read);
    // Only the start of the message is compared, which leaves room for detail after it. The full
    // message is printed when they differ.
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
  }
}

TEST(Npz, RefusesDamagedArchivesWithoutReadingPastThem) {
  const std::string stored = fixture("stored.npz");
  const std::string deflated = fixture("deflated.npz");
  // The central directory entry of grid.npy: its sizes are at +20 and +24.
  const std::size_t entry = stored.find(std::string("PK\x01\x02", 4));
  // Without this stop, a missing signature would turn the offsets below into writes outside the
  // string.
  ASSERT_NE(entry, std::string::npos);
  std::string lying = stored;
  // Eight bytes cover both sizes, compressed and uncompressed. Each becomes 0x7f7f7f7f, about 2
  // GiB, far more than the archive holds.
  std::memset(lying.data() + entry + 20, 0x7f, 8);
  std::string flipped = stored;
  // This byte lies in the header text of the first .npy entry. A CRC-32 detects every single-bit
  // change, and the expected message shows that the checksum is reported before any fault in the
  // header.
  flipped[stored.find("NUMPY") + 20] ^= 1;
  std::string inflating = deflated;
  const std::size_t deflated_entry = deflated.find(std::string("PK\x01\x02", 4));
  // Only the uncompressed size is changed here; the compressed size stays true. Deflate expands by
  // a factor of about 1032 at most, so the claim can be refused from the two sizes alone.
  std::memset(inflating.data() + deflated_entry + 24, 0x7f, 4);  // claims 2 GiB uncompressed
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // A ZIP end-of-directory record takes 22 bytes when it has no comment, so cutting 30 bytes
  // removes it and the end of the directory before it. For that case just the general part of the
  // message is fixed.
  const std::vector<Case> cases = {
      {"not a zip", "not an archive at all, just text", "a.npz: not a readable .npz archive (no end-of-directory record)"},
      {"too short", "PK", "a.npz: not a readable .npz archive (too short)"},
      {"cut at the end", stored.substr(0, stored.size() - 30), "a.npz: not a readable .npz archive"},
      {"sizes past the file", lying, "a.npz: not a readable .npz archive (entry grid.npy: cut short)"},
      {"checksum", flipped, "a.npz: not a readable .npz archive (entry grid.npy: checksum mismatch)"},
      {"a claimed size deflate cannot reach", inflating,
       "a.npz: not a readable .npz archive (entry grid.npy: claims more data than its compressed bytes can hold)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FormatResult<std::map<std::string, NumberArray>> read = parse_npz("a.npz", c.bytes);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
  }
  // An entry's own fault names the archive and the entry.
  const FormatResult<std::map<std::string, NumberArray>> read = parse_npz("a.npz", fixture("f8.npz"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "a.npz: x.npy: unsupported dtype '<f8' (read: float32 '<f4', int32 '<i4', int64 '<i8'; convert with "
            "astype)");
}

// What write_npy and write_npz write reads back to the same bits and shapes, NaN and
// infinities included; the header is padded so that the data is 64-byte aligned.
TEST(Npy, WhatIsWrittenReadsBackToTheSameBits) {
  // The list holds a negative zero, the smallest denormal, a NaN, an infinity and the largest
  // float, values that a conversion through text or a comparison by value could lose.
  const std::vector<float> values = {-0.0F, 1e-45F, std::nanf(""), -INFINITY, 3.4028235e38F, 1.0F};
  // Both shapes hold the same six values, so one list serves for a matrix and a vector.
  for (const vok_compiler::Shape& shape : {vok_compiler::Shape{2, 3}, vok_compiler::Shape{6}}) {
    std::ostringstream npy;
    write_npy(npy, {values, shape});
    // Subtracting the 6 * 4 = 24 data bytes leaves the header, and its size must be a multiple of
    // 64.
    EXPECT_EQ((npy.str().size() - values.size() * 4) % 64, 0U);
    const NumberArray read = parse_npy("w.npy", npy.str()).value();
    EXPECT_EQ(bits(read.values), bits(values));
    EXPECT_EQ(read.shape, shape);
  }
  std::ostringstream npz;
  const std::vector<float> one = {4.0F};
  // The second name contains a slash and must come back whole as a key. Its empty shape makes it a
  // scalar, which is why it carries exactly one value.
  ASSERT_TRUE(write_npz(npz, {{"y", {values, {3, 2}}}, {"z/1", {one, {}}}}));
  const std::map<std::string, NumberArray> read = parse_npz("w.npz", npz.str()).value();
  ASSERT_EQ(read.size(), 2U);
  EXPECT_EQ(bits(read.at("y").values), bits(values));
  EXPECT_EQ(read.at("y").shape, (vok_compiler::Shape{3, 2}));
  EXPECT_EQ(read.at("z/1").values, one);
  EXPECT_EQ(read.at("z/1").shape, vok_compiler::Shape{});
}

}  // namespace

}  // namespace vok_formats::tests
