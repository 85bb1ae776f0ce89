#pragma once

// The platform's file dialogs, asked synchronously on the window thread. The desktop's chooser is run
// as a program with its arguments passed directly, never through a shell; tests script the answers.

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyo_explorer::prompts {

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
  bool several = false;  // an open dialog that lets the person pick more than one file
  friend bool operator==(const DialogRequest&, const DialogRequest&) = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // The chosen path, or nothing when the person cancelled (or no dialog could be shown).
  virtual std::optional<std::filesystem::path> ask(const DialogRequest& request) = 0;
  // The files picked in an open dialog that allows several; empty when cancelled. Choosers that can
  // pick only one answer with that one.
  virtual std::vector<std::filesystem::path> ask_files(const DialogRequest& request);
  // Why the last dialogs could not be shown, once; nothing when they were (or the person cancelled).
  virtual std::optional<std::string> take_failure() { return std::nullopt; }
};

// The arguments of zenity's file chooser for the request (program name first).
std::vector<std::string> zenity_argv(const DialogRequest& request);

// zenity's chooser, started by its argument list.
class ZenityDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> ask(const DialogRequest& request) override;
  std::vector<std::filesystem::path> ask_files(const DialogRequest& request) override;
  std::optional<std::string> take_failure() override { return std::exchange(failure_, std::nullopt); }

 private:
  std::optional<std::string> failure_;
};

// The paths in zenity's answer to a request for several files: one per line.
std::vector<std::filesystem::path> split_zenity_answer(std::string_view text);

// Answers from a script, in order; records every request. An exhausted script cancels. A request for
// several files takes the next of `file_lists`, or else one answer of `answers`.
class ScriptedDialogs final : public FileDialogs {
 public:
  std::optional<std::filesystem::path> ask(const DialogRequest& request) override;
  std::vector<std::filesystem::path> ask_files(const DialogRequest& request) override;
  std::deque<std::optional<std::filesystem::path>> answers;
  std::deque<std::vector<std::filesystem::path>> file_lists;
  std::vector<DialogRequest> asked;
};

}  // namespace vyo_explorer::prompts
