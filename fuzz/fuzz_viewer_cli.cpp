// The viewer's command line: arguments split at NUL bytes, parsed, and every refusal a sentence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/app/cli.hpp"

namespace cli = vyo_explorer::cli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  const auto parsed = cli::parse(args);
  if (parsed) {
    // Every file comes from an argument, in order.
    std::size_t next = 0;
    for (const std::string& f : parsed->files) {
      while (next < args.size() && args[next] != f) ++next;
      if (next == args.size()) std::abort();
      ++next;
    }
  } else if (parsed.error().empty() || parsed.error().back() != '.') {
    std::abort();
  }
  for (const std::string& a : args) {
    const std::string q = cli::quoted(a);
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
    (void)cli::is_number(a);
  }
  return 0;
}
