// The MCP tools' argument reader and parsers: one tool of the catalogue, named by the input's first line
// (or picked by its first byte when that names none), called with arguments parsed from the rest. Every call either parses or is refused with a sentence, and
// the reader's getters hold to the same on any field.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "orvane_archive_io/json_reader.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"

namespace tools = vyo_explorer::mcp::tools;

namespace {

template <class T>
void refused_with_a_sentence(const tools::Got<T>& got) {
  if (!got && got.error().sentence().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line = std::min(input.find('\n'), input.size());
  const auto& list = tools::catalog::CATALOG.list();
  const auto* named = tools::catalog::CATALOG.find(input.substr(0, line));
  const std::string_view name = named ? named->name : list[data[0] % list.size()].name;
  const std::string_view text = named ? input.substr(std::min(line + 1, input.size())) : input.substr(1);
  const auto arguments = orvane_archive_io::parse_json_value(text);
  // The endpoint hands the parser an object or nothing (it refuses other arguments itself).
  const bool object = arguments && arguments->is_object();
  refused_with_a_sentence(tools::parse(name, object ? &*arguments : nullptr));
  if (!object) return 0;
  const tools::Args args(name, *arguments);
  for (const auto& [key, value] : arguments->as_object()) {
    refused_with_a_sentence(args.optional_f64(key));
    refused_with_a_sentence(args.optional_u64(key));
    refused_with_a_sentence(args.optional_usize(key));
    refused_with_a_sentence(args.optional_bool(key));
    refused_with_a_sentence(args.optional_string(key));
    refused_with_a_sentence(args.optional_vec3(key));
    if (value.is_string()) (void)tools::parse_point_query(value.as_string());
  }
  refused_with_a_sentence(tools::parse_seed(args));
  refused_with_a_sentence(tools::pixel_viewpoint(args));
  refused_with_a_sentence(tools::resize_target(args));
  refused_with_a_sentence(tools::translate_target(args));
  refused_with_a_sentence(tools::pointer_target(args));
  refused_with_a_sentence(tools::parse_set_view(args));
  refused_with_a_sentence(tools::parse_placement(args, std::nullopt));
  refused_with_a_sentence(tools::parse_placement(args, 60.0));
  refused_with_a_sentence(tools::display::parse_change(args));
  refused_with_a_sentence(tools::display::parse_view(args));
  return 0;
}
