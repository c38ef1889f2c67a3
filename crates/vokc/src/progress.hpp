// The progress line of a long step: one line on standard error, rewritten in place and
// cleared when the step ends, shown only when standard error is a terminal (so that logs
// and tests see nothing). Import, fit, compile and run show theirs through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace vokc {

class ProgressLine {
 public:
  // Writes to standard error when it is a terminal, else nowhere.
  ProgressLine();
  // Writes to `out` when `shown`, else nowhere.
  ProgressLine(std::ostream& out, bool shown);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  // Stops the clock and clears the line when anything was shown.
  ~ProgressLine();

  [[nodiscard]] bool shown() const { return shown_; }

  // Replaces the line with `text`. Safe to call while the clock runs.
  void show(std::string_view text);

  // Shows "{step} ({seconds} s)": what the clock shows once a second.
  void tick(std::string_view step, std::uint64_t seconds);

  // Starts a clock that, from `delay` on, shows `step` with the seconds since this call
  // once a second, until stop() or the end of the line: a step that ends sooner shows
  // nothing.
  void clock(std::string step, std::chrono::milliseconds delay = std::chrono::seconds(1));

  // Stops the clock and clears the line.
  void stop();

 private:
  std::ostream* out_;
  bool shown_;
  bool written_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread clock_;
};

}  // namespace vokc
