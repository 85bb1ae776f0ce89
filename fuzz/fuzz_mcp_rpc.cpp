// The endpoint's JSON-RPC handling of one POSTed body (initialize, ping, tools/list, tools/call, batches,
// notifications, malformed messages), with the real tool parser. A call that parses is not carried to a
// window: the parser refuses it after parsing, so every answer comes from this thread at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvane_archive_io/json_reader.hpp"
#include "vyo_explorer/mcp/server/handling.hpp"

namespace server = vyo_explorer::mcp::server;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static auto channel = server::RequestQueue::make();
  const server::Viewer viewer{channel.first, nullptr, nullptr};
  const server::Parser parser = [](std::string_view tool, const vyo_explorer::mcp::Json* arguments)
      -> std::expected<vyo_explorer::mcp::Command, vyo_explorer::mcp::ToolError> {
    auto parsed = server::parse_call(tool, arguments);
    if (!parsed) return parsed;
    return std::unexpected(vyo_explorer::mcp::ToolError("parsed, not dispatched"));
  };
  const server::RpcAnswer answer = server::answer_rpc(viewer, body, parser);
  if (answer.status == 202) {
    if (!answer.body.empty()) std::abort();
  } else if (!orvane_archive_io::parse_json_value(answer.body)) {
    // Every answer with a body is JSON.
    std::abort();
  }
  return 0;
}
