/*
 * Reads .npy arrays and .npz archives into number arrays, and writes float arrays in both forms.
 * An archive is read from its end: the end record leads to the directory, each directory entry to
 * its data, and the unpacked, checksummed bytes go through the same parser as a single .npy file.
 * Sizes claimed by the input are compared with the bytes at hand before memory is reserved for
 * them. Writing shares one header builder, and the archive writer adds up all sizes before it puts
 * out the first byte.
 */
#include "vok_formats/npy.hpp"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <limits>

namespace vok_formats {

namespace {

using vok_compiler::saturating_mul;
using vok_compiler::Shape;

constexpr std::string_view kMagic = "\x93NUMPY";

// Little-endian integers from bytes the caller has checked are there.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended, and
  // widening to 64 bits first lets the shift reach 56 for an eight-byte field.
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// The header of a .npy file: a Python dict literal such as
//   {'descr': '<f4', 'fortran_order': False, 'shape': (4, 16), }
// read by a small scanner that takes exactly the forms numpy writes.
class HeaderScanner {
 public:
  // Only a view is kept, so the header text must outlive the scanner; the fields it returns are
  // copies.
  explicit HeaderScanner(std::string_view text) : text_(text) {}

  struct Fields {
    std::string descr;
    bool fortran_order = false;
    Shape shape;
  };

