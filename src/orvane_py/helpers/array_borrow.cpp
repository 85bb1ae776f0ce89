/*
 * Keeps one mutex-guarded table from buffer owner to borrow state: a guard's constructor takes its
 * entry or raises, and its destructor gives it back. An absent key means the buffer is unborrowed.
 */
#include "orvane_py/helpers/array_borrow.hpp"

#include <mutex>
#include <unordered_map>

#include "orvane_py/helpers/args.hpp"

namespace py = pybind11;

namespace orvane_py::helpers {

namespace {

// > 0: readers; −1: one writer. Guards may be released on threads without the interpreter lock.
std::mutex g_mutex;
std::unordered_map<const void*, int>& table() {
  static auto* t = new std::unordered_map<const void*, int>();
  return *t;
}

// Follows `base` through views of views to the last NumPy array. The key is that array's bare
// address with no reference kept, so the caller must keep the array alive while the guard exists.
const void* owner_key(const py::array& a) {
  py::object current = py::reinterpret_borrow<py::object>(a);
  while (true) {
    py::object base = py::reinterpret_borrow<py::array>(current).base();
    if (!base || base.is_none() || !py::isinstance<py::array>(base)) return current.ptr();
    current = base;
  }
}

}  // namespace

ArrayReadBorrow::ArrayReadBorrow(const py::array& a) : key_(owner_key(a)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  int& state = table()[key_];
  if (state < 0) {
    raise(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ++state;
}

ArrayReadBorrow::~ArrayReadBorrow() {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = table().find(key_);
  // The last reader must erase the entry, because a writer tests only whether one exists, not its
  // count.
  if (it != table().end() && --it->second == 0) table().erase(it);
}

ArrayWriteBorrow::ArrayWriteBorrow(const py::array& a) : key_(owner_key(a)) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto [it, inserted] = table().try_emplace(key_, -1);
  if (!inserted) raise(PyExc_RuntimeError, "Already borrowed");
}

ArrayWriteBorrow::~ArrayWriteBorrow() {
  std::lock_guard<std::mutex> lock(g_mutex);
  table().erase(key_);
}

}  // namespace orvane_py::helpers
