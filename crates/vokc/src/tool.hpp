// What every part of the tool shares: its exit statuses and the error it passes up to
// main, which prints the message on standard error and exits with the status.
#pragma once

#include <expected>
#include <string>

namespace vokc {

// The process exit statuses, as documented in the tool's help.
enum class Status : int {
  Ok = 0,
  Failure = 1,  // the graph, its file, the memory plan or an output file failed
  Usage = 2,    // the command line is wrong
};

struct ToolError {
  Status status = Status::Failure;
  std::string message;  // one line, without the "vokc: " prefix
};

template <class T>
using ToolResult = std::expected<T, ToolError>;

[[nodiscard]] inline std::unexpected<ToolError> failure(std::string message) {
  return std::unexpected(ToolError{Status::Failure, std::move(message)});
}

[[nodiscard]] inline std::unexpected<ToolError> usage_error(std::string message) {
  return std::unexpected(ToolError{Status::Usage, std::move(message)});
}

}  // namespace vokc
