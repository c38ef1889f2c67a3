#include "output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <streambuf>
#include <vector>

namespace vokc {

namespace {

std::string reason(int error) { return std::strerror(error); }

// A stream buffer over a file descriptor that remembers the first write error.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
  }
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;
  ~DescriptorBuffer() override = default;

  // 0 while every byte has been written, else the errno of the first failure.
  [[nodiscard]] int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return drain() ? 0 : -1; }

 private:
  bool drain() {
    const char* next = pbase();
    while (error_ == 0 && next < pptr()) {
      const ssize_t written = ::write(descriptor_, next, static_cast<std::size_t>(pptr() - next));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        break;
      }
      next += written;
    }
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return error_ == 0;
  }

  int descriptor_;
  int error_ = 0;
  std::array<char, 1 << 16> buffer_{};
};

// Runs `write` into `descriptor` and closes it; the errno of the first failure, or 0.
int write_descriptor(int descriptor, const std::function<void(std::ostream&)>& write) {
  int error = 0;
  {
    DescriptorBuffer buffer(descriptor);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    error = buffer.error();
    if (error == 0 && !out) error = EIO;
  }
  if (::close(descriptor) != 0 && error == 0) error = errno;
  return error;
}

// The temporary file that a signal must remove: its name lives in a fixed buffer that
// the handler may read, and `pending` says whether the name is in use.
std::array<char, PATH_MAX + 16> g_temporary{};
volatile std::sig_atomic_t g_pending = 0;
constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_temporary_and_die(int signal) {
  if (g_pending != 0) ::unlink(g_temporary.data());
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installs the handler while alive; restores what was there before.
class SignalGuard {
 public:
  SignalGuard() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = remove_temporary_and_die;
      sigemptyset(&action.sa_mask);
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
  }
  ~SignalGuard() {
    g_pending = 0;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  std::array<struct sigaction, kSignals.size()> previous_{};
};

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file that `path` finally names: the end of its chain of symbolic links, which
// need not exist yet. Fails for a loop or an unreadable link.
ToolResult<std::string> final_target(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    std::vector<char> link(PATH_MAX + 1);
    const ssize_t length = ::readlink(current.c_str(), link.data(), link.size() - 1);
    if (length < 0) return failure("cannot write " + path + ": " + reason(errno));
    const std::string target(link.data(), static_cast<std::size_t>(length));
    current = target.starts_with('/') ? target : directory_of(current) + "/" + target;
  }
  return failure("cannot write " + path + ": " + reason(ELOOP));
}

ToolResult<void> write_standard_output(const std::function<void(std::ostream&)>& write) {
  write(std::cout);
  std::cout.flush();
  if (!std::cout) return failure("cannot write to standard output");
  return {};
}

}  // namespace

ToolResult<void> write_output(const std::string& path,
                              const std::function<void(std::ostream&)>& write) {
  if (path.empty() || path == "-") return write_standard_output(write);

  // A device, FIFO or terminal is written as it is: replacing it would destroy it.
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (descriptor < 0) return failure("cannot write " + path + ": " + reason(errno));
    if (const int error = write_descriptor(descriptor, write); error != 0) {
      return failure("cannot write " + path + ": " + reason(error));
    }
    return {};
  }

  const ToolResult<std::string> target = final_target(path);
  if (!target) return std::unexpected(target.error());
  const std::string pattern = directory_of(*target) + "/.vokc-XXXXXX";
  if (pattern.size() >= g_temporary.size()) return failure("cannot write " + path + ": " + reason(ENAMETOOLONG));

  const SignalGuard guard;
  std::memcpy(g_temporary.data(), pattern.c_str(), pattern.size() + 1);
  g_pending = 1;
  const int descriptor = ::mkstemp(g_temporary.data());
  if (descriptor < 0) {
    g_pending = 0;
    return failure("cannot write " + path + ": " + reason(errno));
  }
  const std::string temporary(g_temporary.data());
  const auto give_up = [&](int error) {
    ::unlink(temporary.c_str());
    g_pending = 0;
    return failure("cannot write " + path + ": " + reason(error));
  };

  // The replaced file's mode and owner; a new file gets the mode a new file would have.
  if (exists) {
    ::fchmod(descriptor, existing.st_mode & 07777);
    if (::fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
      // Without the right to give the file away the owner stays the process's own.
      if (::fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid) != 0) {
        // and without the right to the group, the group stays the process's too.
      }
    }
    ::fchmod(descriptor, existing.st_mode & 07777);  // chown may have cleared set-id bits
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor, static_cast<mode_t>(0666) & ~mask);
  }

  int error = 0;
  try {
    error = write_descriptor(descriptor, write);
  } catch (...) {
    // Out of memory while writing: no partial file stays behind.
    ::unlink(temporary.c_str());
    g_pending = 0;
    throw;
  }
  if (error != 0) return give_up(error);
  if (::rename(temporary.c_str(), target->c_str()) != 0) return give_up(errno);
  g_pending = 0;
  return {};
}

}  // namespace vokc
