// A fixed set of threads that run the parts of one job at a time, for the evaluator when
// its caller asks for threads. The caller's thread works too; nothing runs between jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vok_compiler {

class WorkerPool {
 public:
  // Starts threads - 1 workers (none for 0 or 1). A worker the system refuses to start
  // is done without: the pool then runs its jobs on fewer threads.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads a job runs on, the caller's included.
  [[nodiscard]] std::size_t threads() const { return workers_.size() + 1; }

  // Calls part(i) once for every i < parts, spread over the threads, and returns when
  // every call has returned. `part` must not throw.
  void run(std::size_t parts, const std::function<void(std::size_t)>& part);

 private:
  void work();
  // Claims and runs parts of the current job until none is left.
  void drain(const std::function<void(std::size_t)>& part, std::size_t parts);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* part_ = nullptr;  // the current job
  std::size_t parts_ = 0;
  std::size_t next_ = 0;         // the next part to claim
  std::size_t busy_ = 0;         // workers still on the current job
  std::uint64_t generation_ = 0;  // counts jobs, so a worker joins each one once
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace vok_compiler
