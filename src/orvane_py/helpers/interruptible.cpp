#include "orvane_py/helpers/interruptible.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane_py::helpers::detail {

namespace {

// Well inside the tenth of a second within which a pending signal must be seen.
constexpr auto kSlice = std::chrono::milliseconds(40);

// One helper thread, kept for the next call: a thread start per call would cost more than most calls.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  void (*job)(void*) = nullptr;
  void* context = nullptr;
  bool done = false;

  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return job != nullptr; });
      void (*const run)(void*) = job;
      void* const c = context;
      lock.unlock();
      run(c);  // the job catches everything itself
      lock.lock();
      job = nullptr;
      done = true;
      changed.notify_all();
    }
  }
};

// Idle workers. Only the main thread takes and returns them (with the interpreter lock, or from a signal
// handler that it runs itself), so no lock guards the list. Workers are never freed: a forked child, which
// has none of their threads, starts a list of its own and leaves the old one behind.
std::vector<Worker*>* idle = nullptr;

void forget_workers_after_fork() { idle = nullptr; }

Worker& take_worker() {
  static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, forget_workers_after_fork) == 0; }();
  (void)registered;
  if (idle == nullptr) idle = new std::vector<Worker*>();
  if (!idle->empty()) {
    Worker* w = idle->back();
    idle->pop_back();
    return *w;
  }
  auto* w = new Worker();
  std::thread(&Worker::loop, w).detach();
  return *w;
}

void give_back(Worker& w) {
  if (idle == nullptr) idle = new std::vector<Worker*>();
  idle->push_back(&w);
}

}  // namespace

bool handles_signals() { return _PyOS_IsMainThread() != 0; }

void run_watched(void (*job)(void*), void* context, std::atomic<bool>& cancel, Lock lock) {
  Worker& w = take_worker();
  {
    const std::lock_guard guard(w.mutex);
    w.job = job;
    w.context = context;
    w.done = false;
  }
  w.changed.notify_all();

  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  bool raised = false;
  PyThreadState* released = lock == Lock::Release ? PyEval_SaveThread() : nullptr;
  for (;;) {
    {
      std::unique_lock wait(w.mutex);
      if (w.changed.wait_for(wait, kSlice, [&] { return w.done; })) break;
    }
    if (raised) continue;  // one exception is enough; later signals wait for the next bytecode
    if (released != nullptr) PyEval_RestoreThread(released);
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&type, &value, &trace);
      raised = true;
      cancel.store(true, std::memory_order_relaxed);
    }
    if (released != nullptr) released = PyEval_SaveThread();
  }
  if (released != nullptr) PyEval_RestoreThread(released);
  give_back(w);
  if (raised) {
    PyErr_Restore(type, value, trace);
    throw pybind11::error_already_set();
  }
}

}  // namespace orvane_py::helpers::detail