  // Keys may come in any order, but each of the three must appear exactly once: a repeated key
  // fails its `!descr`, `!order` or `!shape` test and falls through to the final else, like an
  // unknown one.
  std::optional<Fields> fields() {
    Fields fields;
    bool descr = false;
    bool order = false;
    bool shape = false;
    if (!take('{')) return std::nullopt;
    while (!take('}')) {
      const std::optional<std::string> key = string();
      if (!key || !take(':')) return std::nullopt;
      if (*key == "descr" && !descr) {
        const std::optional<std::string> value = string();
        if (!value) return std::nullopt;
        fields.descr = *value;
        descr = true;
      } else if (*key == "fortran_order" && !order) {
        if (word("True")) {
          fields.fortran_order = true;
        } else if (!word("False")) {
          return std::nullopt;
        }
        order = true;
      } else if (*key == "shape" && !shape) {
        if (!tuple(fields.shape)) return std::nullopt;
        shape = true;
      } else {
        return std::nullopt;
      }
      // The closing brace is only looked at, not taken, so that the loop condition consumes it.
      // This accepts the dict with or without a comma after its last entry.
      if (!take(',') && !peek('}')) return std::nullopt;
    }
    // numpy pads the header with spaces and a newline; beyond that padding nothing may follow the
    // dict.
    skip_space();
    if (at_ != text_.size() || !descr || !order || !shape) return std::nullopt;
    return fields;
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n')) ++at_;
  }
  bool peek(char c) {
    skip_space();
    return at_ < text_.size() && text_[at_] == c;
  }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }
  // Matches a prefix only: "Truex" passes here, but the comma or brace expected next is then not
  // found and the header is refused.
  bool word(std::string_view w) {
    skip_space();
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  std::optional<std::string> string() {
    skip_space();
    if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return std::nullopt;
    const char quote = text_[at_];
    // The string runs to the next quote of the kind that opened it; a backslash has no special
    // meaning.
    const std::size_t end = text_.find(quote, at_ + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string value(text_.substr(at_ + 1, end - at_ - 1));
    at_ = end + 1;
    return value;
  }
  // "()", "(5,)", "(4, 16)"; dimensions are decimal, each within 64 bits.
  bool tuple(Shape& shape) {
    if (!take('(')) return false;
    while (!take(')')) {
      skip_space();
      const std::size_t start = at_;
      std::uint64_t value = 0;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(text_[at_] - '0');
        // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so
        // far, a next digit 5 gives exactly 2^64 - 1 and passes, while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++at_;
      }
      // At least one digit is needed, which refuses "(,)" and a negative dimension.
      if (at_ == start) return false;
      shape.push_back(value);
      if (!take(',') && !peek(')')) return false;
    }
    return true;
  }

  std::string_view text_;
  // Index of the next unread character. It moves only past characters already seen to be there, so
  // it never exceeds text_.size() and the substr in word() cannot throw.
  std::size_t at_ = 0;
};

// The element types read, by their numpy descr.
enum class Element { F4, I4, I8 };

// Matches the descr as a whole, so only these three little-endian forms pass. The later tests
// merely choose the most helpful message for a refusal.
FormatResult<Element> element_of(const std::string& where, const std::string& descr) {
  if (descr == "<f4") return Element::F4;
  if (descr == "<i4") return Element::I4;
  if (descr == "<i8") return Element::I8;
  if (descr.starts_with('>')) {
    return failure(where + ": big-endian data ('" + descr + "') is not read; save it little-endian");
  }
  if (descr.find('O') != std::string::npos) return failure(where + ": object arrays are not read");
  return failure(where + ": unsupported dtype '" + descr +
                 "' (read: float32 '<f4', int32 '<i4', int64 '<i8'; convert with astype)");
}

// Writes a shape as Python does: "()", "(5,)", "(4, 16)". The comma in the one-element form makes
// it a tuple, which matters because npy_header puts this text in the file.
std::string shape_text(const Shape& shape) {
  std::string text = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

// The file is six magic bytes, a major and a minor version byte, the header length, the header and
// the data. Each length is checked before the bytes behind it are touched, and the minor version
// is ignored.
FormatResult<NumberArray> parse_npy(const std::string& path, std::string_view bytes) {
  // Ten bytes cover the magic, the version and a two-byte length, so bytes[6] below can be read.
  if (bytes.size() < 10 || bytes.substr(0, kMagic.size()) != kMagic) {
    return failure(path + ": not a .npy file (no \\x93NUMPY at the start)");
  }
  const int major = static_cast<unsigned char>(bytes[6]);
  if (major < 1 || major > 3) return failure(path + ": unsupported .npy format version " + std::to_string(major));
  const std::size_t length_size = major == 1 ? 2 : 4;
  if (bytes.size() < 8 + length_size) return failure(path + ": the header is cut short");
  const std::uint64_t header_size = little_endian(bytes, 8, length_size);
  const std::size_t data_start = 8 + length_size;
  // Subtracting from the file size, already known to be at least data_start, avoids a sum that
  // could overflow.
  if (header_size > bytes.size() - data_start) return failure(path + ": the header is cut short");
  const std::optional<HeaderScanner::Fields> fields =
      HeaderScanner(bytes.substr(data_start, header_size)).fields();
  if (!fields) return failure(path + ": the header is not a dict of descr, fortran_order and shape");
  if (fields->fortran_order) {
    return failure(path + ": Fortran-order arrays are not read; save it in C order (np.ascontiguousarray)");
  }
  const FormatResult<Element> element = element_of(path, fields->descr);
  if (!element) return std::unexpected(element.error());
  const std::size_t item = *element == Element::I8 ? 8 : 4;
  // Starts at 1 so that the empty shape "()" counts as one element. The product saturates, so huge
  // dimensions cannot wrap round to a small count that happens to fit the data.
  std::uint64_t count = 1;
  for (const std::uint64_t dimension : fields->shape) count = saturating_mul(count, dimension);
  // Checked against the bytes there are before anything is allocated.
  const std::string_view data = bytes.substr(data_start + header_size);
  // The sizes must match exactly, so surplus bytes are refused as well as missing ones. Shape (4,
  // 16) of '<f4' needs 64 * 4 = 256 bytes.
  if (const std::uint64_t needed = saturating_mul(count, item); needed != data.size()) {
    return failure(path + ": shape " + shape_text(fields->shape) + " of '" + fields->descr + "' needs " +
                   (needed == UINT64_MAX ? std::string("2^64 or more") : std::to_string(needed)) +
                   " bytes of data, the file holds " + std::to_string(data.size()));
  }
  NumberArray array;
  array.shape = fields->shape;
  array.values.resize(count);
  if (*element == Element::F4) {
    // The size check above makes data.size() equal to count * 4, so the copy fills the values
    // exactly. The test avoids handing memcpy a null pointer for an empty array.
    if (!data.empty()) std::memcpy(array.values.data(), data.data(), data.size());
    if constexpr (std::endian::native == std::endian::big) {
      for (float& value : array.values) value = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(value)));
    }
    return array;
  }
  // Filled only for the integer types; a float array returns above with `integers` untouched.
  array.integers.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t raw = little_endian(data, i * item, item);
    // Four-byte values pass through int32_t to regain their sign: 0xffffffff becomes -1, where
    // widening it directly would give 4294967295.
    array.integers[i] = item == 4 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(raw))
                                  : static_cast<std::int64_t>(raw);
    // A float holds whole numbers exactly only up to 2^24, so 16777217 becomes 16777216 here while
    // `integers` keeps the exact value.
    array.values[i] = static_cast<float>(array.integers[i]);
  }
  return array;
}

