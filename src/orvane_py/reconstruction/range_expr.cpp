// RangeExpr: a set of integers written as sorted, non-overlapping sub-ranges with steps ("1-10:2,15").

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core_base/numeric/siphash13.hpp"
#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/reconstruction/zuvo_reconstruction.hpp"

namespace orvane_py::reconstruction {

namespace h = orvane_py::helpers;

namespace {

using i128 = __int128;

// The bound keeps plain int64 arithmetic on stored values from overflowing: the widest span, from
// -(2^62 - 1) to 2^62 - 1, is 2^63 - 2 and still fits.
constexpr std::int64_t kLimit = std::int64_t{1} << 62;  // every value lies strictly inside (−2^62, 2^62)
// Parser applies this to the items as written, before neighbouring runs merge, so "1,2,3" counts
// as three.
constexpr std::size_t kMaxSubRanges = 10000;
constexpr const char* kOverflow = "Integer overflow: result is outside the 64-bit signed range";

// Holds start <= end, step > 0 and (end - start) divisible by step. The text form, the count, the
// iterator and the membership test all rely on this and do not check it again.
struct SubRange {
  std::int64_t start;
  std::int64_t end;  // always a value of the sub-range
  std::int64_t step;
  // Compares start, end and step, so two ways of splitting the same integers into sub-ranges are
  // unequal.
  bool operator==(const SubRange&) const = default;
};

// The ranges are in ascending order and their spans do not overlap; the binary search in
// __contains__ depends on both. total is derived from them, and finish_total must run after they
// change.
struct RangeValue {
  std::vector<SubRange> ranges;
  std::uint64_t total = 0;
};

// The bound methods only read value, so an expression's hash stays the same for as long as the
// object lives.
struct PyRangeExpr {
  RangeValue value;
  h::BorrowFlag borrow;
};

// Walks the values without materialising them.
struct PyRangeExprIter {
  // The iterator's own copy of the ranges, so it does not depend on the RangeExpr staying alive.
  std::vector<SubRange> ranges;
  std::size_t range = 0;
  // The value the next call will return; it lies in ranges[range] while range is in bounds.
  std::int64_t next = 0;
};

// Both limits are excluded, so the interval is symmetric and negating a value never takes it
// outside.
bool inside(i128 v) { return v > -i128{kLimit} && v < i128{kLimit}; }

// Takes 128-bit arguments so that callers can compute ends and negated steps without overflow; the
// narrowing is done only once all three have passed the test.
SubRange checked(i128 start, i128 end, i128 step) {
  if (!inside(start) || !inside(end) || !inside(step)) h::raise_value_error(kOverflow);
  return {static_cast<std::int64_t>(start), static_cast<std::int64_t>(end), static_cast<std::int64_t>(step)};
}

std::string sub_range_text(const SubRange& r) {
  // The number of steps, one less than the number of values. {1, 9, 2} gives 4 and prints as
  // "1-9:2"; {1, 3, 2} gives 1 and prints as "1,3". A negative end keeps its sign, as in "-5--1",
  // which the parser reads back.
  const std::int64_t n = (r.end - r.start) / r.step;
  if (n == 0) return fmt::format("{}", r.start);
  if (n == 1) return fmt::format("{},{}", r.start, r.end);
  if (r.step == 1) return fmt::format("{}-{}", r.start, r.end);
  return fmt::format("{}-{}:{}", r.start, r.end, r.step);
}

std::string text_of(const RangeValue& v) {
  std::string out;
  for (std::size_t i = 0; i < v.ranges.size(); ++i) {
    if (i) out += ",";
    out += sub_range_text(v.ranges[i]);
  }
  return out;
}

void finish_total(RangeValue& v) {
  v.total = 0;
  // Both ends are included, hence the + 1: {1, 9, 2} counts 8 / 2 + 1 = 5. The spans are disjoint
  // and lie inside the limit, so the sum is at most 2^63 - 1 and cannot wrap.
  for (const auto& r : v.ranges) v.total += static_cast<std::uint64_t>((r.end - r.start) / r.step) + 1;
}

bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Reads left to right with a single position and no backtracking. It keeps a view of the text,
// which must outlive the parser; parse_text holds the trimmed string for that long.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  RangeValue parse() {
    std::vector<SubRange> items;
    for (;;) {
      skip();
      const std::int64_t a = integer();
      skip();
      if (at_end() || peek() == ',') {
        // A lone integer is stored with step 1, which lets consecutive ones join in the merge
        // below: "1,2,3" becomes "1-3".
        items.push_back(checked(a, a, 1));
      } else if (peek() == '-') {
        // This minus is the separator. A further minus belongs to the second number and is taken
        // by integer(), so "-5--1" reads as -5 to -1.
        ++pos_;
        skip();
        const std::int64_t b = integer();
        skip();
        if (!at_end() && peek() == ':') {
          ++pos_;
          skip();
          const std::int64_t step = integer();
          skip();
          if (!at_end() && peek() != ',') unexpected();
          items.push_back(stepped(a, b, step));
        } else if (at_end() || peek() == ',') {
          if (b < a)
            h::raise_value_error(fmt::format("Descending range {}-{} requires a negative step", a, b));
          items.push_back(checked(a, b, 1));
        } else {
          h::raise_value_error(fmt::format("Expected ':' or ',' in '{}'", s_));
        }
      } else {
        // The text cannot be at its end here, as the first branch took that case, so unexpected()
        // has a character to quote.
        unexpected();
      }
      // Tested after each item, so parsing stops at item 10001 instead of collecting the rest.
      if (items.size() > kMaxSubRanges)
        h::raise_value_error(
            fmt::format("Range expression has too many sub-ranges (> {}): '{}'", kMaxSubRanges, s_));
      if (at_end()) break;
      // The branches that get this far leave the position at the end or on a comma, and the end
      // has just been handled. The next round then requires an integer, so "1,,2" is refused.
      ++pos_;  // the comma
    }
    // The overlap and merge steps compare neighbours only, so they need ascending starts.
    // Stability keeps items with equal starts in written order for the overlap message: "5,5-7" is
    // reported as 5 and 5-7.
    std::stable_sort(items.begin(), items.end(),
                     [](const SubRange& x, const SubRange& y) { return x.start < y.start; });
    RangeValue v;
    for (const auto& r : items) {
      if (!v.ranges.empty()) {
        SubRange& cur = v.ranges.back();
        // Compares spans and not values: "1-9:2,2-10:2" is refused although the two share no
        // integer.
        if (cur.end >= r.start)
          h::raise_value_error(fmt::format("Range expression has overlapping ranges: {} and {}",
                                           sub_range_text(cur), sub_range_text(r)));
        // Merges when the next run carries on exactly one step later: "1-3:2,5-7:2" becomes
        // "1-7:2", while "1-3,5-7" stays as two runs.
        if (cur.step == r.step && i128{r.start} == i128{cur.end} + cur.step) {
          cur.end = r.end;
          continue;
        }
      }
      v.ranges.push_back(r);
    }
    finish_total(v);
    return v;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Needs at_end() to be false; the callers test that first.
  char peek() const { return s_[pos_]; }
  void skip() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  [[noreturn]] void unexpected() const {
    h::raise_value_error(fmt::format("Unexpected '{}' in '{}'", std::string(1, peek()), s_));
  }

