#pragma once

#include <atomic>

namespace orvane_py::helpers {

// The borrow flag every class instance carries: any number of readers or one writer. A binding that
// runs without the interpreter lock keeps its borrow for the whole call, so a conflicting access from
// another thread fails with RuntimeError instead of racing.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  // A copied or moved value starts unborrowed.
  BorrowFlag(const BorrowFlag&) {}
  BorrowFlag& operator=(const BorrowFlag&) { return *this; }

  class Shared {
   public:
    explicit Shared(const BorrowFlag& flag);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    const BorrowFlag& flag_;
  };

  class Exclusive {
   public:
    explicit Exclusive(const BorrowFlag& flag);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    const BorrowFlag& flag_;
  };

 private:
  // > 0: that many readers; −1: one writer.
  mutable std::atomic<int> state_{0};
};

}  // namespace orvane_py::helpers
