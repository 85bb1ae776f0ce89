#pragma once

// For the patch tests: contract stops with their exact text, and the standard error of a test run in a
// child process of its own, so that the once-per-process profiling switch can be set for it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "orvane_core_base/numeric/check.hpp"

extern char** environ;

namespace orvane_core::patch::test_support {

// `f()` must throw orvane::ContractViolation with exactly `message`.
template <class F>
void expect_contract(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected the contract stop: " << message;
  } catch (const orvane::ContractViolation& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// Runs the (disabled) test `filter` of this executable in a child process with ORVANE_PROFILE set to
// `profile` (unset when empty) and returns what the child wrote to standard error.
inline std::string child_stderr(const std::string& filter, const std::string& profile) {
  const char* tmp = std::getenv("ORVANE_TEST_TMP");
  std::string dir = tmp ? tmp : "/tmp";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string path = dir + "/patch_child_" + std::to_string(::getpid()) + ".err";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("ORVANE_PROFILE=", 0) != 0 && std::string(*e).rfind("GTEST_", 0) != 0)
      env.emplace_back(*e);
  if (!profile.empty()) env.push_back("ORVANE_PROFILE=" + profile);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", f = "--gtest_filter=" + filter, d = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), f.data(), d.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run of " << filter << " failed";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(path.c_str());
  return text.str();
}

// The lines of a text.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace orvane_core::patch::test_support
