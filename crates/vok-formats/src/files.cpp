/*
 * Reads a whole file as raw bytes; a failure to open it comes back as the path with the system's
 * reason.
 */
#include "vok_formats/files.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vok_formats {

FormatResult<std::string> read_file(const std::string& path) {
  std::error_code ignored;
  // A directory may open as a stream on some systems, so it is refused up front with the text of
  // EISDIR.
  if (std::filesystem::is_directory(path, ignored)) {
    return failure(path + ": cannot open: " + std::strerror(EISDIR));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure(path + ": cannot open: " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return failure(path + ": cannot read: " + std::strerror(errno));
  return content.str();
}

}  // namespace vok_formats
