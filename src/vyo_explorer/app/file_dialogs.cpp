/*
 * Gets a path by running zenity as a child process and reading its standard output through a pipe.
 * ask() builds the arguments, spawns, reads to end of file, reaps the child, then checks exit
 * status and text. A failed pipe or spawn gives the same empty answer as a cancel. ScriptedDialogs
 * starts no process and replays queued answers.
 */
#include "vyo_explorer/app/file_dialogs.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace vyo_explorer::app {

std::vector<std::string> zenity_argv(const DialogRequest& request) {
  std::vector<std::string> argv = {"zenity", "--file-selection"};
  if (request.mode == DialogRequest::Mode::Save) {
    argv.emplace_back("--save");
    argv.emplace_back("--confirm-overwrite");
  }
  std::filesystem::path start = request.directory.value_or(std::filesystem::path());
  // Directory "/data" with name "a.zuvo" gives --filename=/data/a.zuvo; without a directory the
  // name stands alone.
  if (request.suggested_name) start /= *request.suggested_name;
  if (!start.empty()) argv.push_back("--filename=" + start.string());
  if (!request.filter.extensions.empty()) {
    std::string patterns;
    for (const std::string& ext : request.filter.extensions) {
      if (!patterns.empty()) patterns += ' ';
      patterns += "*." + ext;
    }
    // Extensions "zuvo" and "txt" under the name "Files" give "Files | *.zuvo *.txt".
    argv.push_back("--file-filter=" + request.filter.name + " | " + patterns);
  }
  return argv;
}

std::optional<std::filesystem::path> ZenityDialogs::ask(const DialogRequest& request) {
  const std::vector<std::string> args = zenity_argv(request);
  std::vector<char*> argv;
  // These pointers borrow from args, which must stay unchanged until the spawn.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close before reading, or read() would never reach end of file.
  close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else break;
    }
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // Waiting comes after draining the pipe, since a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> ScriptedDialogs::ask(const DialogRequest& request) {
  // Recorded first, so a request that finds the script exhausted is still listed.
  asked.push_back(request);
  if (answers.empty()) return std::nullopt;
  std::optional<std::filesystem::path> answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace vyo_explorer::app
