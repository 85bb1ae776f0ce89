// SiftWriteQueue: .sift saves as tasks on the process-wide pool, collected in submission order.

#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/io_args.hpp"
#include "orvane_py/io/sift_convert.hpp"
#include "orvane_sift_format/sift_writer.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace sf = orvane_sift_format;

namespace {

// Stands in for a result when the save ended by an exception; join_oldest's docstring quotes it
// word for word.
constexpr const char* kNoResult = "sift write task panicked before reporting a result";

// Nothing on success, the failure's sentence otherwise.
using SaveResult = std::optional<std::string>;
using Receiver = std::future<SaveResult>;

// Owns everything one save needs, so the worker reaches no Python object and the caller may change
// the dictionary as soon as submit returns.
struct SaveJob {
  std::filesystem::path path;
  sf::SiftData data;
  int level = kDefaultSiftLevel;
  std::promise<SaveResult> sender;
};

// Shares the worker threads of the process-wide pool; never destroyed, so saves still queued at exit
// do not race a destructor.
tbb::task_arena& save_arena() {
  static auto* arena = new tbb::task_arena();
  return *arena;
}

// Runs on a pool thread without the interpreter lock, so it must not touch Python objects or raise
// Python errors; failures travel back only as text through the promise.
void run_save(std::unique_ptr<SaveJob> job) {
  // Taken out of the job first, because the reset below would otherwise destroy the promise before
  // its result is set.
  std::promise<SaveResult> sender = std::move(job->sender);
  SaveResult result;
  try {
    auto written = sf::write_sift(job->path, job->data, job->level);
    if (!written) result = written.error().message();
  } catch (...) {
    // The sender is dropped unset, which the receiver reports as a save that never reported.
    return;
  }
  job.reset();  // the job's data is gone before anyone learns it finished
  // From here the waiting thread may continue, so this has to stay the last step.
  sender.set_value(std::move(result));
}

// Blocks until the save reports; its failure, or the no-result sentence for a closed channel.
SaveResult receive(Receiver& receiver) {
  try {
    // get() empties the future, so each receiver may be passed here only once. A promise destroyed
    // without a value makes get() throw future_error with broken_promise, which the handler turns
    // into the fixed sentence.
    return receiver.get();
  } catch (const std::future_error&) {
    return std::string(kNoResult);
  }
}

// The front of the deque is the oldest uncollected save. Destroying the queue drops the futures
// without waiting, since futures that come from a promise do not block, and saves already enqueued
// still run.
struct PySiftWriteQueue {
  std::deque<Receiver> receivers;
  std::thread::id owner = std::this_thread::get_id();
  h::BorrowFlag borrow;
};

void check_thread(const PySiftWriteQueue& q) {
  if (std::this_thread::get_id() != q.owner) {
    h::raise(PyExc_RuntimeError, "SiftWriteQueue can only be used from the thread that created it");
  }
}

[[noreturn]] void raise_save_failure(const std::string& sentence) { h::raise(PyExc_OSError, sentence); }

using Method = py::object (*)(PySiftWriteQueue&, const py::args&, const py::kwargs&);

// Every method first checks the calling thread, then holds the queue exclusively for the whole call.
template <Method body>
py::object owned(PySiftWriteQueue& q, py::args args, py::kwargs kwargs) {
  // The thread check comes first so that a call from another thread gets the thread error even
  // while the owner is waiting inside join with the interpreter lock released.
  check_thread(q);
  // Covers re-entry on the owning thread, such as Python code run by an argument's conversion
  // calling back into the same queue.
  h::BorrowFlag::Exclusive use(q.borrow);
  return body(q, args, kwargs);
}

// Converts all arguments on the calling thread, then passes one self-contained job to the pool and
// keeps only its future.
py::object submit(PySiftWriteQueue& q, const py::args& args, const py::kwargs& kwargs) {
  auto a = h::bind_args("SiftWriteQueue.submit()", {h::req("path"), h::req("data"), h::opt("zstd_level")}, args,
                        kwargs);
  auto job = std::make_unique<SaveJob>();
  job->path = path_arg(a, 0);
  const py::dict dict = dict_arg(a, 1);
  job->level = zstd_level_arg(a, 2, kDefaultSiftLevel);
  job->data = sift_data_from_dict(dict);
  // The future must be taken before the job is handed over, because run_save may move the promise
  // away at once.
  Receiver receiver = job->sender.get_future();
  // The task functor is copied by some tbb paths; the shared pointer hands the one job to the run.
  auto shared = std::make_shared<std::unique_ptr<SaveJob>>(std::move(job));
  // run_save takes the inner pointer, leaving the shared one empty, so copies of the functor that
  // live longer keep no arrays in memory.
  save_arena().enqueue([shared] { run_save(std::move(*shared)); });
  q.receivers.push_back(std::move(receiver));
  return py::none();
}

// The future leaves the queue before the wait, so a failed save counts as collected too. With
// three saves of which the second fails, the calls return None, raise, and return None.
py::object join_oldest(PySiftWriteQueue& q, const py::args& args, const py::kwargs& kwargs) {
  h::bind_args("SiftWriteQueue.join_oldest()", {}, args, kwargs);
  if (q.receivers.empty()) return py::none();
  Receiver oldest = std::move(q.receivers.front());
  q.receivers.pop_front();
  // Only the wait runs unlocked; raising the failure needs the interpreter lock and so happens
  // after the lambda.
  const SaveResult result = h::without_gil([&] { return receive(oldest); });
  if (result) raise_save_failure(*result);
  return py::none();
}

// Empties the queue before anyone waits, so it stays empty even when join then raises. The clear
// is needed because moving from the futures leaves their hollow entries in the deque.
std::vector<Receiver> take_all(PySiftWriteQueue& q) {
  std::vector<Receiver> all;
  all.reserve(q.receivers.size());
  for (auto& r : q.receivers) all.push_back(std::move(r));
  q.receivers.clear();
  return all;
}

py::object join(PySiftWriteQueue& q, const py::args& args, const py::kwargs& kwargs) {
  h::bind_args("SiftWriteQueue.join()", {}, args, kwargs);
  std::vector<Receiver> all = take_all(q);
  SaveResult first;
  {
    // The inner scope ends before the raise below, since the lock is taken back only when this
    // object is destroyed.
    py::gil_scoped_release release;
    for (auto& r : all) {
      SaveResult result = receive(r);
      // Does not stop at a failure, as the remaining saves must still be waited for. If saves 2
      // and 4 of four fail, `first` keeps the sentence of 2 and that of 4 is discarded.
      if (result && !first) first = std::move(result);
    }
  }
  if (first) raise_save_failure(*first);
  return py::none();
}

py::object drain(PySiftWriteQueue& q, const py::args& args, const py::kwargs& kwargs) {
  h::bind_args("SiftWriteQueue.drain()", {}, args, kwargs);
  std::vector<Receiver> all = take_all(q);
  {
    py::gil_scoped_release release;
    // wait() fetches nothing and so does not throw a save's failure; a promise dropped unset also
    // makes its future ready, so such a save does not block here.
    for (auto& r : all) r.wait();
  }
  return py::none();
}

}  // namespace

