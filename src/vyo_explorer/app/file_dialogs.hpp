#pragma once

// The platform's file dialogs, asked synchronously on the window thread. The desktop's chooser is run
// as a program with its arguments passed directly, never through a shell; tests script the answers.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vyo_explorer::app {

struct DialogFilter {
  std::string name;                     // "VyO Reconstruction"
  std::vector<std::string> extensions;  // without the dot: "zuvo"
  friend bool operator==(const DialogFilter&, const DialogFilter&) = default;
};

struct DialogRequest {
  enum class Mode : std::uint8_t { Open, Save };
  Mode mode = Mode::Save;
  DialogFilter filter;
  std::optional<std::string> suggested_name;
  std::optional<std::filesystem::path> directory;
  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or nothing when the person cancelled (or no dialog could be shown).
  virtual std::optional<std::filesystem::path> ask(const DialogRequest& request) = 0;
};

// The arguments of zenity's file chooser for the request (program name first).
std::vector<std::string> zenity_argv(const DialogRequest& request);

// zenity's chooser, started by its argument list.
class ZenityDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> ask(const DialogRequest& request) override;
};

// Answers from a script, in order; records every request. An exhausted script cancels.
class ScriptedDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> ask(const DialogRequest& request) override;
  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<DialogRequest> asked;
};

}  // namespace vyo_explorer::app
