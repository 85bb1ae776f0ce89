#pragma once

// Long core calls that Ctrl-C can stop. The interpreter runs signal handlers only on the main thread and
// only between bytecodes, so a core loop on that thread would never see a pending KeyboardInterrupt. On
// the main thread the call therefore runs on a helper thread of ours while the calling thread waits in
// short slices, running the interpreter's signal handlers between them; a handler that raises sets the
// call's cancellation flag, and once the core has stopped its exception is raised in place of any result.
// Elsewhere a signal cannot reach the call, which runs on the calling thread as before.

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "orvane_py/helpers/pybind.hpp"

#include "orvane_progress/progress.hpp"

namespace orvane_py::helpers {

// Whether the interpreter lock stays released while the core runs (the usual case) or is kept by the
// waiting thread, for calls whose documentation says they hold it.
enum class Lock { Release, Keep };

namespace detail {

// Whether signal handlers can run on the calling thread (the interpreter's main thread).
bool handles_signals();

// Runs `job(context)` on a helper thread and waits for it, every slice running the signal handlers and
// setting `cancel` when one raises. Returns after the job has finished; raises the handler's exception
// then (as pybind11::error_already_set). Called with the interpreter lock held.
void run_watched(void (*job)(void*), void* context, std::atomic<bool>& cancel, Lock lock);

}  // namespace detail

// Runs `f(progress)`, where `progress` carries a cancellation flag that a pending KeyboardInterrupt (or
// any exception a signal handler raises) sets; the core must poll it and stop. That exception is then
// raised, whatever the core returned. `f` must not touch Python objects. Called with the lock held.
template <class F>
auto interruptible(F&& f, Lock lock = Lock::Release)
    -> std::invoke_result_t<F&, const orvane_progress::Progress&> {
  using R = std::invoke_result_t<F&, const orvane_progress::Progress&>;
  std::atomic<bool> cancel{false};
  const orvane_progress::Progress progress = orvane_progress::Progress::create(nullptr, &cancel);
  if (!detail::handles_signals()) {
    if (lock == Lock::Keep) return f(progress);
    pybind11::gil_scoped_release release;
    return f(progress);
  }
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto body = [&] {
      try {
        f(progress);
      } catch (...) {
        error = std::current_exception();
      }
    };
    detail::run_watched([](void* c) { (*static_cast<decltype(body)*>(c))(); }, &body, cancel, lock);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    auto body = [&] {
      try {
        result.emplace(f(progress));
      } catch (...) {
        error = std::current_exception();
      }
    };
    detail::run_watched([](void* c) { (*static_cast<decltype(body)*>(c))(); }, &body, cancel, lock);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace orvane_py::helpers
