/*
 * Converts bound arguments to C++ values through io_arg, so that a TypeError names the argument,
 * and builds the array type error and the verifiers' result tuple.
 */
#include "orvane_py/io/io_args.hpp"

#include "orvane_py/helpers/paths.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;

std::filesystem::path path_arg(const h::BoundArgs& a, std::size_t i) {
  // to_path needs the argument's name as well as its value, hence the lambda where the other
  // converters are passed directly.
  return io_arg(a, i, [&](py::handle x) { return h::to_path(x, a.name(i)); });
}
std::string str_arg(const h::BoundArgs& a, std::size_t i) { return io_arg(a, i, h::to_str); }
py::dict dict_arg(const h::BoundArgs& a, std::size_t i) { return io_arg(a, i, h::to_dict); }
bool bool_arg(const h::BoundArgs& a, std::size_t i) { return io_arg(a, i, h::to_bool); }

int zstd_level_arg(const h::BoundArgs& a, std::size_t i, int fallback) {
  // The fallback is returned as it is, without conversion or a range check.
  return a.present(i) ? io_arg(a, i, h::to_i32) : fallback;
}

void raise_array_type(py::handle value, const char* key, int ndim, const py::dtype& dtype) {
  std::string type = "unknown";
  // If the type name cannot be read, "unknown" stays in place and the caller still gets the array
  // error.
  try {
    type = helpers::type_name(value);
  } catch (py::error_already_set&) {
  }
  const std::string wanted = py::str(dtype.attr("name")).cast<std::string>();
  helpers::raise_type_error(fmt::format("'{}' must be a {}D {} array, got {} with dtype {}", key, ndim, wanted, type,
                                        helpers::dtype_name_or_unknown(value)));
}

py::tuple verdict_tuple(bool valid, const std::vector<std::string>& problems) {
  py::list messages;
  for (const auto& p : problems) messages.append(py::str(p));
  return py::make_tuple(py::bool_(valid), messages);
}

}  // namespace orvane_py::io