  // Accepts an optional minus directly followed by digits, so "+5" and "- 5" are both refused.
  std::int64_t integer() {
    if (at_end()) h::raise_value_error(fmt::format("Unexpected end of expression: '{}'", s_));
    const std::size_t begin = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) h::raise_value_error(fmt::format("Unexpected end of expression: '{}'", s_));
    if (peek() < '0' || peek() > '9') h::raise_value_error(fmt::format("Expected integer in '{}'", s_));
    i128 v = 0;
    bool overflow = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      // Capping at 2^64 keeps a very long number from overflowing the 128-bit value. The loop
      // still consumes the remaining digits, so the message quotes the whole number.
      if (v > (i128{1} << 64)) overflow = true, v = i128{1} << 64;
      ++pos_;
    }
    if (s_[begin] == '-') v = -v;
    // The limit here is int64; the tighter 2^62 one is left to checked(). A lone
    // 5000000000000000000 passes here and is then refused there as an overflow.
    if (overflow || v > INT64_MAX || v < INT64_MIN)
      h::raise_value_error(fmt::format("Invalid integer '{}' in '{}'", s_.substr(begin, pos_ - begin), s_));
    return static_cast<std::int64_t>(v);
  }

  SubRange stepped(std::int64_t a, std::int64_t b, std::int64_t step) const {
    // Must come first, as both branches below divide by the step.
    if (step == 0) h::raise_value_error("Step must not be zero");
    if (step > 0) {
      if (a > b) h::raise_value_error("Range: a descending range must have a negative step");
      // Rounds the end down to the last value reached: for 1-10:4, 9 / 4 is 2, so the run ends at
      // 1 + 4 * 2 = 9.
      const i128 last = i128{a} + i128{step} * ((i128{b} - a) / step);
      return checked(a, last, step);
    }
    if (a < b) h::raise_value_error("Range: an ascending range must have a positive step");
    // A descending run counts down from a, so a is kept and the low end is rounded: 10-2:-3
    // reaches 10, 7, 4 and is stored as start 4, end 10, step 3.
    const i128 first = i128{a} + i128{step} * ((i128{a} - b) / -i128{step});
    return checked(first, a, -i128{step});
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

RangeValue parse_text(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos) h::raise_value_error("Empty expression");
  const auto last = text.find_last_not_of(" \t\n\v\f\r");
  const std::string trimmed = text.substr(first, last - first + 1);
  // Tested after trimming, so "1, " is caught too. Without it the parser would report an
  // unexpected end of expression instead.
  if (trimmed.back() == ',')
    h::raise_value_error(fmt::format("Trailing comma in range expression: '{}'", trimmed));
  return Parser(trimmed).parse();
}

