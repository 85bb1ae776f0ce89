// The MCP endpoint on an ephemeral port with a headless stand-in for the window, for the client
// tests under tests/mcp. It prints the endpoint line, answers calls from a fixed script, and on the
// stdin line "close" ends its window loop (printing "closed"), after which the queue is closed.
// With --echo it also serves POST /echo, which sends the body back, as a baseline for benchmarks.

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "vyo_explorer/mcp/server/server.hpp"
#include "vyo_explorer/mcp/server/test_window.hpp"
#include "vyo_explorer/state/app_state.hpp"

using namespace vyo_explorer;
using namespace vyo_explorer::mcp;

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// An opaque grey RGBA PNG of the given size.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width; ++x) raw.insert(raw.end(), {128, 128, 128, 255});
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, width);
  put_u32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

void answer_json(Request& request, const Json& value) {
  request.reply.send(ToolOutput::json_output(value));
}

}  // namespace

int main(int argc, char** argv) {
  const bool echo = argc > 1 && std::string_view(argv[1]) == "--echo";
  server::Mount mount;
  if (echo) mount.push_back({"/echo", [](std::string_view body) { return std::string(body); }});
  state::AppState state;
  auto holder = std::make_shared<server::ProxyHolder>();
  auto started = server::start_mcp(state, 0, holder, std::chrono::seconds(1), mount);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return started.error().status;
  }
  std::shared_ptr<background::BusyRecord> busy = state.busy;
  server::TestWindow window(std::move(**started), holder, [busy](Request& request) {
    const std::string_view tool = std::visit(
        [](const auto& c) -> std::string_view {
          if constexpr (requires { c.TOOL; }) return c.TOOL;
          return "input";
        },
        request.command);
    auto json = [&](const Json& value) { answer_json(request, value); };
    if (tool == "get_scene") {
      json(Json::Object{{"reconstructions", Json::array()}, {"selected", Json()}});
    } else if (tool == "screenshot") {
      const bool widgets = std::get<commands::Screenshot>(request.command).widgets;
      ToolOutput::Image image{png(3, 2), 3, 2, "The whole window.", std::nullopt};
      if (widgets) image.json = Json::Object{{"widgets", Json::array()}};
      request.reply.send(ToolOutput::image(std::move(image)));
    } else if (tool == "select_point") {
      request.reply.send(std::unexpected(ToolError("No point 9 in r.")));
    } else if (tool == "clear_selection") {
      // dropped without an answer
    } else if (tool == "cancel_background_task") {
      background::set_busy(*busy, background::Busy{"court", "Track search"});
      json(Json::Object{{"busy", Json(true)}});
    } else if (tool == "get_background_task") {
      background::set_busy(*busy, std::nullopt);
      json(Json::Object{{"busy", Json(false)}});
    } else if (tool == "hide_panel") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // longer than the call waits
      json(Json("hidden"));
    } else {
      json(Json::Object{{"tool", Json(std::string(tool))}});
    }
  });
  server::print_endpoint_line(stdout, state.mcp_port.value_or(0));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "close") {
      window.stop();
      std::printf("closed\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
