/*
 * Rewrites one terminal line in place, on request or from a background thread that reports elapsed
 * seconds. Callers and that thread share the stream and flags under one mutex. Stopping joins the
 * thread before erasing, so no late tick follows.
 */
#include "progress.hpp"

#include <unistd.h>

#include <iostream>

namespace vokc {

ProgressLine::ProgressLine() : ProgressLine(std::cerr, ::isatty(STDERR_FILENO) == 1) {}

ProgressLine::ProgressLine(std::ostream& out, bool shown) : out_(&out), shown_(shown) {}

ProgressLine::~ProgressLine() { stop(); }

void ProgressLine::show(std::string_view text) {
  if (!shown_) return;
  const std::lock_guard lock(mutex_);
  // Back to the start of the line, the text, then the rest of any longer line erased.
  *out_ << '\r' << text << "\033[K" << std::flush;
  written_ = true;
}

void ProgressLine::tick(std::string_view step, std::uint64_t seconds) {
  show(std::string(step) + " (" + std::to_string(seconds) + " s)");
}

void ProgressLine::clock(std::string step, std::chrono::milliseconds delay) {
  // Assigning to a still joinable std::thread would terminate the process.
  stop();
  if (!shown_) return;
  stopping_ = false;
  clock_ = std::thread([this, step = std::move(step), delay] {
    const auto start = std::chrono::steady_clock::now();
    auto next = start + delay;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
      // show() locks this same non-recursive mutex, so keeping it held across tick() would
      // deadlock.
      lock.unlock();
      tick(step, static_cast<std::uint64_t>(seconds.count()));
      lock.lock();
      // Stepping from the planned time avoids drift: a 1 s delay schedules ticks at 1, 2, 3 s.
      next += std::chrono::seconds(1);
    }
  });
}

void ProgressLine::stop() {
  if (clock_.joinable()) {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    clock_.join();
  }
  const std::lock_guard lock(mutex_);
  if (written_) *out_ << "\r\033[K" << std::flush;
  written_ = false;
}

}  // namespace vokc
