/*
 * Maps files read-only and hands out spans that point straight into the mappings, without copying.
 * A tensor's entry is parsed, its path confined to the model's folder, its file mapped on first
 * use and its range checked against the mapping and the file's present size. The spans are valid
 * only while the ExternalData that owns the mappings lives. From a span, file_of leads back to its
 * mapping, so that check can be repeated before a later read. Failures come back as error values:
 * MappedFile leaves its messages without the tensor's name, and ExternalData puts it in front.
 */
#include "external_data.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include "vok_compiler/checked_arithmetic.hpp"

namespace vok_onnx::detail {

namespace {

// The unexpected value converts to a Result of whatever type the caller returns, so one helper
// serves them all.
std::unexpected<vok_compiler::CompileError> refuse(std::string message) {
  return std::unexpected(vok_compiler::CompileError::graph(std::move(message)));
}

// Resolves links and dot components. realpath needs the path to exist, so a missing file also
// gives nothing.
std::optional<std::string> real_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Accepts digits only: no sign, space or empty text. Nineteen digits are at most
// 9999999999999999999, below the 64-bit limit of about 1.8e19, so the sum cannot wrap.
std::optional<std::uint64_t> unsigned_value(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// A relative path of ordinary components: not absolute, no "..", no empty text, no NUL.
bool plain_relative(const std::string& location) {
  // A NUL would end the path early once it is passed on as a C string, so the name opened would
  // differ from the one checked.
  if (location.empty() || location.front() == '/' || location.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= location.size()) {
    const std::size_t slash = location.find('/', start);
    const std::size_t end = slash == std::string::npos ? location.size() : slash;
    // Compares whole components: "a/../w.bin" is refused, while "w..bin" passes.
    if (location.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

vok_compiler::Result<std::unique_ptr<MappedFile>> MappedFile::open(const std::string& path,
                                                                  const std::string& location) {
  // Checked before opening: opening a FIFO for reading waits for a writer. Opened without
  // waiting all the same, and checked again, in case the path changed in between.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return refuse("cannot read");
  if (!S_ISREG(status.st_mode)) return refuse("not a regular file");
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return refuse("cannot read");
  // Asks the open descriptor, not the path, so the answer concerns the very file that will be
  // mapped, and st_size is refreshed for the mapping's length.
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return refuse("not a regular file");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* data = nullptr;
  // mmap refuses a length of zero, so an empty file keeps a null pointer and size 0, and the
  // destructor unmaps nothing for it.
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (data == MAP_FAILED) {
      ::close(descriptor);
      return refuse("cannot read");
    }
  }
  // The object now owns descriptor and mapping. The constructor is private, which rules out
  // make_unique.
  return std::unique_ptr<MappedFile>(
      new MappedFile(descriptor, static_cast<const std::uint8_t*>(data), size, location));
}

MappedFile::~MappedFile() {
  if (size_ > 0) munmap(const_cast<std::uint8_t*>(data_), size_);
  ::close(descriptor_);
}

vok_compiler::Result<void> MappedFile::check(std::span<const std::uint8_t> bytes) const {
  // The offset in the file just past the last byte wanted: 100 bytes starting at 4096 need a file
  // of at least 4196 bytes. A file that has grown passes.
  const auto end = static_cast<std::uint64_t>(bytes.data() + bytes.size() - data_);
  struct stat status {};
  if (fstat(descriptor_, &status) != 0) return refuse(location_ + ": cannot read");
  if (static_cast<std::uint64_t>(status.st_size) < end) {
    return refuse(location_ + ": cut short since it was opened (" +
                  std::to_string(status.st_size) + " bytes, " + std::to_string(end) + " needed)");
  }
  return {};
}

vok_compiler::Result<std::span<const std::uint8_t>> ExternalData::bytes_of(const onnx::TensorProto& tensor,
                                                                            const std::string& what) {
  std::string location;
  // An absent offset means the start of the file; an absent length means everything from the
  // offset on.
  std::optional<std::uint64_t> offset = 0;
  std::optional<std::uint64_t> length;
  for (const onnx::StringStringEntryProto& entry : tensor.external_data()) {
    if (entry.key() == "location") location = entry.value();
    if (entry.key() == "offset") offset = unsigned_value(entry.value());
    if (entry.key() == "length") length = unsigned_value(entry.value());
    // Must be caught here, since an empty length would later be taken for an absent one and read
    // to the end of the file.
    if (entry.key() == "length" && !length) return refuse(what + ": external data length is not a number");
  }
  if (!offset) return refuse(what + ": external data offset is not a number");
  if (folder_.empty()) return refuse(what + ": external data needs the model's folder (import the model file by its path)");
  if (!plain_relative(location)) {
    return refuse(what + ": external data file " + location + " is not a path inside the model's folder");
  }
  // The folder is resolved too, so that the prefix test below compares two real paths.
  if (real_folder_.empty()) {
    const std::optional<std::string> resolved = real_path(folder_);
    if (!resolved) return refuse(what + ": external data folder " + folder_ + " cannot be read");
    real_folder_ = *resolved;
  }
  // Symbolic links are resolved before the check, so none leads outside the folder.
  const std::optional<std::string> file = real_path(folder_ + "/" + location);
  if (!file) return refuse(what + ": external data file " + location + ": cannot read");
  // The closing slash keeps a sibling out: "/models-old/w.bin" starts with "/models" but not with
  // "/models/".
  const std::string inside = real_folder_ == "/" ? real_folder_ : real_folder_ + "/";
  if (!file->starts_with(inside)) {
    return refuse(what + ": external data file " + location + " is not a path inside the model's folder");
  }
  // Keyed by the real path, so tensors that reach one file by different names share a mapping.
  auto mapped = files_.find(*file);
  if (mapped == files_.end()) {
    vok_compiler::Result<std::unique_ptr<MappedFile>> opened = MappedFile::open(*file, "external data file " + location);
    if (!opened) return refuse(what + ": external data file " + location + ": " + opened.error().message);
    mapped = files_.emplace(*file, std::move(*opened)).first;
  }
  const std::span<const std::uint8_t> bytes = mapped->second->bytes();
  // Tested before the subtraction, which would wrap otherwise. With 100 bytes and offset 40, 60
  // are available: length 60 passes, 61 is refused.
  if (*offset > bytes.size()) return refuse(what + ": external data beyond the end of " + location);
  const std::uint64_t available = bytes.size() - *offset;
  const std::uint64_t size = length.value_or(available);
  if (size > available) return refuse(what + ": external data beyond the end of " + location);
  // The importer reads some of these bytes now (integers, small constants).
  const std::span<const std::uint8_t> range = bytes.subspan(*offset, size);
  if (vok_compiler::Result<void> intact = mapped->second->check(range); !intact) {
    return refuse(what + ": " + intact.error().message);
  }
  return range;
}

vok_compiler::Result<std::optional<std::span<const std::uint8_t>>> ExternalData::in_model_file(
    const onnx::TensorProto& tensor, const std::string& what) const {
  // Looked up by the tensor's address, so a copy of the tensor is not found. Finding nothing is an
  // ordinary answer, not a refusal.
  const auto found = in_model_file_.find(&tensor);
  if (found == in_model_file_.end()) return std::nullopt;
  if (vok_compiler::Result<void> intact = model_file_->check(found->second); !intact) {
    return refuse(what + ": " + intact.error().message);
  }
  return found->second;
}

const MappedFile* ExternalData::file_of(std::span<const std::uint8_t> bytes) const {
  // Addresses are compared as integers because ordering pointers into unrelated objects is not
  // defined by the language.
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const auto holds = [&](const MappedFile& file) {
    const auto mapped = reinterpret_cast<std::uintptr_t>(file.bytes().data());
    return begin >= mapped && begin + bytes.size() <= mapped + file.bytes().size();
  };
  for (const auto& [path, file] : files_) {
    if (holds(*file)) return file.get();
  }
  // Null when no mapping holds the bytes, as for memory owned by the parsed model.
  return model_file_ != nullptr && holds(*model_file_) ? model_file_.get() : nullptr;
}

void ExternalData::release(std::span<const std::uint8_t> bytes) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Rounds the start up and the end down, since a partly covered page may hold a neighbour's
  // bytes. With pages of 4096, bytes 5000 to 13000 release only 8192 to 12288; a range without a
  // whole page releases nothing.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (page > 0 && last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace vok_onnx::detail
