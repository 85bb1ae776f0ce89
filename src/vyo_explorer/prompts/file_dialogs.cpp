/*
 * Asks the person for files by running the zenity program and reading the chosen paths from its
 * standard output. A request becomes an argument list, the child process writes into a pipe, and
 * the text is turned into one path or split into several. A cancelled dialog and a failed one both
 * give an empty answer, but a failure also leaves a message. A scripted variant answers from
 * queues instead and keeps the requests it was given.
 */
#include "vyo_explorer/prompts/file_dialogs.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vyo_explorer::prompts {

std::vector<std::string> zenity_argv(const DialogRequest& request) {
  std::vector<std::string> argv = {"zenity", "--file-selection"};
  // `several` has no effect when saving: a save dialog asks for one path.
  if (request.mode == DialogRequest::Mode::Save) {
    argv.emplace_back("--save");
    argv.emplace_back("--confirm-overwrite");
  } else if (request.several) {
    // One path per line: "|", zenity's own separator, is common in file names; a newline is not.
    argv.emplace_back("--multiple");
    argv.emplace_back("--separator=\n");
  }
  // Directory "/data" with the suggested name "a.txt" gives --filename=/data/a.txt; the name alone
  // gives --filename=a.txt, and neither gives no option at all.
  std::filesystem::path start = request.directory.value_or(std::filesystem::path());
  if (request.suggested_name) start /= *request.suggested_name;
  if (!start.empty()) argv.push_back("--filename=" + start.string());
  if (!request.filter.extensions.empty()) {
    std::string patterns;
    for (const std::string& ext : request.filter.extensions) {
      if (!patterns.empty()) patterns += ' ';
      patterns += "*." + ext;
    }
    // A filter named "Images" with the extensions png and jpg becomes --file-filter=Images | *.png
    // *.jpg. No shell is involved, so the spaces and the bar need no quoting.
    argv.push_back("--file-filter=" + request.filter.name + " | " + patterns);
  }
  return argv;
}

namespace {

constexpr const char* NO_CHOOSER = "No file chooser could be shown: ";

// zenity's standard output when it ended well (the person chose), else nothing; `failure` says why
// when it was not the person cancelling.
std::optional<std::string> run_zenity(const DialogRequest& request, std::optional<std::string>& failure) {
  const std::vector<std::string> args = zenity_argv(request);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which must therefore live and stay unchanged
  // until the spawn. The cast is needed because posix_spawnp takes non-const pointers.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) {
    failure = std::string(NO_CHOOSER) + "no pipe to zenity could be made (" + std::strerror(errno) + ").";
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in this order: the pipe becomes its standard output first, then
  // both original descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // Without a session bus GTK's settings store prints a warning per setting on every chooser; the
  // in-memory store loses nothing there, as there is no session to keep them for.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  static char memory_settings[] = "GSETTINGS_BACKEND=memory";
  // A backend already chosen in the environment is left alone.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv("GSETTINGS_BACKEND") == nullptr)
    envp.push_back(memory_settings);
  envp.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, so the messages below use `spawned`.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading; while it is open, read() would never
  // report the end of the output.
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      // A read broken off by a signal is tried again; 0 means the end of the output.
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
  }
  close(out[0]);
  if (spawned != 0) {
    failure = spawned == ENOENT ? std::string(NO_CHOOSER) +
                                      "the program zenity was not found. Install it (apt install zenity)."
                                : std::string(NO_CHOOSER) + "zenity could not be started (" + std::strerror(spawned) + ").";
    return std::nullopt;
  }
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would block on
  // writing and never exit. The wait is repeated when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // 1 is the person cancelling; anything else but 0 is the chooser failing.
  if (WIFSIGNALED(status)) {
    failure = "The file chooser zenity ended on signal " + std::to_string(WTERMSIG(status)) + ".";
    return std::nullopt;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1) {
    failure = "The file chooser zenity failed with exit status " + std::to_string(WEXITSTATUS(status)) + ".";
    return std::nullopt;
  }
  // Just exit status 1 is left to stop here, and `failure` is not touched for it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

// Built on ask(), so the list holds one path at most, even if the request allows several.
std::vector<std::filesystem::path> FileDialogs::ask_files(const DialogRequest& request) {
  std::vector<std::filesystem::path> out;
  if (auto one = ask(request)) out.push_back(std::move(*one));
  return out;
}

std::vector<std::filesystem::path> split_zenity_answer(std::string_view text) {
  std::vector<std::filesystem::path> out;
  while (!text.empty()) {
    // The last line may lack a newline; find() then gives npos, and the text's end is used.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.emplace_back(std::string(line));
    // Steps over the newline too, capped so that a last line without one does not run past the
    // end. "a\r\n\nb" gives "a" and "b": the carriage return and the empty line are dropped.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return out;
}

std::optional<std::filesystem::path> ZenityDialogs::ask(const DialogRequest& request) {
  std::optional<std::string> text = run_zenity(request, failure_);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  // A good exit with nothing but line ends in the output counts as no choice.
  if (text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

std::vector<std::filesystem::path> ZenityDialogs::ask_files(const DialogRequest& request) {
  const std::optional<std::string> text = run_zenity(request, failure_);
  return text ? split_zenity_answer(*text) : std::vector<std::filesystem::path>{};
}

std::vector<std::filesystem::path> ScriptedDialogs::ask_files(const DialogRequest& request) {
  // Checked before recording, because the fallback goes through ask(), which records the request
  // itself; the other order would list it twice.
  if (file_lists.empty()) return FileDialogs::ask_files(request);
  asked.push_back(request);
  std::vector<std::filesystem::path> answer = std::move(file_lists.front());
  file_lists.pop_front();
  return answer;
}

std::optional<std::filesystem::path> ScriptedDialogs::ask(const DialogRequest& request) {
  // Recorded even when no answer is left, so a test can still see what was asked.
  asked.push_back(request);
  if (answers.empty()) return std::nullopt;
  std::optional<std::filesystem::path> answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace vyo_explorer::prompts
