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

// How long either side spins before it sleeps: a handover through a sleeping thread costs tens of
// microseconds, more than many calls take, while back-to-back calls find the other side still awake.
constexpr auto kSpin = std::chrono::microseconds(200);

enum State : int { kIdle, kPosted, kDone };

// Spins until `state` holds `wanted` or kSpin has passed; true when it holds.
bool spin_for(const std::atomic<int>& state, int wanted) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (state.load(std::memory_order_acquire) == wanted) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
    __builtin_ia32_pause();
  }
}

// One helper thread, kept for the next call: a thread start per call would cost more than most calls.
struct Worker {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> state{kIdle};
  void (*job)(void*) = nullptr;
  void* context = nullptr;

  void loop() {
    for (;;) {
      if (!spin_for(state, kPosted)) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return state.load(std::memory_order_acquire) == kPosted; });
      }
      job(context);  // the job catches everything itself
      {
        const std::lock_guard lock(mutex);
        state.store(kDone, std::memory_order_release);
      }
      changed.notify_all();
    }
  }

  void post(void (*run)(void*), void* c) {
    job = run;
    context = c;
    {
      const std::lock_guard lock(mutex);
      state.store(kPosted, std::memory_order_release);
    }
    changed.notify_all();
  }

  // Waits up to `slice` for the job to end; true when it has (the worker is then idle again).
  bool wait_done(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, slice, [this] { return state.load(std::memory_order_acquire) == kDone; });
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
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  bool raised = false;
  PyThreadState* released = lock == Lock::Release ? PyEval_SaveThread() : nullptr;
  w.post(job, context);
  // A short call ends while this thread is still awake.
  const bool finished = spin_for(w.state, kDone);
  while (!finished) {
    if (w.wait_done(kSlice)) break;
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
  w.state.store(kIdle, std::memory_order_relaxed);
  give_back(w);
  if (raised) {
    PyErr_Restore(type, value, trace);
    throw pybind11::error_already_set();
  }
}

}  // namespace orvane_py::helpers::detail
