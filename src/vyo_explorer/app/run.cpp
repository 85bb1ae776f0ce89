#include "vyo_explorer/app/run.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>

#include "vyo_explorer/app/app.hpp"
#include "vyo_explorer/app/cli.hpp"
#include "vyo_explorer/app/event_loop.hpp"
#include "vyo_explorer/mcp/server/server.hpp"
#include "vyo_explorer/state/app_state.hpp"

namespace vyo_explorer {

namespace {

// The loop's proxy for the MCP thread and the model's repaint callback; refused once the loop ended.
std::function<bool()> wake_poster(app::EventLoopProxy proxy, UserEvent::Kind kind) {
  return [proxy, kind] { return proxy.send(UserEvent{kind}); };
}

// Standard output carries only the endpoint line, for the agent that reads it: the stock logger, which
// writes there, gives way to one on standard error. A logger a caller installed is kept.
void log_to_standard_error() {
  const std::shared_ptr<spdlog::logger> current = spdlog::default_logger();
  if (!current || !current->name().empty() || current->sinks().size() != 1 ||
      !std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(current->sinks().front()))
    return;
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  logger->set_level(current->level());
  logger->flush_on(current->flush_level());
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

std::expected<void, RunError> run_viewer(const std::vector<std::string>& args, std::FILE* out) {
  auto parsed = cli::parse(args);
  if (!parsed) return std::unexpected(RunError{std::move(parsed.error()), 2});
  if (parsed->help) {
    std::fwrite(cli::usage_text.data(), 1, cli::usage_text.size(), out);
    std::fflush(out);
    return {};
  }
  log_to_standard_error();
  auto state = std::make_unique<state::AppState>();
  state->action_log.record_as(action_log::Actor::Viewer, action_log::Kind::Session, "VyO Explorer 0.3.0 started");

  auto holder = std::make_shared<mcp::server::ProxyHolder>();
  auto receiver = mcp::server::start_mcp(*state, parsed->mcp, holder);
  if (!receiver) return std::unexpected(std::move(receiver.error()));

  auto loop = app::EventLoop::create();
  // A failed creation leaves the process's one loop to a later run.
  if (!loop) return std::unexpected(event_loop_error(EventLoopError{false, std::move(loop.error())}));
  if (!app::claim_event_loop()) return std::unexpected(event_loop_error(EventLoopError{true, {}}));
  const app::EventLoopProxy proxy = (*loop)->proxy();
  holder->set(wake_poster(proxy, UserEvent::Kind::McpWake));
  state->request_repaint = std::make_shared<const std::function<void()>>(
      [post = wake_poster(proxy, UserEvent::Kind::Wake)] { (void)post(); });

  if (!parsed->files.empty()) {
    std::vector<std::filesystem::path> paths(parsed->files.begin(), parsed->files.end());
    state->open_files(paths);
  }
  if (parsed->demo) state->load_demo(state->demo_point_count);

  std::optional<RunError> fatal;
  {
    App app(**loop, *state, std::move(*receiver), parsed->no_default_layout);
    // A client waits for this line before it connects: printed once there is a window to answer it.
    if (const std::optional<std::uint16_t> port = state->mcp_port)
      app.window_opened = [out, port = *port] { mcp::server::print_endpoint_line(out, port); };
    app.run();
    fatal = app.fatal();
  }
  // The loop is over: later wake-ups are refused, and the model goes before the window layer.
  (*loop)->end();
  state.reset();
  loop->reset();
  if (fatal) return std::unexpected(std::move(*fatal));
  return {};
}

int run_with_args(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  const auto result = run_viewer(args, out);
  if (result) return 0;
  const std::string text = result.error().message() + "\n";
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
  return result.error().status;
}

int run_with_args(const std::vector<std::string>& args) { return run_with_args(args, stdout, stderr); }

}  // namespace vyo_explorer
