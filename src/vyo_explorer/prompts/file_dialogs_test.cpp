/*
 * Checks the arguments handed to zenity, the parsing of its answer, and how a failure to show it
 * is told apart from a cancel. The tests that start a chooser put a small shell script named
 * zenity in a temporary folder and point PATH at it, so no window opens and the outcome is fixed
 * by the script. PATH belongs to the whole process, so each of them puts the old value back once
 * the dialogs have been asked. The scripted dialogs are checked last, without any process.
 */
#include "vyo_explorer/prompts/file_dialogs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "vyo_explorer/background/test_model.hpp"

namespace vyo_explorer::prompts {
namespace {

namespace fs = std::filesystem;

TEST(FileDialogChooser, AnOpenForSeveralFilesAsksForOnePathPerLine) {
  // The last member is `several`. The copy made for the save dialog keeps it true, so the second
  // expectation shows the mode overriding it.
  DialogRequest open{DialogRequest::Mode::Open, DialogFilter{"VyO Reconstruction", {"zuvo"}}, std::nullopt,
                     std::nullopt, true};
  EXPECT_EQ(zenity_argv(open), (std::vector<std::string>{"zenity", "--file-selection", "--multiple", "--separator=\n",
                                                         "--file-filter=VyO Reconstruction | *.zuvo"}));
  // A save dialog never picks several.
  DialogRequest save = open;
  save.mode = DialogRequest::Mode::Save;
  EXPECT_EQ(zenity_argv(save), (std::vector<std::string>{"zenity", "--file-selection", "--save", "--confirm-overwrite",
                                                         "--file-filter=VyO Reconstruction | *.zuvo"}));

  using Paths = std::vector<fs::path>;
  // zenity's default separator is "|", which a file name may contain. With one path per line,
  // "a|b.zuvo" stays one path.
  EXPECT_EQ(split_zenity_answer("/w/a|b.zuvo\n/w/c d.zuvo\n"), (Paths{"/w/a|b.zuvo", "/w/c d.zuvo"}));
  EXPECT_EQ(split_zenity_answer("/w/one.zuvo"), (Paths{"/w/one.zuvo"}));
  // A carriage return before the line break is dropped, and an empty line gives no path.
  EXPECT_EQ(split_zenity_answer("/w/x.zuvo\r\n\n"), (Paths{"/w/x.zuvo"}));
  EXPECT_EQ(split_zenity_answer(""), Paths{});
}

// A stand-in chooser on PATH that records its arguments and answers with two paths, one with a "|" and
// a shell's special characters in it: the arguments reach it unchanged and the answer splits by line.
TEST(FileDialogChooser, TheChooserIsStartedWithoutAShellAndItsLinesAreThePaths) {
  vyo_explorer::testing::TempDir dir;
  const fs::path script = dir.path / "zenity";
  {
    // The inner block closes the stream, so the script is complete and no longer open for writing
    // when it is started.
    std::ofstream out(script);
    // Each argument is recorded in its own brackets, which makes the boundaries visible: an
    // argument split at a space would show as two pairs.
    out << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$(dirname \"$0\")/args\"\n"
           "printf '/w/a|b $(x).zuvo\\n/w/c.zuvo\\n'\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The folder goes in front, so its zenity is found first. The old entries stay, because the
  // script itself needs dirname.
  setenv("PATH", (dir.path.string() + ":" + old_path).c_str(), 1);
  ZenityDialogs dialogs;
  const DialogRequest open{DialogRequest::Mode::Open, DialogFilter{"VyO Reconstruction", {"zuvo"}}, std::nullopt,
                           fs::path("/w; rm -rf x"), true};
  const std::vector<fs::path> picked = dialogs.ask_files(open);
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(picked, (std::vector<fs::path>{"/w/a|b $(x).zuvo", "/w/c.zuvo"}));
  std::ifstream in(dir.path / "args");
  std::stringstream args;
  args << in.rdbuf();
  // "$@" leaves out the program name, so the record starts at the second element of the argument
  // list.
  EXPECT_EQ(args.str(),
            "[--file-selection][--multiple][--separator=\n][--filename=/w; rm -rf x][--file-filter=VyO Reconstruction "
            "| *.zuvo]");
}

// Runs `body` with PATH holding only a folder whose "zenity" is the given shell script (or none).
void with_chooser(const std::optional<std::string>& script, const std::function<void()>& body) {
  vyo_explorer::testing::TempDir dir;
  if (script) {
    std::ofstream(dir.path / "zenity") << "#!/bin/sh\n" << *script << "\n";
    // A failed assertion returns from this helper before PATH is changed and without running
    // `body`.
    ASSERT_EQ(chmod((dir.path / "zenity").c_str(), 0755), 0);
  }
  // Copied into a string, because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // /bin for the script's shell; zenity itself is looked up first in the folder.
  setenv("PATH", (dir.path.string() + (script ? ":/bin:/usr/bin" : "")).c_str(), 1);
  body();
  setenv("PATH", old_path.c_str(), 1);
}

TEST(FileDialogChooser, AChooserThatCannotBeShownSaysWhyAndACancelSaysNothing) {
  const DialogRequest open{DialogRequest::Mode::Open, DialogFilter{"Layout", {"json"}}, std::nullopt, std::nullopt};
  struct Case {
    std::optional<std::string> script;
    std::optional<std::string> failure;
  };
  // Exit status 1 is zenity's cancel and leaves no failure, while another status or a signal does.
  // In the last script `$$` is the shell's own process id, so the chooser kills itself.
  for (const Case& c : std::vector<Case>{
           {std::nullopt,
            "No file chooser could be shown: the program zenity was not found. Install it (apt install zenity)."},
           {"exit 1", std::nullopt},
           {"exit 5", "The file chooser zenity failed with exit status 5."},
           {"kill -9 $$", "The file chooser zenity ended on signal 9."}}) {
    SCOPED_TRACE(c.script.value_or("no zenity"));
    with_chooser(c.script, [&] {
      ZenityDialogs dialogs;
      EXPECT_EQ(dialogs.ask(open), std::nullopt);
      EXPECT_EQ(dialogs.take_failure(), c.failure);
      EXPECT_EQ(dialogs.take_failure(), std::nullopt) << "told once";
      // Asking again after the failure was taken must record it anew, this time through the call
      // for several files.
      EXPECT_EQ(dialogs.ask_files(open), std::vector<fs::path>{});
      EXPECT_EQ(dialogs.take_failure(), c.failure);
    });
  }
}

TEST(FileDialogChooser, ScriptedListsAnswerRequestsForSeveralFiles) {
  ScriptedDialogs dialogs;
  dialogs.file_lists.push_back({"/w/a.zuvo", "/w/b.zuvo"});
  dialogs.answers.push_back(fs::path("/w/one.zuvo"));
  DialogRequest open{DialogRequest::Mode::Open, {}, std::nullopt, std::nullopt, true};
  EXPECT_EQ(dialogs.ask_files(open), (std::vector<fs::path>{"/w/a.zuvo", "/w/b.zuvo"}));
  // The one list is used up, so this request falls back to `answers` and gets a list of one. The
  // third finds both queues empty, which counts as a cancel, yet it is still recorded in `asked`.
  EXPECT_EQ(dialogs.ask_files(open), (std::vector<fs::path>{"/w/one.zuvo"}));
  EXPECT_EQ(dialogs.ask_files(open), std::vector<fs::path>{});
  EXPECT_EQ(dialogs.asked.size(), 3u);
}

}  // namespace
}  // namespace vyo_explorer::prompts
