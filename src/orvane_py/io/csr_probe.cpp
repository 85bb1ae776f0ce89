// orvane.io._csr_probe: the cluster-argument steps run on their own, so that they can be tested from
// Python before the bindings that use them exist. Private: not listed in __all__.

#include "orvane_py/helpers/bind.hpp"
#include "orvane_py/helpers/conversions.hpp"
#include "orvane_py/helpers/csr_args.hpp"
#include "orvane_py/io/areas.hpp"
#include "orvane_py/io/matches_file.hpp"

namespace orvane_py::io {

namespace h = orvane_py::helpers;
namespace py = pybind11;

namespace {

constexpr const char* kWithArrays = "a MatchesFile carries its own member arrays";
constexpr const char* kFloats = "floats must be a float32 or float64 array of the requested rank";

// _csr_probe(first, arrays_given=False, member_count=None, floats=None, rank=2) ->
// (kind, value, floats): ("file", image_count) or ("starts", offsets after the checks), and the
// converted float array (or None).
py::object csr_probe(py::args args, py::kwargs kwargs) {
  auto a = h::bind_args(
      "_csr_probe()",
      {h::req("first"), h::opt("arrays_given"), h::opt("member_count"), h::opt("floats"), h::opt("rank")},
      args, kwargs);
  const bool arrays_given = a.given(1) && h::to_bool(a[1]);
  const h::CsrSource source = h::resolve_csr_source(a[0], arrays_given, kWithArrays);
  py::object floats = py::none();
  if (a.given(3)) {
    const int rank = a.given(4) ? static_cast<int>(h::to_i64(a[4])) : 2;
    h::F32Array f = h::float_array_f32(a[3], rank, kFloats);
    floats = h::adopt_vector(std::move(f.values), f.shape);
  }
  if (const auto* file = std::get_if<h::CsrFile>(&source)) {
    return py::make_tuple("file", file->handle->value.metadata.image_count, floats);
  }
  const auto& starts = std::get<h::CsrStarts>(source).starts;
  h::check_starts_nondecreasing(starts);
  if (a.given(2)) h::check_starts_close(starts, static_cast<std::size_t>(h::to_u64(a[2])));
  py::list out;
  for (std::uint32_t s : starts) out.append(s);
  return py::make_tuple("starts", out, floats);
}

}  // namespace

void register_csr_probe(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  m.attr("_csr_probe") =
      py::cpp_function(&csr_probe, py::name("_csr_probe"), py::scope(m),
                       py::doc("_csr_probe(first, arrays_given=False, member_count=None, "
                               "floats=None, rank=2)\n--\n\nRuns the cluster-argument steps."));
}

}  // namespace orvane_py::io
