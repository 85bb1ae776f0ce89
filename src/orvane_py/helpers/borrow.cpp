/*
 * Implements the guards on one atomic counter: a conflicting borrow raises at once instead of
 * waiting, and since a constructor that throws never runs its destructor, the state is left
 * untouched.
 */
#include "orvane_py/helpers/borrow.hpp"

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::helpers {

BorrowFlag::Shared::Shared(const BorrowFlag& flag) : flag_(flag) {
  int s = flag_.state_.load();
  do {
    // A failed exchange reloads `s`, so a writer that got in meanwhile is caught here.
    if (s < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag_.state_.compare_exchange_weak(s, s + 1));
}

BorrowFlag::Shared::~Shared() { flag_.state_.fetch_sub(1); }

BorrowFlag::Exclusive::Exclusive(const BorrowFlag& flag) : flag_(flag) {
  int expected = 0;
  if (!flag_.state_.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
}

BorrowFlag::Exclusive::~Exclusive() { flag_.state_.store(0); }

}  // namespace orvane_py::helpers
