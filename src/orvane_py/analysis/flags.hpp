#pragma once

// NumPy bool columns to and from the core's flag types. NumPy stores a bool as one byte holding 0 or 1.

#include "orvane_py/helpers/pybind.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane_py/helpers/args.hpp"

namespace orvane_py::analysis {

// The flags of a bool array (any layout) as owned bools, for cores that take a span of bool.
class FlagColumn {
 public:
  explicit FlagColumn(const pybind11::array& a)
      : size_(static_cast<std::size_t>(a.size())), flags_(new bool[size_]) {
    helpers::ArrayElements<std::uint8_t> bytes(a);
    for (std::size_t k = 0; k < size_; ++k) flags_[k] = bytes[k] != 0;
  }
  std::span<const bool> span() const { return {flags_.get(), size_}; }
  std::vector<bool> vector() const { return std::vector<bool>(flags_.get(), flags_.get() + size_); }

 private:
  std::size_t size_;
  std::unique_ptr<bool[]> flags_;
};

// A new 1-D bool array of the flags.
inline pybind11::array flags_to_array(const std::vector<bool>& flags) {
  pybind11::array_t<bool> out(static_cast<pybind11::ssize_t>(flags.size()));
  bool* dst = out.mutable_data();
  for (std::size_t k = 0; k < flags.size(); ++k) dst[k] = flags[k];
  return out;
}

}  // namespace orvane_py::analysis
