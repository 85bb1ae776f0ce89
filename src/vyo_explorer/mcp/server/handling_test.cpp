/*
 * Drives the JSON-RPC layer and the bridge to the window, mostly with whole message bodies, and
 * compares the replies as text. Bench wires a Viewer to a queue whose far end a TestWindow drains
 * with a script; a test chooses when that window exists and whether its script answers, drops,
 * stalls or keeps a request. This brings out the ways a call can end: answered, dropped, refused
 * at a closed queue, withdrawn, or timed out while the window is at work on it. Replies are
 * written with sorted keys, so expected strings list their members alphabetically.
 */
#include "vyo_explorer/mcp/server/handling.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "orvane_archive_io/json_reader.hpp"
#include "orvane_archive_io/json_writer.hpp"
#include "vyo_explorer/mcp/server/test_window.hpp"

namespace vyo_explorer::mcp::server {
namespace {

using namespace std::chrono_literals;
using orvane_archive_io::json_value_text;

Json parse(std::string_view text) {
  auto v = orvane_archive_io::parse_json_value(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// A parser that knows one tool and no argument names.
std::expected<Command, ToolError> one_tool(std::string_view tool, const Json* arguments) {
  if (tool != "get_scene") return std::unexpected(ToolError(std::string(tool) + " is not a tool."));
  if (arguments && !arguments->as_object().empty()) return std::unexpected(ToolError("get_scene takes no arguments."));
  return Command{commands::GetScene{}};
}

// viewer is declared last because it is built from the three members above it. The default wait of
// 2 s keeps a failing test shorter than the normal limit of 10.
struct Bench {
  std::shared_ptr<ProxyHolder> holder = std::make_shared<ProxyHolder>();
  std::shared_ptr<background::BusyRecord> busy = std::make_shared<background::BusyRecord>();
  std::pair<RequestSender, RequestReceiver> queue = RequestQueue::make();
  Viewer viewer;

  explicit Bench(std::chrono::steady_clock::duration wait = 2s)
      : viewer{queue.first, wake_function(holder), busy, wait} {}
  // Moves the receiving end out of the bench, so a test can call this once. Until then requests
  // stay in the queue with nobody to take them.
  std::unique_ptr<TestWindow> window(TestWindow::Script script) {
    return std::make_unique<TestWindow>(std::move(queue.second), holder, std::move(script));
  }
  RpcAnswer call(std::string_view body) { return answer_rpc(viewer, body, one_tool); }
};

void answered(Request& request, ToolResult result) { request.reply.send(std::move(result)); }

TEST(Rpc, MalformedMessagesGetTheStandardErrorsWithoutData) {
  Bench bench;
  struct Case {
    std::string_view body;
    int status;
    std::string_view expected;
  };
  // A usable id comes back even if the rest of the message is refused, as with 3 and 4; the
  // unusable id [1] comes back as null. The expected bodies are complete, so an added member such
  // as data would fail the comparison.
  const Case cases[] = {
      {"{", 400,
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 1."},"id":null,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request: batches are not supported: send one request per )"
       R"(message."},"id":null,"jsonrpc":"2.0"})"},
      {R"("ping")", 400, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":4,"method":7})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", 200,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"a","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping"})", 200, R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":9,"result":{}})", 202, ""},
  };
  for (const Case& c : cases) {
    RpcAnswer answer = bench.call(c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(answer.body, c.expected) << c.body;
  }
}

