/*
 * Runs the numbered parts of one job on the calling thread and a fixed set of workers. run
 * publishes the job under mutex_, raises generation_ to let the workers in, and claims parts
 * beside them through drain. It returns when busy_ is back at 0, so part stays valid for as long
 * as a worker uses it. One run has to end before the next starts, as both would share next_ and
 * busy_.
 */
#include "worker_pool.hpp"

#include <new>
#include <system_error>

namespace vok_compiler {

WorkerPool::WorkerPool(unsigned threads) {
  if (threads <= 1) return;
  try {
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer workers than asked for: the jobs still run, on the threads there are.
  } catch (const std::bad_alloc&) {
  }
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void WorkerPool::run(std::size_t parts, const std::function<void(std::size_t)>& part) {
  if (workers_.empty() || parts <= 1) {
    for (std::size_t i = 0; i < parts; ++i) part(i);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    part_ = &part;
    parts_ = parts;
    next_ = 0;
    busy_ = workers_.size();
    ++generation_;
  }
  wake_.notify_all();
  drain(part, parts);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  part_ = nullptr;
}

void WorkerPool::drain(const std::function<void(std::size_t)>& part, std::size_t parts) {
  for (;;) {
    std::size_t claimed = 0;
    {
      const std::lock_guard lock(mutex_);
      if (next_ >= parts) return;
      claimed = next_++;
    }
    part(claimed);
  }
}

void WorkerPool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    const std::function<void(std::size_t)>* part = nullptr;
    std::size_t parts = 0;
    {
      std::unique_lock lock(mutex_);
      // Comparing generations lets a worker that was not yet waiting at the notify still find the
      // job, and keeps it from joining the same job twice.
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      part = part_;
      parts = parts_;
    }
    drain(*part, parts);
    bool last = false;
    {
      const std::lock_guard lock(mutex_);
      last = --busy_ == 0;
    }
    if (last) finished_.notify_one();
  }
}

}  // namespace vok_compiler
