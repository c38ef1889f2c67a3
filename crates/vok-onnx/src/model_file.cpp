#include "model_file.hpp"

namespace vok_onnx::detail {

namespace {

// Field numbers of the path to an initializer's raw bytes: ModelProto.graph,
// GraphProto.initializer, TensorProto.raw_data.
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kGraphInitializer = 5;
constexpr std::uint64_t kTensorRawData = 9;

enum WireType : std::uint64_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// One field of a message: its number and wire type, where it starts (its tag) and ends,
// and where a length-delimited field's value starts.
struct Field {
  std::uint64_t number = 0;
  std::uint64_t type = 0;
  std::size_t start = 0;
  std::size_t value = 0;
  std::size_t end = 0;
};

// Reads the fields of the message in bytes [begin, end) of `data`, one at a time.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, std::size_t begin, std::size_t end)
      : data_(data), at_(begin), end_(end) {}

  [[nodiscard]] bool done() const { return at_ == end_; }

  // The next field, or nothing when the bytes are not a field this walk knows.
  std::optional<Field> next() {
    Field field;
    field.start = at_;
    const std::optional<std::uint64_t> tag = varint();
    if (!tag) return std::nullopt;
    field.number = *tag >> 3;
    field.type = *tag & 7;
    if (field.number == 0) return std::nullopt;
    switch (field.type) {
      case kVarint:
        if (!varint()) return std::nullopt;
        break;
      case kFixed64:
        if (end_ - at_ < 8) return std::nullopt;
        at_ += 8;
        break;
      case kFixed32:
        if (end_ - at_ < 4) return std::nullopt;
        at_ += 4;
        break;
      case kLengthDelimited: {
        const std::optional<std::uint64_t> length = varint();
        if (!length || *length > end_ - at_) return std::nullopt;
        field.value = at_;
        at_ += static_cast<std::size_t>(*length);
        break;
      }
      default:
        return std::nullopt;  // groups, or not a wire type
    }
    field.end = at_;
    return field;
  }

 private:
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return std::nullopt;
      const std::uint8_t byte = data_[at_++];
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::span<const std::uint8_t> data_;
  std::size_t at_;
  std::size_t end_;
};

void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

class Slimmer {
 public:
  Slimmer(std::span<const std::uint8_t> file, std::uint64_t threshold) : file_(file), threshold_(threshold) {}

  std::optional<SlimModel> run() {
    if (!message(0, file_.size(), kModelGraph, &Slimmer::graph, result_.message)) return std::nullopt;
    return std::move(result_);
  }

 private:
  using Part = bool (Slimmer::*)(std::size_t, std::size_t, std::string&);

  void copy(std::size_t begin, std::size_t end, std::string& out) const {
    out.append(reinterpret_cast<const char*>(file_.data()) + begin, end - begin);
  }

  // Copies the message in [begin, end) to `out`, each length-delimited field numbered
  // `inner` rewritten by `part`.
  bool message(std::size_t begin, std::size_t end, std::uint64_t inner, Part part, std::string& out) {
    Reader reader(file_, begin, end);
    while (!reader.done()) {
      const std::optional<Field> field = reader.next();
      if (!field) return false;
      if (field->number != inner || field->type != kLengthDelimited) {
        copy(field->start, field->end, out);
        continue;
      }
      std::string rewritten;
      if (!(this->*part)(field->value, field->end, rewritten)) return false;
      append_varint(out, (inner << 3) | kLengthDelimited);
      append_varint(out, rewritten.size());
      out += rewritten;
    }
    return true;
  }

  bool graph(std::size_t begin, std::size_t end, std::string& out) {
    return message(begin, end, kGraphInitializer, &Slimmer::tensor, out);
  }

  // An initializer: copied without its raw data when that is large and given once.
  bool tensor(std::size_t begin, std::size_t end, std::string& out) {
    const std::size_t index = initializers_++;
    Reader reader(file_, begin, end);
    std::optional<Field> raw;
    std::size_t raw_fields = 0;
    while (!reader.done()) {
      const std::optional<Field> field = reader.next();
      if (!field) return false;
      if (field->number == kTensorRawData) {
        ++raw_fields;
        if (field->type == kLengthDelimited) raw = field;
      }
    }
    if (raw_fields != 1 || !raw || raw->end - raw->value < threshold_) {
      copy(begin, end, out);
      return true;
    }
    copy(begin, raw->start, out);
    copy(raw->end, end, out);
    result_.moved.push_back({index, raw->value, raw->end - raw->value});
    return true;
  }

  std::span<const std::uint8_t> file_;
  std::uint64_t threshold_;
  std::size_t initializers_ = 0;
  SlimModel result_;
};

}  // namespace

std::optional<SlimModel> slim_model(std::span<const std::uint8_t> file, std::uint64_t threshold) {
  return Slimmer(file, threshold).run();
}

}  // namespace vok_onnx::detail