namespace {

// Signatures as little_endian and put handle them: 0x04034b50 stands in the file as the bytes 50
// 4b 03 04.
constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// Deflate never shrinks data more than about 1032 to 1: a larger claimed size is a lie.
constexpr std::uint64_t kDeflateRatio = 1032;

// The zip checksum (CRC-32) of `bytes`, continuing from `crc` (that of what came before).
std::uint32_t crc_of(std::string_view bytes, std::uint32_t crc = 0) {
  uLong running = crc;
  for (std::size_t done = 0; done < bytes.size();) {
    // zlib takes its length as a uInt, so longer input is fed in parts, each continuing the
    // running checksum.
    const std::size_t part = std::min<std::size_t>(bytes.size() - done, std::numeric_limits<uInt>::max());
    running = crc32(running, reinterpret_cast<const Bytef*>(bytes.data() + done), static_cast<uInt>(part));
    done += part;
  }
  return static_cast<std::uint32_t>(running);
}

// Inflates raw deflate data into exactly `size` bytes, or nothing.
std::optional<std::string> inflated(std::string_view compressed, std::uint64_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is how zip
  // entries hold it.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::size_t in_done = 0;
  std::size_t out_done = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    const std::size_t in_part = std::min<std::size_t>(compressed.size() - in_done, std::numeric_limits<uInt>::max());
    const std::size_t out_part = std::min<std::size_t>(out.size() - out_done, std::numeric_limits<uInt>::max());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + in_done));
    stream.avail_in = static_cast<uInt>(in_part);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + out_done);
    stream.avail_out = static_cast<uInt>(out_part);
    status = inflate(&stream, Z_NO_FLUSH);
    in_done += in_part - stream.avail_in;
    out_done += out_part - stream.avail_out;
    // A round that neither reads nor writes a byte means cut-off input or a full buffer; turning
    // it into an error ends the loop.
    if (status == Z_OK && stream.avail_in == in_part && stream.avail_out == out_part) status = Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  // Both tests count: the stream must reach its own end, and it must have filled the promised
  // size.
  if (status != Z_STREAM_END || out_done != out.size()) return std::nullopt;
  return out;
}

// The zip64 extended sizes and offset of a central directory entry, each read only where
// the 32-bit field holds its marker 0xffffffff, in the order the format gives them.
bool zip64_fields(std::string_view extra, std::uint64_t& uncompressed, std::uint64_t& compressed,
                  std::uint64_t& offset) {
  // Each record is a two-byte id, a two-byte size and that many bytes. Records with other ids are
  // skipped, and the first one with id 1 decides the result.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = little_endian(extra, at, 2);
    const std::uint64_t size = little_endian(extra, at + 2, 2);
    if (size > extra.size() - at - 4) return false;
    if (id == 1) {
      std::size_t field = at + 4;
      for (std::uint64_t* value : {&uncompressed, &compressed, &offset}) {
        if (*value != 0xffffffff) continue;
        if (field + 8 > at + 4 + size) return false;
        *value = little_endian(extra, field, 8);
        field += 8;
      }
      return true;
    }
    at += 4 + size;
  }
  // Without a zip64 record the 32-bit values stand, unless one of them is the marker, whose real
  // value would then be unknown.
  return uncompressed != 0xffffffff && compressed != 0xffffffff && offset != 0xffffffff;
}

}  // namespace