TEST(Rpc, InitializeNegotiatesTheRevisionAndDescribesTheServer) {
  Bench bench;
  for (auto [asked, given] : {std::pair{"2025-06-18", "2025-06-18"}, std::pair{"2024-11-05", "2024-11-05"},
                              std::pair{"1999-01-01", "2025-11-25"}}) {
    Json reply = parse(bench.call(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                                              R"({{"protocolVersion":"{}","capabilities":{{}},)"
                                              R"("clientInfo":{{"name":"t","version":"1"}}}}}})",
                                              asked))
                           .body);
    const Json& result = *reply.find("result");
    EXPECT_EQ(result.find("protocolVersion")->as_string(), given);
    EXPECT_EQ(json_value_text(*result.find("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(json_value_text(*result.find("serverInfo")),
              R"({"name":"vyo-explorer","title":"VyO Explorer","version":"0.3.0"})");
    const std::string& instructions = result.find("instructions")->as_string();
    EXPECT_EQ(instructions.size(), 508u);
    EXPECT_NE(instructions.find("This is a state surface, not a data one"), std::string::npos);
    EXPECT_NE(instructions.find("get_scene"), std::string::npos);
  }
  Json bare = parse(bench.call(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})").body);
  EXPECT_EQ(bare.find("result")->find("protocolVersion")->as_string(), "2025-11-25");
}

TEST(Rpc, ToolsListAdvertisesTheCatalogueWithItsHints) {
  Bench bench;
  // The cursor is ignored: the whole catalogue comes in one reply, so there is no nextCursor to
  // follow.
  Json reply =
      parse(bench.call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"page-2"}})").body);
  const Json& result = *reply.find("result");
  EXPECT_EQ(result.find("nextCursor"), nullptr);
  const auto& tools = result.find("tools")->as_array();
  // Adding or removing a tool in the catalogue means changing this count.
  ASSERT_EQ(tools.size(), 86u);
  EXPECT_EQ(tools.front().find("name")->as_string(), "get_scene");
  auto hints = [&](std::string_view name) {
    for (const Json& t : tools)
      if (t.find("name")->as_string() == name) return json_value_text(*t.find("annotations"));
    return std::string("missing");
  };
  // A read-only tool has no destructiveHint at all, while select_point below carries an explicit
  // false.
  EXPECT_EQ(hints("get_scene"), R"({"openWorldHint":false,"readOnlyHint":true})");
  EXPECT_EQ(hints("save_reconstruction"), R"({"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(hints("click"), R"({"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(hints("select_point"), R"({"destructiveHint":false,"openWorldHint":false,"readOnlyHint":false})");
  for (const Json& t : tools) {
    EXPECT_EQ(t.as_object().size(), 4u);
    EXPECT_TRUE(t.find("inputSchema")->is_object());
    EXPECT_EQ(t.find("annotations")->find("idempotentHint"), nullptr);
  }
  for (const Json& t : tools) {
    if (t.find("name")->as_string() != "click") continue;
    ASSERT_TRUE(lookup_tool("click"));
    EXPECT_EQ(*lookup_tool("click"), t);
  }
  // Names are matched exactly: neither a difference in case nor a trailing space is forgiven.
  EXPECT_FALSE(lookup_tool("Click"));
  EXPECT_FALSE(lookup_tool("click "));
}

TEST(Rpc, ParseRefusalIsInvalidParamsAndNeverQueued) {
  Bench bench;
  int seen = 0;
  // A window that answers is running, so a refused call that slipped into the queue would be
  // counted here and not just time out.
  auto window = bench.window([&](Request& r) {
    ++seen;
    answered(r, ToolOutput::json_output(Json()));
  });
  struct Case {
    std::string_view params;
    std::string_view message;
  };
  // The messages are spliced into JSON text, so their quotes are written already escaped. Those
  // with a dash use ordinary literals, because a raw literal would keep the dash's escape as plain
  // characters.
  const Case cases[] = {
      {R"({"name":"get_scen"})", "get_scen is not a tool."},
      {R"({"name":"get_scene","arguments":{"x":1}})", "get_scene takes no arguments."},
      {R"({"arguments":{}})", R"(Invalid params: tools/call needs \"name\", the tool to call.)"},
      {R"({"name":7})", "Invalid params: tools/call needs \\\"name\\\", the tool to call, as a string \u2014 got a number."},
      {R"([1])", "Invalid params: tools/call needs \\\"name\\\", the tool to call, in an object of params \u2014 got an array."},
      {R"({"name":"get_scene","arguments":[1]})", "Invalid params: arguments must be an object of named values \u2014 got an array."},
  };
  for (const Case& c : cases) {
    Json reply = parse(bench.call(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}}})",
                                              c.params))
                           .body);
    EXPECT_EQ(json_value_text(*reply.find("error")),
              fmt::format(R"({{"code":-32602,"message":"{}"}})", c.message));
  }
  // seen is a plain int written by the window's script, so it is read after the window has been
  // stopped.
  window->stop();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(window->applied(), 0);
}

TEST(CallResult, TheThreeShapes) {
  Json value = Json::Object{{"b", Json(1)}, {"a", Json::Array{Json("x y"), Json(nullptr)}}};
  EXPECT_EQ(json_value_text(call_result(ToolOutput::json_output(value))),
            R"({"content":[{"text":"{\"a\":[\"x y\",null],\"b\":1}","type":"text"}],"isError":false,)"
            R"("structuredContent":{"a":["x y",null],"b":1}})");
  EXPECT_EQ(json_value_text(call_result(std::unexpected(ToolError("No such point.")))),
            R"({"content":[{"text":"No such point.","type":"text"}],"isError":true})");
  // Four bytes make eight base64 characters: P, N and G give UE5H, and the lone 0xff gives /w==.
  ToolOutput::Image image{{'P', 'N', 'G', 0xff}, 640, 480, "The 3D Viewer.", std::nullopt};
  // The × is spelled as its two UTF-8 bytes, and the literal is split after them because 480 would
  // otherwise be read as more digits of the hex escape.
  EXPECT_EQ(json_value_text(call_result(ToolOutput::image(image))),
            "{\"content\":[{\"text\":\"640\xC3\x97"
            "480 px. The 3D Viewer.\",\"type\":\"text\"},"
            R"({"data":"UE5H/w==","mimeType":"image/png","type":"image"}],"isError":false})");
  image.json = Json::Object{{"k", Json(true)}};
  Json with_json = call_result(ToolOutput::image(image));
  const auto& content = with_json.find("content")->as_array();
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[2].find("text")->as_string(), R"({"k":true})");
  EXPECT_EQ(with_json.find("structuredContent"), nullptr);
}

