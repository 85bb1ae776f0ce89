#pragma once

#include "orvane_py/helpers/pybind.hpp"

namespace orvane_py::helpers {

// Process-wide borrows of NumPy memory, keyed by the array that owns the buffer (so every view of one
// buffer counts as the same array): any number of readers or one writer. A binding that reads an
// argument array holds a read borrow for the call; one that writes into a caller's array holds a write
// borrow, so a reader and a writer of the same buffer cannot overlap while the interpreter lock is
// released. A conflict raises RuntimeError ("Already mutably borrowed" / "Already borrowed").
class ArrayReadBorrow {
 public:
  explicit ArrayReadBorrow(const pybind11::array& a);
  ~ArrayReadBorrow();
  ArrayReadBorrow(const ArrayReadBorrow&) = delete;
  ArrayReadBorrow& operator=(const ArrayReadBorrow&) = delete;

 private:
  const void* key_;
};

class ArrayWriteBorrow {
 public:
  explicit ArrayWriteBorrow(const pybind11::array& a);
  ~ArrayWriteBorrow();
  ArrayWriteBorrow(const ArrayWriteBorrow&) = delete;
  ArrayWriteBorrow& operator=(const ArrayWriteBorrow&) = delete;

 private:
  const void* key_;
};

}  // namespace orvane_py::helpers