void register_sift_write_queue(py::module_& m) {
  auto cls = h::make_class<PySiftWriteQueue>(
      m, "SiftWriteQueue",
      h::doc({R"doc(SiftWriteQueue()
--

Writes .sift files in the background on the process-wide pool; failures are collected in submission order by join_oldest() and join().

A queue belongs to the thread that made it: every method and pending_count raise RuntimeError "SiftWriteQueue
can only be used from the thread that created it" on any other thread.)doc"}));
  {
    py::options options;
    // Stops pybind11 from putting its own generated signature before the docstring's; the setting
    // ends with this scope.
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
              h::bind_args("SiftWriteQueue()", {}, args, kwargs);
              // The owner is set by the member's initializer during this call, so it is the thread
              // running the constructor.
              return std::make_unique<PySiftWriteQueue>();
            }),
            h::doc({R"doc(__init__(self)
--

An empty queue, bound to the creating thread.

Returns: None.)doc"}));
  }
  // Registered through `owned`, as any method that uses the queue must be to get the thread check
  // and the exclusive borrow.
  h::def_method(cls, "submit", &owned<&submit>,
                h::doc({R"doc(submit(path, data, zstd_level=5)
--

Copies the feature dictionary and starts saving it; returns at once.

Parameters: path: the target .sift file, a str or path-like; data: the feature dictionary, as write_sift
takes it; zstd_level (default 5): zstd level of every entry, a 32-bit int.
Returns: None; the save's own failure is raised later by join_oldest or join.
Conventions: )doc", h::docs::kSiftKeypoints, R"doc(.
Raises: )doc", h::docs::kSiftConvertRaises, R"doc( (at once, with nothing queued); TypeError if data is not a dict.)doc"}));
  h::def_method(cls, "join_oldest", &owned<&join_oldest>,
                h::doc({R"doc(join_oldest()
--

Waits for the oldest pending save and raises its failure.

Returns: None, also for an empty queue.
Raises: OSError with the writer's sentence when that save failed, or "sift write task panicked before
reporting a result".)doc"}));
  h::def_method(cls, "join", &owned<&join>,
                h::doc({R"doc(join()
--

Waits for every pending save and raises the first failure in submission order.

Returns: None once every save has finished; the queue is then empty.
Raises: OSError with the sentence of the first save that failed; later failures are dropped.)doc"}));
  h::def_method(cls, "drain", &owned<&drain>,
                h::doc({R"doc(drain()
--

Waits for every pending save and discards the results, for clean-up paths.

Returns: None, never raising for a save; no save of this queue is running afterwards.)doc"}));
  h::def_readonly(
      cls, "pending_count",
      [](const PySiftWriteQueue& q) {
        // This getter does not pass through `owned`, so it repeats the thread check itself; a
        // shared borrow is enough because it only reads the size.
        check_thread(q);
        h::BorrowFlag::Shared use(q.borrow);
        return q.receivers.size();
      },
      h::doc({R"doc(Saves submitted and not yet collected.

Returns: int, the saves not yet collected by join_oldest, join or drain, finished or not.)doc"}));
}

}  // namespace orvane_py::io