// Sizes, method and checksum are taken from the directory; the local header serves only to find
// where the data starts. The first bad entry fails the whole archive. The map's keys are the entry
// names without ".npy".
FormatResult<std::map<std::string, NumberArray>> parse_npz(const std::string& path, std::string_view bytes) {
  const auto broken = [&](const std::string& what) { return failure(path + ": not a readable .npz archive (" + what + ")"); };
  // The end-of-directory record: the last one within its largest distance from the end.
  constexpr std::size_t kEndSize = 22;
  if (bytes.size() < kEndSize) return broken("too short");
  std::size_t end = bytes.size() - kEndSize;
  const std::size_t lowest = bytes.size() - std::min(bytes.size(), kEndSize + 0xffff);
  while (little_endian(bytes, end, 4) != kEndOfDirectory) {
    // Tested before the decrement, so `end` never passes below `lowest` or wraps at 0. The search
    // goes backwards because a comment of up to 0xffff bytes may follow the record.
    if (end == lowest) return broken("no end-of-directory record");
    --end;
  }
  const std::uint64_t entries = little_endian(bytes, end + 10, 2);
  std::uint64_t directory = little_endian(bytes, end + 16, 4);
  const std::uint64_t directory_size = little_endian(bytes, end + 12, 4);
  if (directory > end || directory_size > end - directory) return broken("directory outside the file");

  std::map<std::string, NumberArray> arrays;
  for (std::uint64_t entry = 0; entry < entries; ++entry) {
    constexpr std::size_t kCentralSize = 46;
    if (directory + kCentralSize > end || little_endian(bytes, directory, 4) != kCentralHeader) {
      return broken("directory entry " + std::to_string(entry) + " is damaged");
    }
    const auto method = static_cast<std::uint16_t>(little_endian(bytes, directory + 10, 2));
    const auto crc = static_cast<std::uint32_t>(little_endian(bytes, directory + 16, 4));
    std::uint64_t compressed = little_endian(bytes, directory + 20, 4);
    std::uint64_t uncompressed = little_endian(bytes, directory + 24, 4);
    const std::uint64_t name_size = little_endian(bytes, directory + 28, 2);
    const std::uint64_t extra_size = little_endian(bytes, directory + 30, 2);
    const std::uint64_t comment_size = little_endian(bytes, directory + 32, 2);
    std::uint64_t offset = little_endian(bytes, directory + 42, 4);
    if (directory + kCentralSize + name_size + extra_size + comment_size > end) {
      return broken("directory entry " + std::to_string(entry) + " is damaged");
    }
    const std::string name(bytes.substr(directory + kCentralSize, name_size));
    if (!zip64_fields(bytes.substr(directory + kCentralSize + name_size, extra_size), uncompressed, compressed,
                      offset)) {
      return broken("entry " + name + ": damaged zip64 sizes");
    }
    // Moves on to the next entry now; from here on only the values already copied out describe the
    // current one.
    directory += kCentralSize + name_size + extra_size + comment_size;

    const std::string where = path + ": " + name;
    if (!name.ends_with(".npy")) return failure(where + ": not a .npy entry");
    constexpr std::size_t kLocalSize = 30;
    // A zip64 offset can be any 64-bit number, so it is compared with the file size first and the
    // subtraction cannot wrap.
    if (offset > bytes.size() || bytes.size() - offset < kLocalSize ||
        little_endian(bytes, offset, 4) != kLocalHeader) {
      return broken("entry " + name + ": no local header");
    }
    // The local header has its own name and extra lengths, and its extra field may differ in size
    // from the directory's, so both are read again here.
    const std::uint64_t start = offset + kLocalSize + little_endian(bytes, offset + 26, 2) +
                                little_endian(bytes, offset + 28, 2);
    if (start > bytes.size() || compressed > bytes.size() - start) return broken("entry " + name + ": cut short");
    const std::string_view stored = bytes.substr(start, compressed);
    std::string data;
    if (method == kStored) {
      if (uncompressed != compressed) return broken("entry " + name + ": stored sizes differ");
    } else if (method == kDeflated) {
      // Runs before inflated() reserves the claimed size. Ten compressed bytes may claim at most
      // 10 * 1032 + 64 = 10384; the 64 leaves room for very small entries.
      if (uncompressed > saturating_mul(compressed, kDeflateRatio) + 64) {
        return broken("entry " + name + ": claims more data than its compressed bytes can hold");
      }
      std::optional<std::string> out = inflated(stored, uncompressed);
      if (!out) return broken("entry " + name + ": the compressed data is damaged");
      data = std::move(*out);
    } else {
      return failure(where + ": compression method " + std::to_string(method) +
                     " is not read (stored and deflated are)");
    }
    // Stored data is parsed in place without a copy; inflated data is viewed in `data`, which
    // lives to the end of this round.
    const std::string_view content = method == kStored ? stored : std::string_view(data);
    if (crc_of(content) != crc) return broken("entry " + name + ": checksum mismatch");
    FormatResult<NumberArray> array = parse_npy(where, content);
    if (!array) return std::unexpected(array.error());
    const std::string key = name.substr(0, name.size() - 4);
    if (!arrays.emplace(key, std::move(*array)).second) return failure(where + ": the archive holds it twice");
  }
  return arrays;
}

