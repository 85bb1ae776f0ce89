// The viewer's HTTP request reader over arbitrary bytes: read whole, and again fed in pieces whose sizes
// the input's first byte picks. Both readings must give the same requests and the same refusal, every
// body within the limit, every refusal one of the reader's statuses with its sentence.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vyo_explorer/mcp/server/http.hpp"

namespace {

using vyo_explorer::mcp::server::RequestReader;

// A small limit, so that inputs of a few kilobytes reach it.
constexpr std::size_t LIMIT = 4096;

std::string read_all(std::string_view bytes, std::size_t piece) {
  RequestReader reader(LIMIT);
  std::string seen;
  std::size_t at = 0;
  for (;;) {
    const RequestReader::State state = reader.advance();
    if (state == RequestReader::State::NeedMore) {
      if (at == bytes.size()) return seen + "|more";
      const std::size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
      reader.feed(bytes.substr(at, n));
      at += n;
      continue;
    }
    if (state == RequestReader::State::Head) {
      seen += "|head " + reader.request().method + " " + reader.request().target;
      continue;
    }
    if (state == RequestReader::State::Refused) {
      const auto& refusal = reader.refusal();
      const int s = refusal.status;
      if ((s != 400 && s != 413 && s != 431 && s != 501 && s != 505) || refusal.text.empty()) std::abort();
      return seen + "|refused " + std::to_string(s) + " " + refusal.text;
    }
    const auto& request = reader.request();
    if (request.body.size() > LIMIT) std::abort();
    if (request.headers.size() > vyo_explorer::mcp::server::HEADER_LINES_LIMIT) std::abort();
    seen += "|request " + std::to_string(request.headers.size()) + " " + std::string(request.body);
    reader.next();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (read_all(bytes, 0) != read_all(bytes, piece)) std::abort();
  return 0;
}