TEST(TimeoutMessage, WithAndWithoutABackgroundTask) {
  EXPECT_EQ(timeout_message(std::nullopt),
            "The viewer did not answer within 10 seconds. It may be showing a modal dialog, or be mid-drag.");
  // Busy takes the label first and the name second, while the sentence puts the name first.
  EXPECT_EQ(timeout_message(background::Busy{"south wall", "Bundle adjustment"}),
            "The viewer did not answer within 10 seconds. Bundle adjustment is running in the background on "
            "south wall; get_background_task says how far along it has got.");
}

TEST(Dispatch, AnsweredDroppedClosed) {
  Bench bench;
  int calls = 0;
  auto window = bench.window([&](Request& r) {
    // Returning without a reply lets the request go with its sender unused, which the waiting side
    // sees as a drop instead of a timeout.
    if (++calls == 2) return;  // dropped
    answered(r, ToolOutput::json_output(Json(calls)));
  });
  Dispatched first = dispatch(bench.viewer, commands::GetScene{});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json_value_text(std::get<ToolOutput::JsonOutput>(first->value().value).json), "1");
  Dispatched second = dispatch(bench.viewer, commands::GetScene{});
  EXPECT_EQ(second.error(), "The viewer dropped the request without answering.");
  // With the window stopped the queue no longer takes requests, so send_call fails and there is
  // nothing to wait for.
  window->stop();
  const auto before = std::chrono::steady_clock::now();
  Dispatched closed = dispatch(bench.viewer, commands::GetScene{});
  EXPECT_EQ(closed.error(), "The viewer has shut down.");
  // At once: well inside the wait that a queued call would have.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(WAIT_SECONDS) / 2);
}

TEST(Dispatch, ATimedOutCallNotYetTakenIsWithdrawnAndNeverApplied) {
  Bench bench(200ms);
  // No window yet: the call waits in the queue and times out there.
  Dispatched late = dispatch(bench.viewer, commands::GetScene{});
  // The sentence quotes WAIT_SECONDS, so it says 10 although this bench waits for 200 ms.
  EXPECT_EQ(late.error(),
            "The viewer did not answer within 10 seconds. It may be showing a modal dialog, or be mid-drag. "
            "The call was withdrawn and will not run.");
  int applied = 0;
  auto window = bench.window([&](Request& r) {
    ++applied;
    answered(r, ToolOutput::json_output(Json()));
  });
  // Another call wakes the window, which drains the withdrawn one first.
  EXPECT_TRUE(dispatch(bench.viewer, commands::GetScene{}).has_value());
  window->stop();
  // The withdrawn request stayed in the queue ahead of the second one: the window skips the first
  // and applies the second.
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(window->skipped(), 1);
}

TEST(Dispatch, ATimedOutCallAlreadyTakenSaysItsEffectsMayAppear) {
  Bench bench(200ms);
  background::set_busy(*bench.busy, background::Busy{"court", "Track search"});
  // The script holds the call until release is set, so the call has been taken when the 200 ms run
  // out and withdrawing comes too late. The flag is atomic because two threads use it.
  std::atomic<bool> release{false};
  auto window = bench.window([&](Request& r) {
    while (!release) std::this_thread::sleep_for(5ms);
    answered(r, ToolOutput::json_output(Json()));
  });
  Dispatched late = dispatch(bench.viewer, commands::GetScene{});
  // Set before the window is stopped, or the script would keep looping and could not finish.
  release = true;
  EXPECT_EQ(late.error(),
            "The viewer did not answer within 10 seconds. Track search is running in the background on court; "
            "get_background_task says how far along it has got. The call is already being carried out, so its "
            "effects may still appear.");
  window->stop();
  // The call still ran to its end, although its receiver went away when dispatch returned; the
  // late answer must simply be lost.
  EXPECT_EQ(window->applied(), 1);
}

TEST(Dispatch, ManyCallsWaitAtOnce) {
  Bench bench;
  std::atomic<int> held{0};
  // This and the mutex are declared before window, so they outlive it and the script can use them
  // until it ends.
  std::vector<Request> parked;
  std::mutex parked_mutex;
  auto window = bench.window([&](Request& r) {
    std::lock_guard lock(parked_mutex);
    // Moving the request out keeps its sender alive after the script returns, so the callers go on
    // waiting instead of seeing a drop.
    parked.push_back(std::move(r));
    ++held;
  });
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { ok += dispatch(bench.viewer, commands::GetScene{}).has_value() ? 1 : 0; });
  while (held < 8) std::this_thread::sleep_for(2ms);
  {
    // The answers go out once all eight requests are parked together. If the bridge took one call
    // at a time, early ones would pass their 2 s limit and ok would fall short of 8.
    std::lock_guard lock(parked_mutex);
    for (Request& r : parked) r.reply.send(ToolOutput::json_output(Json()));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
  window->stop();
}

}  // namespace
}  // namespace vyo_explorer::mcp::server
