#pragma once

// Answers to the JSON-RPC messages posted to the endpoint: initialize, ping, tools/list and
// tools/call, and the bridge that carries a call to the window thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vyo_explorer/background/slot.hpp"
#include "vyo_explorer/mcp/command/command.hpp"
#include "vyo_explorer/mcp/request.hpp"
#include "vyo_explorer/mcp/server/server.hpp"
#include "vyo_explorer/mcp/tools/catalog/tool_spec.hpp"

namespace vyo_explorer::mcp::server {

inline constexpr std::string_view SERVER_NAME = "vyo-explorer";
inline constexpr std::string_view SERVER_VERSION = "0.3.0";
inline constexpr std::string_view SERVER_TITLE = "VyO Explorer";
inline constexpr std::string_view DEFAULT_PROTOCOL = "2025-11-25";
extern const std::string_view INSTRUCTIONS;

inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

// The MCP description of one catalogue entry, with the hints that follow from its kind.
Json advertise(const tools::catalog::ToolSpec& entry);
// Every entry's description, in catalogue order.
Json list_tools();
// The description of the entry named exactly `name`.
std::optional<Json> lookup_tool(std::string_view name);

// The sentence of a call the window did not answer in time.
std::string timeout_message(const std::optional<background::Busy>& busy);

// The window's answer, or the sentence of a call that got none.
using Dispatched = std::expected<ToolResult, std::string>;
// Queues the command and wakes the window: the end to wait on, or why nothing was queued.
std::expected<ReplyReceiver, std::string> send_call(const Viewer& viewer, Command command);
// The outcome of a wait that ended in `waited`. A call that timed out before the window took it is
// withdrawn and never runs.
Dispatched settle(const Viewer& viewer, ReplyReceiver& receiver, ReplyWait waited);
// Queues the command, wakes the window and waits for its answer.
Dispatched dispatch(const Viewer& viewer, Command command);

// The MCP call result of a window answer.
Json call_result(const ToolResult& result);

using Parser = std::function<std::expected<Command, ToolError>(std::string_view, const Json*)>;
// The tool parser; `arguments` is null when the call carries none.
std::expected<Command, ToolError> parse_call(std::string_view tool, const Json* arguments);

// What to send back for one POSTed body: the HTTP status and, unless 202, a JSON body.
struct RpcAnswer {
  int status = 200;
  std::string body;
};
// A tools/call that parsed: its id and the command for the window.
struct PendingCall {
  Json id;
  Command command;
};
// Everything that can be answered without the window; a parsed tools/call is handed back instead.
std::variant<RpcAnswer, PendingCall> begin_rpc(std::string_view body, const Parser& parse = parse_call);
// The answer to a call once the window answered, or the bridge failed.
RpcAnswer finish_call(const Json& id, const Dispatched& answer);
// begin_rpc, then dispatch, waiting on this thread.
RpcAnswer answer_rpc(const Viewer& viewer, std::string_view body, const Parser& parse = parse_call);

}  // namespace vyo_explorer::mcp::server
