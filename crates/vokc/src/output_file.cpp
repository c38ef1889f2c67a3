#include "output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

namespace vokc {

namespace {

std::string reason(int error) { return std::strerror(error); }

// Creates an empty, uniquely named file beside `path` and returns its name.
ToolResult<std::string> make_temporary_beside(const std::string& path) {
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int descriptor = ::mkstemp(name.data());
  if (descriptor < 0) return failure("cannot write " + path + ": " + reason(errno));
  // mkstemp makes the file private; give it the permissions a new file would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(descriptor, static_cast<mode_t>(0666) & ~mask);
  ::close(descriptor);
  return std::string(name.data());
}

}  // namespace

ToolResult<void> write_output(const std::string& path,
                              const std::function<void(std::ostream&)>& write) {
  if (path.empty()) {
    write(std::cout);
    std::cout.flush();
    if (!std::cout) return failure("cannot write to standard output");
    return {};
  }

  const ToolResult<std::string> temporary = make_temporary_beside(path);
  if (!temporary) return std::unexpected(temporary.error());
  {
    std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
    if (out) write(out);
    out.flush();
    if (!out) {
      const int error = errno;
      std::remove(temporary->c_str());
      return failure("cannot write " + path + ": " + reason(error));
    }
  }
  if (std::rename(temporary->c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary->c_str());
    return failure("cannot write " + path + ": " + reason(error));
  }
  return {};
}

}  // namespace vokc
