#include "vyo_explorer/app/run.hpp"

#include "vyo_explorer/app/cli.hpp"

namespace vyo_explorer {

std::expected<void, RunError> run_viewer(const std::vector<std::string>& args, std::FILE* out) {
  auto parsed = cli::parse(args);
  if (!parsed) return std::unexpected(RunError{std::move(parsed.error()), 2});
  if (parsed->help) {
    std::fwrite(cli::usage_text.data(), 1, cli::usage_text.size(), out);
    std::fflush(out);
    return {};
  }
  // The model, the MCP endpoint and the window start here once the window layer exists.
  return std::unexpected(RunError{"The VyO Explorer window is not part of this build yet.", 1});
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