// Takes its argument by value because it sorts and deduplicates in place.
RangeValue from_values(std::vector<std::int64_t> values) {
  if (values.empty()) h::raise_value_error("range expression cannot be empty");
  // Checked before any subtraction: the difference of two accepted values fits in int64.
  for (std::int64_t v : values)
    if (!inside(v)) h::raise_value_error(kOverflow);
  std::sort(values.begin(), values.end());
  // std::unique drops only adjacent duplicates, so the sort must come first. A duplicate left in
  // would give a step of 0 and a division by zero in finish_total.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  RangeValue out;
  std::size_t i = 0;
  while (i < values.size()) {
    // A step must stay below 2^62 as well. Values -3 * 2^60 and 3 * 2^60 are each allowed but lie
    // 6 * 2^60 apart, so each becomes its own sub-range.
    if (i + 1 < values.size() && i128{values[i + 1]} - values[i] < i128{kLimit}) {
      // Greedy from the left: the first gap sets the step and the run extends while it repeats.
      // [1, 3, 4, 5] gives 1 and 3 in steps of 2, then 4 and 5 in steps of 1.
      const std::int64_t step = values[i + 1] - values[i];
      std::size_t j = i + 1;
      while (j + 1 < values.size() && values[j + 1] - values[j] == step) ++j;
      out.ranges.push_back({values[i], values[j], step});
      i = j + 1;
    } else {
      out.ranges.push_back({values[i], values[i], 1});
      ++i;
    }
  }
  finish_total(out);
  return out;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v) {
  // The byte order is fixed by the shifts, so the hash does not depend on the machine's
  // endianness.
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Hashes exactly the fields that equal() compares, so equal expressions hash alike. total is left
// out because it follows from the ranges; a change to equality has to be matched here.
std::int64_t hash_of(const RangeValue& v) {
  std::vector<std::uint8_t> bytes;
  put_le(bytes, v.ranges.size());
  for (const auto& r : v.ranges) {
    put_le(bytes, static_cast<std::uint64_t>(r.start));
    put_le(bytes, static_cast<std::uint64_t>(r.end));
    put_le(bytes, static_cast<std::uint64_t>(r.step));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto hashed = static_cast<std::int64_t>(orvane_core_base::numeric::siphash13_zero_key(text));
  // CPython reserves -1 as the error return of a hash function, so it is mapped to -2.
  return hashed == -1 ? -2 : hashed;
}

// An int only; OverflowError past the signed 64-bit range.
std::int64_t strict_i64(py::handle x) {
  // bool is a subclass of int and passes, so True reads as 1; floats, and other objects that
  // merely convert to an int, are refused.
  if (!PyLong_Check(x.ptr()))
    h::raise_type_error(fmt::format("'{}' object cannot be interpreted as an integer", h::type_name(x)));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(x.ptr(), &overflow);
  if (overflow != 0)
    h::raise(PyExc_OverflowError, "Python int too large to convert to a signed 64-bit integer");
  // -1 is both a valid value and the failure return, so the pending error decides which it is.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  return v;
}

bool equal(const PyRangeExpr& a, const PyRangeExpr& b) { return a.value.ranges == b.value.ranges; }

}  // namespace

void add_range_expr_class(py::module_& m) {
  auto cls = h::make_class<PyRangeExpr>(m, "RangeExpr", h::doc({R"doc(RangeExpr(range_str)
--

A set of integers written as a range expression such as "1-10", "1,3,5-7" or "1-10:2".

Items are separated by ",": an integer v, a range a-b with a <= b, or a-b:s in steps of s (a negative step
runs from a down to b and is stored ascending); white space between tokens is ignored and "+" is not. The
expression is sorted, neighbouring runs of one step merge, and str() writes it back in that form ("10-1:-3"
becomes "1-10:3"). len() counts the values, iter() yields them ascending, "in" tests one by binary search,
and == compares the sub-ranges, so RangeExpr("1,3") != RangeExpr.from_list([1, 3]); equal expressions
hash alike in every process.

Parameters: range_str: the expression, a str of at most 10000 sub-ranges, every number strictly between
-2^62 and 2^62.
Raises: ValueError "Empty expression", "Expected integer in '<text>'", "Unexpected '<c>' in '<text>'",
"Descending range <a>-<b> requires a negative step", "Step must not be zero", "Trailing comma in range
expression: '<text>'", "Range expression has overlapping ranges: <r1> and <r2>", "Integer overflow: result
is outside the 64-bit signed range" and the like; TypeError for a range_str that is not a str.)doc"}));
  {
    // The option is undone when this block's scope ends, so it covers the constructor and not the
    // iterator's definitions below.
    py::options options;
    options.disable_function_signatures();
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
              auto a = h::bind_args("RangeExpr()", {h::req("range_str")}, args, kwargs);
              const std::string text = h::convert_arg(a, 0, h::to_str);
              return PyRangeExpr{parse_text(text), {}};
            }),
            py::doc(h::doc({"__init__(self, range_str)\n--\n\nParses range_str.\n\nReturns: None."})));
  }
  // The iterator class lives in the class's scope, not in the submodule.
  auto iter = py::class_<PyRangeExprIter>(
      cls, "PyRangeExprIter", "The iterator of a RangeExpr, yielding its values as ints in ascending order.");
  iter.def("__iter__", [](py::handle self) { return py::reinterpret_borrow<py::object>(self); });
  iter.def("__next__", [](PyRangeExprIter& it) -> std::int64_t {
    // The position stays past the last range once it is reached, so further calls keep raising
    // StopIteration.
    if (it.range >= it.ranges.size()) throw py::stop_iteration();
    const SubRange& r = it.ranges[it.range];
    const std::int64_t v = it.next;
    // end is itself a value of the run, so it is reached exactly: {1, 9, 4} yields 1, 5, 9 and
    // then moves to the next run's start.
    if (v >= r.end) {
      ++it.range;
      if (it.range < it.ranges.size()) it.next = it.ranges[it.range].start;
    } else {
      it.next = v + r.step;
    }
    return v;
  });
  h::def_static(
      cls, "from_list",
      [](py::args args, py::kwargs kwargs) {
        auto a = h::bind_args("RangeExpr.from_list()", {h::req("values")}, args, kwargs);
        const std::vector<std::int64_t> values = h::convert_arg(a, 0, [](py::handle x) {
          // A str is a sequence as well, so it is refused explicitly. Sets and generators are not
          // sequences and get the same TypeError.
          if (PyUnicode_Check(x.ptr()) || !PySequence_Check(x.ptr()))
            h::raise_type_error(
                fmt::format("'{}' object cannot be read as a sequence of integers", h::type_name(x)));
          std::vector<std::int64_t> out;
          for (py::handle item : py::reinterpret_borrow<py::sequence>(x)) out.push_back(strict_i64(item));
          return out;
        });
        return py::cast(PyRangeExpr{from_values(values), {}});
      },
      h::doc({R"doc(from_list(values)
--

The expression of a list of integers, runs of equal steps becoming sub-ranges.

Parameters: values: a sequence (not a str) of ints, each strictly between -2^62 and 2^62; duplicates and
order do not matter.
Returns: RangeExpr; [3, 1, 2, 2] gives "1-3", and [1, 3] the single sub-range "1,3" in steps of 2.
Raises: ValueError "range expression cannot be empty" or "Integer overflow: result is outside the 64-bit
signed range"; TypeError "'<type>' object cannot be read as a sequence of integers" or for an item that is
not an int.)doc"}));
  h::def_method(
      cls, "__str__", [](const PyRangeExpr& self) { return text_of(self.value); }, "__str__(self)\n--\n\n");
  h::def_method(
      cls, "__repr__",
      [](const PyRangeExpr& self) { return fmt::format("RangeExpr(\"{}\")", text_of(self.value)); },
      "__repr__(self)\n--\n\n");
  h::def_method(
      cls, "__len__",
      [](const PyRangeExpr& self) -> py::object {
        if (self.value.total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
          h::raise(PyExc_OverflowError, "the range expression holds more values than a length can state");
        return py::int_(self.value.total);
      },
      "__len__(self)\n--\n\n");
  h::def_method(
      cls, "__iter__",
      [](const PyRangeExpr& self) {
        PyRangeExprIter it{self.value.ranges, 0, self.value.ranges.empty() ? 0 : self.value.ranges[0].start};
        return py::cast(std::move(it));
      },
      "__iter__(self)\n--\n\n");
  h::def_method(
      cls, "__contains__",
      [](const PyRangeExpr& self, py::handle value) {
        // A value that is not an int raises TypeError, and an int beyond 64 bits raises
        // OverflowError; neither answers False.
        const std::int64_t v = strict_i64(value);
        const auto& rs = self.value.ranges;
        // Finds the first run whose end is not below v, the only one that can hold it. In
        // "1-9:2,15", 4 lands on 1-9 and fails as (4 - 1) % 2 is 1, while 12 lands on 15 and fails
        // the start test.
        const auto it = std::lower_bound(rs.begin(), rs.end(), v,
                                         [](const SubRange& r, std::int64_t x) { return r.end < x; });
        return it != rs.end() && it->start <= v && (i128{v} - it->start) % it->step == 0;
      },
      "__contains__(self, value)\n--\n\n");
  h::def_equality(cls, &equal);
  h::def_method(
      cls, "__hash__", [](const PyRangeExpr& self) { return hash_of(self.value); }, "__hash__(self)\n--\n\n");
}

}  // namespace orvane_py::reconstruction
