#include "json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "vok_formats/formats.hpp"

namespace vok_formats {

namespace {

using nlohmann::json;

// "line 3, column 5" of the byte at `offset` (columns count bytes from 1).
std::string position_of(const std::string& text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Finds what the parser must never see: a NUL byte (which it takes for the end of the
// text) and brackets nested deeper than the limit. Brackets inside strings do not count.
FormatResult<void> prescan(const std::string& path, const std::string& text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
    return failure(path + ": " + position_of(text, nul) + ": unexpected NUL byte");
  }
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) {
        return failure(path + ": " + position_of(text, i) + ": arrays and objects nested deeper than " +
                       std::to_string(kMaxJsonDepth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

// The double to keep for a number written as `text` with the nearest double `value`:
// converting it to float must give the float nearest to the decimal itself. The two
// differ only when `value` lies exactly halfway between two floats while the decimal
// does not, and one step towards the decimal settles that.
double float_faithful(double value, const std::string& text) {
  const float wanted = std::strtof(text.c_str(), nullptr);
  for (int step = 0; step < 2 && static_cast<float>(value) != wanted && !std::isnan(wanted); ++step) {
    value = std::nextafter(value, wanted > static_cast<float>(value) ? INFINITY : -INFINITY);
  }
  return value;
}

}  // namespace

std::string pointer_component(std::string_view key) {
  std::string component;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80 && ++characters > kExcerptCharacters) {
      return component + "...";
    }
    if (c == '~') {
      component += "~0";
    } else if (c == '/') {
      component += "~1";
    } else {
      component += c;
    }
  }
  return component;
}

namespace {

// The parser's id of a number beyond the double range.
constexpr int kNumberOverflow = 406;

// Builds the document from the parser's events, refusing duplicate keys.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(const std::string& text) : text_(text) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  // The parser reports only negative integers and -0 here; -0 becomes -0.0, as written
  // with a fraction.
  bool number_integer(json::number_integer_t value) { return add(value == 0 ? json(-0.0) : json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return add(json(float_faithful(value, text)));
  }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }  // JSON text holds none
  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& key) {
    Level& level = levels_.back();
    if (level.value->contains(key)) {
      error_ = pointer() + "/" + pointer_component(key) + ": duplicate key " + quoted_excerpt(key);
      return false;
    }
    level.key = std::move(key);
    return true;
  }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& error) {
    // A number too large for any value read here is a wrong value, not a syntax error:
    // named by the pointer it would have had and by where it begins.
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&error) != nullptr && error.id == kNumberOverflow) {
      const std::string at = next_pointer();
      error_ = (at.empty() ? "top level" : at) + ": " +
               position_of(text_, position - std::min(position, token.size())) + ": number " +
               cut_token(token) + " out of range";
      return false;
    }
    // what() reads "[json.exception.parse_error.101] parse error at line 3, column 5:
    // ..."; keep what follows the bracketed id and the words "parse error at".
    std::string message = error.what();
    if (const auto bracket = message.find("] "); bracket != std::string::npos) message.erase(0, bracket + 2);
    for (const std::string_view prefix : {"parse error at ", "parse error: "}) {
      if (message.starts_with(prefix)) message.erase(0, prefix.size());
    }
    // The message quotes the last token read, which may be a whole long string.
    if (const std::string cut = cut_token(token); cut != token) {
      if (const auto at = message.find(token); at != std::string::npos) message.replace(at, token.size(), cut);
    }
    error_ = message;
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Level {
    json* value = nullptr;
    std::string component;  // this container's JSON pointer component in its parent
    std::string key;        // the key of the next value, in an object
  };

  // Places a finished value in the innermost open container. Containers only grow
  // while open and innermost, so the pointers held in `levels_` stay valid.
  json* place(json value, std::string& component) {
    if (levels_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *levels_.back().value;
    if (parent.is_array()) {
      component = std::to_string(parent.size());
      parent.push_back(std::move(value));
      return &parent.back();
    }
    component = pointer_component(levels_.back().key);
    return &(parent[levels_.back().key] = std::move(value));
  }

  bool add(json value) {
    std::string ignored;
    place(std::move(value), ignored);
    return true;
  }

  bool open(json container) {
    if (levels_.size() >= kMaxJsonDepth) {  // the prescan stops this first
      error_ = "arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    Level level;
    level.value = place(std::move(container), level.component);
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  std::string pointer() const {
    std::string text;
    for (std::size_t i = 1; i < levels_.size(); ++i) text += "/" + levels_[i].component;
    return text;
  }

  // The pointer of the value the parser reads next.
  std::string next_pointer() const {
    if (levels_.empty()) return "";
    const json& parent = *levels_.back().value;
    return pointer() + "/" +
           (parent.is_array() ? std::to_string(parent.size()) : pointer_component(levels_.back().key));
  }

  // A token for a message: at most kExcerptCharacters characters, then "..." when cut.
  static std::string cut_token(const std::string& token) {
    const std::size_t keep = vok_compiler::utf8_prefix_bytes(token, kExcerptCharacters);
    return keep < token.size() ? token.substr(0, keep) + "..." : token;
  }

  const std::string& text_;
  json root_;
  std::vector<Level> levels_;
  std::string error_;
};

}  // namespace

FormatResult<json> parse_json(const std::string& path, const std::string& text) {
  if (FormatResult<void> scanned = prescan(path, text); !scanned) return std::unexpected(scanned.error());
  DocumentBuilder builder(text);
  // Strict: anything but white space after the document is a syntax error.
  if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
    return failure(path + ": " + builder.error());
  }
  return std::move(builder.root());
}

std::string quoted_excerpt(std::string_view text) {
  const std::size_t end = vok_compiler::utf8_prefix_bytes(text, kExcerptCharacters);
  std::ostringstream out;
  write_json_string(out, text.substr(0, end));
  if (end < text.size()) out << "...";
  return out.str();
}

std::string excerpt(const json& value) {
  if (value.is_string()) return quoted_excerpt(value.get_ref<const std::string&>());
  if (value.is_array() || value.is_object()) return value.type_name();
  return value.dump();
}

}  // namespace vok_formats
