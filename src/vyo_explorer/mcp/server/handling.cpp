/*
 * Turns one POSTed JSON-RPC body into an HTTP status and reply text, and carries tool calls to the
 * window and back. begin_rpc answers what does not need the window and hands back a PendingCall
 * for a tools/call that parsed; dispatch then queues the command, wakes the window and waits, and
 * finish_call wraps the outcome under the same id. Failures show at three levels: HTTP 400 for a
 * body that is not a usable request, a JSON-RPC error for a call that could not be made or got no
 * answer, and a result with isError for a tool that refused.
 */
#include "vyo_explorer/mcp/server/handling.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "orvane_core/web_export/byte_block.hpp"
#include "vyo_explorer/mcp/server/parse_error.hpp"
#include "vyo_explorer/mcp/tools/args.hpp"
#include "vyo_explorer/mcp/tools/catalog/catalog.hpp"
#include "vyo_explorer/mcp/tools/parse.hpp"

namespace vyo_explorer::mcp::server {

using orvane_archive_io::json_value_text;
using Object = Json::Object;

// The Rpc tests check the length of this text and two of its phrases, so a change of wording has
// to be made there as well.
const std::string_view INSTRUCTIONS =
    "This endpoint drives a running VyO Explorer window: the scene graph of loaded .zuvo reconstructions, "
    "the selection, the 3D viewport camera, and a screenshot of what is on screen. Start with get_scene: its "
    "reconstruction labels are the handles every other tool takes. This is a state surface, not a data one: "
    "no tool returns point clouds or track tables in bulk, so read data from the .zuvo file. A human is "
    "watching the window; every change made here is visible to them and noted in the viewer's status line.";

namespace {

// The revisions that initialize echoes back. A client that asks for another, such as 1999-01-01,
// is offered DEFAULT_PROTOCOL instead of an error.
constexpr std::array<std::string_view, 4> PROTOCOLS = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

Json text_block(std::string text) {
  return Object{{"type", Json("text")}, {"text", Json(std::move(text))}};
}

Json error_object(int code, std::string message) {
  return Object{{"code", Json(code)}, {"message", Json(std::move(message))}};
}

// The id goes back as it came, so a string stays a string and a number a number; callers pass a
// null id when the request had no usable one.
std::string response(const Json& id, const char* member, Json value) {
  return json_value_text(Object{{"jsonrpc", Json("2.0")}, {"id", id}, {member, std::move(value)}});
}

std::string error_response(const Json& id, int code, std::string message) {
  return response(id, "error", error_object(code, std::move(message)));
}

Json initialize_result(const Json* params) {
  std::string version(DEFAULT_PROTOCOL);
  if (params && params->is_object()) {
    const Json* asked = params->find("protocolVersion");
    if (asked && asked->is_string()) {
      for (std::string_view known : PROTOCOLS)
        if (asked->as_string() == known) version = known;
    }
  }
  return Object{
      {"protocolVersion", Json(version)},
      {"capabilities", Object{{"tools", Json::object()}}},
      {"serverInfo", Object{{"name", Json(std::string(SERVER_NAME))},
                            {"version", Json(std::string(SERVER_VERSION))},
                            {"title", Json(std::string(SERVER_TITLE))}}},
      {"instructions", Json(std::string(INSTRUCTIONS))},
  };
}

// tools/call up to the window: the command, or a JSON-RPC error.
std::expected<Command, std::pair<int, std::string>> parse_tool_call(const Json* params, const Parser& parse) {
  static constexpr std::string_view needs_name = "Invalid params: tools/call needs \"name\", the tool to call";
  if (!params || !params->is_object()) {
    if (!params) return std::unexpected(std::pair{INVALID_PARAMS, fmt::format("{}.", needs_name)});
    return std::unexpected(std::pair{INVALID_PARAMS, fmt::format("{}, in an object of params \u2014 got {}.", needs_name,
                                                                 tools::kind_word(*params))});
  }
  const Json* name = params->find("name");
  if (!name) return std::unexpected(std::pair{INVALID_PARAMS, fmt::format("{}.", needs_name)});
  if (!name->is_string()) {
    return std::unexpected(
        std::pair{INVALID_PARAMS, fmt::format("{}, as a string \u2014 got {}.", needs_name, tools::kind_word(*name))});
  }
  const Json* arguments = params->find("arguments");
  // An explicit null counts as no arguments, so the parser is given a null pointer or an object
  // and nothing else.
  if (arguments && arguments->is_null()) arguments = nullptr;
  if (arguments && !arguments->is_object()) {
    return std::unexpected(std::pair{
        INVALID_PARAMS, fmt::format("Invalid params: arguments must be an object of named values \u2014 got {}.",
                                    tools::kind_word(*arguments))});
  }
  auto command = parse(name->as_string(), arguments);
  // A refusal by the parser becomes a JSON-RPC error here, before there is a command to queue, so
  // the window hears nothing of it.
  if (!command) return std::unexpected(std::pair{INVALID_PARAMS, command.error().sentence()});
  return std::move(*command);
}

}  // namespace

Json advertise(const tools::catalog::ToolSpec& entry) {
  using tools::catalog::ToolKind;
  // A bad schema is a mistake in the catalogue and not in the request, so it throws instead of
  // becoming an answer. One such entry makes the whole of tools/list fail.
  if (!entry.input_schema.is_object()) throw std::logic_error("every tool schema is a JSON object");
  Object hints{{"readOnlyHint", Json(entry.kind == ToolKind::ReadOnly)}, {"openWorldHint", Json(false)}};
  // Read-only tools get no destructiveHint. Among the rest, ChangesState gives false and other
  // kinds give true, so a newly added kind counts as destructive until it is handled here.
  if (entry.kind != ToolKind::ReadOnly) hints.emplace("destructiveHint", Json(entry.kind != ToolKind::ChangesState));
  return Object{{"name", Json(std::string(entry.name))},
                {"description", Json(std::string(entry.description))},
                {"inputSchema", entry.input_schema},
                {"annotations", Json(std::move(hints))}};
}

Json list_tools() {
  Json::Array tools;
  for (const tools::catalog::ToolSpec& entry : tools::catalog::CATALOG.list())
    tools.push_back(advertise(entry));
  return Object{{"tools", Json(std::move(tools))}};
}

std::optional<Json> lookup_tool(std::string_view name) {
  const tools::catalog::ToolSpec* entry = tools::catalog::CATALOG.find(name);
  if (!entry) return std::nullopt;
  return advertise(*entry);
}

std::string timeout_message(const std::optional<background::Busy>& busy) {
  if (!busy)
    return fmt::format("The viewer did not answer within {} seconds. It may be showing a modal dialog, or be mid-drag.",
                       WAIT_SECONDS);
  return fmt::format(
      "The viewer did not answer within {} seconds. {} is running in the background on {}; get_background_task says "
      "how far along it has got.",
      WAIT_SECONDS, busy->name, busy->label);
}

std::expected<ReplyReceiver, std::string> send_call(const Viewer& viewer, Command command) {
  auto [sender, receiver] = ReplyChannel::make();
  // push gives a true value when the request was not taken. The request goes in before the wake,
  // or the window could look at the queue, find nothing and miss the call.
  if (viewer.requests.push(Request{std::move(command), std::move(sender)}))
    return std::unexpected(std::string("The viewer has shut down."));
  if (viewer.wake) (*viewer.wake)();
  return std::move(receiver);
}

Dispatched settle(const Viewer& viewer, ReplyReceiver& receiver, ReplyWait waited) {
  if (waited == ReplyWait::TimedOut) {
    // Withdrawing settles the race with the window: true means that the window had not taken the
    // call and now will not run it, false means that it already had.
    const bool withdrawn = receiver.withdraw();
    // The window may have answered between the end of the wait and the withdrawal.
    if (!withdrawn) waited = receiver.wait_for(std::chrono::steady_clock::duration::zero());
    // Still true if the call was withdrawn or the window is still at work on it. An answer or a
    // drop found by the second look falls through to the code below.
    if (waited == ReplyWait::TimedOut) {
      std::string sentence = timeout_message(viewer.busy ? background::busy(*viewer.busy) : std::nullopt);
      sentence += withdrawn ? " The call was withdrawn and will not run."
                            : " The call is already being carried out, so its effects may still appear.";
      return std::unexpected(std::move(sentence));
    }
  }
  if (waited == ReplyWait::Answered) {
    if (std::optional<ToolResult> result = receiver.take_result()) return std::move(*result);
  }
  return std::unexpected(std::string("The viewer dropped the request without answering."));
}

// Blocks the calling thread for up to wait_limit. It must not run on the window's own thread,
// which would then be waiting for itself.
Dispatched dispatch(const Viewer& viewer, Command command) {
  auto receiver = send_call(viewer, std::move(command));
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  return settle(viewer, *receiver, receiver->wait_for(viewer.wait_limit));
}

Json call_result(const ToolResult& result) {
  // A tool's refusal is a successful RPC whose result has isError set, so the sentence reaches the
  // caller as content and not as a protocol error.
  if (!result) {
    return Object{{"content", Json::Array{text_block(result.error().sentence())}}, {"isError", Json(true)}};
  }
  if (const auto* json = std::get_if<ToolOutput::JsonOutput>(&result->value)) {
    // The value goes out twice, as text and as structuredContent, which serves clients that read
    // just one of them.
    return Object{{"content", Json::Array{text_block(json_value_text(json->json))}},
                  {"structuredContent", json->json},
                  {"isError", Json(false)}};
  }
  const auto& image = std::get<ToolOutput::Image>(result->value);
  Json::Array content;
  content.push_back(text_block(fmt::format("{}×{} px. {}", image.width, image.height, image.caption)));
  content.push_back(Object{{"type", Json("image")},
                           {"data", Json(orvane_core::web_export::base64_encode(image.png))},
                           {"mimeType", Json("image/png")}});
  if (image.json) content.push_back(text_block(json_value_text(*image.json)));
  return Object{{"content", Json(std::move(content))}, {"isError", Json(false)}};
}

std::expected<Command, ToolError> parse_call(std::string_view tool, const Json* arguments) {
  return tools::parse(tool, arguments);
}

std::variant<RpcAnswer, PendingCall> begin_rpc(std::string_view body, const Parser& parse) {
  auto message = orvane_archive_io::parse_json_value(body);
  if (!message) return RpcAnswer{400, error_response(Json(), PARSE_ERROR, parse_error_message(body, message.error()))};
  // Arrays are tested before the object check so that a batch gets its own sentence.
  if (message->is_array()) {
    return RpcAnswer{400, error_response(Json(), INVALID_REQUEST,
                                         "Invalid Request: batches are not supported: send one request per message.")};
  }
  if (!message->is_object()) return RpcAnswer{400, error_response(Json(), INVALID_REQUEST, "Invalid Request")};
  const Json* version = message->find("jsonrpc");
  const Json* id = message->find("id");
  const Json* method = message->find("method");
  // Strings and whole numbers count as ids. A null, a boolean or an array does not, and the
  // refusal then carries a null id.
  const bool id_ok = id && (id->is_string() || id->is_u64() || id->is_i64());
  if (!version || !version->is_string() || version->as_string() != "2.0")
    return RpcAnswer{400, error_response(id_ok ? *id : Json(), INVALID_REQUEST, "Invalid Request")};
  if (!method) {
    // A client's response to us: we never ask anything, so it is only acknowledged.
    if (id_ok && (message->find("result") || message->find("error"))) return RpcAnswer{202, {}};
    return RpcAnswer{400, error_response(id_ok ? *id : Json(), INVALID_REQUEST, "Invalid Request")};
  }
  if (!method->is_string()) return RpcAnswer{400, error_response(id_ok ? *id : Json(), INVALID_REQUEST, "Invalid Request")};
  // This comes before the id_ok test: a missing id marks a notification, while an id of null is
  // present and gets a 400 on the next line. A tools/call sent without an id also ends here, so
  // its command is not run.
  if (!id) return RpcAnswer{202, {}};  // a notification
  if (!id_ok) return RpcAnswer{400, error_response(Json(), INVALID_REQUEST, "Invalid Request")};

  // The envelope is good from here on, so later errors go out with status 200.
  const std::string& name = method->as_string();
  const Json* params = message->find("params");
  if (name == "initialize") return RpcAnswer{200, response(*id, "result", initialize_result(params))};
  if (name == "ping") return RpcAnswer{200, response(*id, "result", Json::object())};
  if (name == "tools/list") return RpcAnswer{200, response(*id, "result", list_tools())};
  if (name == "tools/call") {
    auto command = parse_tool_call(params, parse);
    if (!command)
      return RpcAnswer{200, error_response(*id, command.error().first, std::move(command.error().second))};
    // id points into message, which ends with this function, so the pending call takes a copy.
    return PendingCall{*id, std::move(*command)};
  }
  return RpcAnswer{200, error_response(*id, METHOD_NOT_FOUND, "Method not found")};
}

RpcAnswer finish_call(const Json& id, const Dispatched& answer) {
  // The bridge's own failures, which are a timeout, a drop or a closed queue, become
  // INTERNAL_ERROR; a ToolError inside the answer is left to call_result.
  if (!answer) return RpcAnswer{200, error_response(id, INTERNAL_ERROR, answer.error())};
  return RpcAnswer{200, response(id, "result", call_result(*answer))};
}

RpcAnswer answer_rpc(const Viewer& viewer, std::string_view body, const Parser& parse) {
  auto begun = begin_rpc(body, parse);
  if (auto* answer = std::get_if<RpcAnswer>(&begun)) return std::move(*answer);
  auto& call = std::get<PendingCall>(begun);
  return finish_call(call.id, dispatch(viewer, std::move(call.command)));
}


}  // namespace vyo_explorer::mcp::server