namespace {

// The bytes of a .npy file before its data.
std::string npy_header(const Shape& shape) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': " + shape_text(shape) + ", }";
  // Padded with spaces and ended by a newline so that the data starts 64-byte aligned.
  const bool wide = dict.size() + 1 + 10 >= 65536;
  // Everything before the dict: magic, two version bytes and a length of two bytes, or of four
  // once the header no longer fits 16 bits.
  const std::size_t prefix = wide ? 12 : 10;
  // For shape (4, 16) the dict has 60 characters: 10 + 60 + 1 = 71, so 57 spaces are added and the
  // data starts at byte 128. The length written below, 118, includes the padding and the newline.
  dict += std::string((64 - (prefix + dict.size() + 1) % 64) % 64, ' ') + '\n';
  std::string header(kMagic);
  header += static_cast<char>(wide ? 2 : 1);
  header += '\0';
  for (std::size_t i = 0; i < prefix - 8; ++i) header += static_cast<char>((dict.size() >> (8 * i)) & 0xff);
  return header + dict;
}

// The reverse of little_endian. Bits above `size` bytes are dropped silently, so write_npz checks
// its totals before using it.
void put(std::string& out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string_view bytes_of(std::span<const float> values) {
  return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}

}  // namespace

// The header is made from the shape alone, so the caller must pass as many values as the shape
// multiplies out to.
void write_npy(std::ostream& out, const FloatArray& array) {
  static_assert(std::endian::native == std::endian::little, "the .npy writer writes native floats as '<f4'");
  out << npy_header(array.shape);
  out << bytes_of(array.values);
}

FormatResult<void> write_npz(std::ostream& out, const std::vector<std::pair<std::string, FloatArray>>& arrays) {
  // Sizes first: every offset and size must fit the 32-bit fields.
  std::uint64_t total = 0;
  for (const auto& [name, array] : arrays) {
    // 30 and 46 are the fixed parts of the local and directory records, and the 4 is the ".npy"
    // added to each name.
    total += 30 + name.size() + 4 + npy_header(array.shape).size() + array.values.size_bytes();
    total += 46 + name.size() + 4;
  }
  // 22 is the end record. The limits themselves are excluded too, because fields full of ones are
  // the zip64 markers.
  if (total + 22 >= 0xffffffff || arrays.size() >= 0xffff) {
    return failure("the outputs make an .npz of 4 GiB or more, which this writer does not write");
  }
  std::string directory;
  std::uint64_t offset = 0;
  for (const auto& [name, array] : arrays) {
    const std::string entry = name + ".npy";
    const std::string header = npy_header(array.shape);
    const std::uint64_t size = header.size() + array.values.size_bytes();
    // The checksum covers the header and then the values, as one run of bytes, so the header's
    // result is the starting point for the data.
    const std::uint32_t crc = crc_of(bytes_of(array.values), crc_of(header));
    // Version 2.0, no flags, stored, no time (1980-01-01).
    std::string local;
    put(local, kLocalHeader, 4);
    put(local, 20, 2);
    put(local, 0, 2);
    put(local, kStored, 2);
    put(local, 0, 2);
    // A zip date packs years since 1980, month and day as year * 512 + month * 32 + day, so 0 + 32
    // + 1 = 0x21.
    put(local, 0x21, 2);
    put(local, crc, 4);
    // Compressed and uncompressed size are the same for a stored entry.
    put(local, size, 4);
    put(local, size, 4);
    put(local, entry.size(), 2);
    put(local, 0, 2);
    local += entry;
    put(directory, kCentralHeader, 4);
    put(directory, 20, 2);
    // The 26 bytes after the local signature, from the version needed to the extra length, have
    // the same layout in the directory entry. Changing the local fields above therefore changes
    // both records.
    directory += local.substr(4, 26);
    put(directory, 0, 2);  // comment
    put(directory, 0, 2);  // disk
    put(directory, 0, 2);  // internal attributes
    put(directory, 0, 4);  // external attributes
    // Must be written before `offset` advances below: it is where this entry's local header
    // begins.
    put(directory, offset, 4);
    directory += entry;
    out << local << header << bytes_of(array.values);
    offset += local.size() + size;
  }
  std::string end;
  put(end, kEndOfDirectory, 4);
  put(end, 0, 4);
  // The count is stored twice, for this disk and for the whole archive, which are the same here.
  put(end, arrays.size(), 2);
  put(end, arrays.size(), 2);
  put(end, directory.size(), 4);
  // After the loop `offset` is the sum of all entries, which is where the directory starts. With
  // no arrays it is 0 and the file is just this 22-byte record, which parse_npz reads as an empty
  // map.
  put(end, offset, 4);
  put(end, 0, 2);
  out << directory << end;
  return {};
}

}  // namespace vok_formats
