// Linked into a bench built without the library it compares against: says so before any row, on stderr
// so that a bench printing JSON on stdout stays readable.

#include <cstdio>

namespace {

[[maybe_unused]] const bool noted = [] {
  std::fprintf(stderr, "%s: built without %s (not found, or ORVANE_BENCH_ANCHORS=OFF): ours run alone\n",
               ORVANE_BENCH_NAME, ORVANE_BENCH_ABSENT);
  return true;
}();

}  // namespace
