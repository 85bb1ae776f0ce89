/*
 * Checks the command line at three levels: cli::parse through a table of argument lists, the help
 * text and small helpers directly, and the viewer's entry through its exit status and captured
 * streams. The expected sentences are built by unknown and bad_port, not by the code under test,
 * so a change of wording there fails here. The entry tests stop before a window exists, either
 * through the arguments or because DISPLAY is removed for a while.
 */
#include "vyo_explorer/app/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <cstdio>
#include <string>
#include <vector>

#include "vyo_explorer/app/run.hpp"

namespace vyo_explorer {
namespace {

using Strings = std::vector<std::string>;

// Takes the argument already quoted and escaped, so each case spells out the escapes it expects
// from cli::quoted.
std::string unknown(const std::string& quoted_arg) {
  return "VyO Explorer has no option " + quoted_arg + ". Run --help for what it takes.";
}

std::string bad_port(const std::string& quoted_text) {
  return "--mcp wants a port number from 0 to 65535, not " + quoted_text + ".";
}

// One table for accepted and refused command lines. A case with an error text checks that sentence
// alone; the others compare every field of the result.
TEST(Cli, CommandLines) {
  struct Case {
    Strings args;
    std::string error;  // empty: parses
    Strings files = {};
    // Wider than the 16-bit port in Args; an empty {} in this position means that no endpoint is
    // expected.
    std::optional<int> mcp = std::nullopt;
    bool help = false, demo = false, no_default_layout = false;
  };
  // Trailing fields left out of a row keep their defaults, so a row names fields up to the last
  // one that matters. The row with a NUL passes its length of 4, since a string built from the
  // bare literal would stop at "-a".
  const Case cases[] = {
      {{}, ""},
      {{"a.zuvo", "b.zuvo"}, "", {"a.zuvo", "b.zuvo"}},
      {{"--help"}, "", {}, {}, true},
      {{"-h", "a.zuvo"}, "", {"a.zuvo"}, {}, true},
      {{"--help", "--bogus"}, unknown("\"--bogus\"")},
      {{"--mcp"}, "", {}, 8787},
      {{"--mcp", "a.zuvo"}, "", {"a.zuvo"}, 8787},
      {{"--mcp", "8080", "a.zuvo"}, "", {"a.zuvo"}, 8080},
      {{"--mcp", "0"}, "", {}, 0},
      {{"--mcp", "65535"}, "", {}, 65535},
      {{"--mcp", "0008080"}, "", {}, 8080},
      {{"--mcp", "99999"}, bad_port("\"99999\"")},
      {{"--mcp", "123456789012345678901234567890"}, bad_port("\"123456789012345678901234567890\"")},
      {{"--mcp=99999"}, bad_port("\"99999\"")},
      {{"--mcp", "-5"}, unknown("\"-5\"")},
      {{"--mcp", "+80"}, "", {}, 80},
      {{"--mcp=+80"}, "", {}, 80},
      {{"--mcp", "+"}, "", {"+"}, 8787},
      {{"--mcp", "./8080"}, "", {"./8080"}, 8787},
      {{"--mcp="}, bad_port("\"\"")},
      {{"--mcp=+"}, bad_port("\"+\"")},
      {{"--mcp=-1"}, bad_port("\"-1\"")},
      {{"--mcp=80x"}, bad_port("\"80x\"")},
      {{"--mcp= 80"}, bad_port("\" 80\"")},
      {{"--mcp=1", "--mcp", "2"}, "", {}, 2},
      {{"--mcp", "1", "--mcp=2"}, "", {}, 2},
      {{"--mcp", "1", "--mcp"}, "", {}, 8787},
      {{"-", ""}, "", {"-", ""}},
      {{"a.zuvo", "--demo"}, "", {"a.zuvo"}, {}, false, true},
      {{"--demo", "a.zuvo"}, "", {"a.zuvo"}, {}, false, true},
      {{"--no-default-layout"}, "", {}, {}, false, false, true},
      {{"--"}, unknown("\"--\"")},
      {{"-x"}, unknown("\"-x\"")},
      {{"--demo=1"}, unknown("\"--demo=1\"")},
      {{"--HELP"}, unknown("\"--HELP\"")},
      {{"--mcpx"}, unknown("\"--mcpx\"")},
      {{"a", "--nope", "--also-bad"}, unknown("\"--nope\"")},
      {{"--say \"hi\"\\"}, unknown("\"--say \\\"hi\\\"\\\\\"")},
      {{"-\t\n\r"}, unknown("\"-\\t\\n\\r\"")},
      {{std::string("-a\0b", 4)}, unknown("\"-a\\0b\"")},
      {{"-\x1b[1m\x7f"}, unknown("\"-\\u{1b}[1m\\u{7f}\"")},
      {{"-caf\xc3\xa9 \xe2\x80\x94"}, unknown("\"-caf\xc3\xa9 \xe2\x80\x94\"")},
      {{"--mcp=\xff"}, bad_port("\"\\xff\"")},
  };
  for (const auto& c : cases) {
    std::string line;
    // Brackets around each argument keep empty ones and spaces visible in a failure message.
    for (const auto& a : c.args) line += "[" + a + "]";
    const auto r = cli::parse(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << line;
      EXPECT_EQ(r.error(), c.error) << line;
      // A refused result holds no Args, so the field checks below must not be reached.
      continue;
    }
    // The streamed r.error() is evaluated only when the assertion fails, which is just when the
    // result holds an error.
    ASSERT_TRUE(r.has_value()) << line << ": " << r.error();
    EXPECT_EQ(r->files, c.files) << line;
    // Compares presence first, so a port on one side only is reported; the values are read only
    // when both exist.
    EXPECT_EQ(r->mcp.has_value(), c.mcp.has_value()) << line;
    if (r->mcp && c.mcp) {
      EXPECT_EQ(*r->mcp, *c.mcp) << line;
    }
    EXPECT_EQ(r->help, c.help) << line;
    EXPECT_EQ(r->demo, c.demo) << line;
    EXPECT_EQ(r->no_default_layout, c.no_default_layout) << line;
  }
}

TEST(Cli, UsageText) {
  const std::string u(cli::usage_text);
  EXPECT_TRUE(u.starts_with("VyO Explorer \xe2\x80\x94 the Orvane 3D reconstruction viewer\n\nUSAGE:\n"));
  // The leading newline in the expected ending shows that this option starts a line of its own.
  EXPECT_TRUE(u.ends_with("\n    -h, --help      Print this message and exit.\n"));
  // 22 lines; every description starts at column 21.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = u.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(u.substr(start, nl - start));
  // After the loop start is one past the last newline, so equality with the size proves that no
  // unterminated text follows it.
  EXPECT_EQ(start, u.size());
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "    [OPTIONS] [FILE.zuvo ...]");
  EXPECT_EQ(lines[15], "    --no-default-layout");
  for (std::size_t i = 9; i < 22; ++i) {
    // This option name fills columns 5 to 23 and so runs across the description column; its
    // description begins on the next line.
    if (i == 15) continue;
    ASSERT_GT(lines[i].size(), 20u) << i;
    // Column 21 is index 20: a character must stand there with a space just before it.
    EXPECT_NE(lines[i][20], ' ') << i;
    EXPECT_EQ(lines[i][19], ' ') << i;
  }
}

// Runs the viewer's entry with both streams captured.
struct Ran {
  int status;
  std::string out, err;
};

// Takes over the stream and closes it, so a caller can read it once. The rewind is needed because
// writing left the position at the end, and it also allows the switch from writing to reading.
std::string slurp(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  std::fclose(f);
  return s;
}

Ran run(const Strings& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int status = run_with_args(args, out, err);
  // The streams are read after the run has returned, and a temporary file disappears when slurp
  // closes it.
  return {status, slurp(out), slurp(err)};
}

TEST(Cli, NumbersAndThePortSentence) {
  // "99999" belongs here although it is no valid port, because is_number leaves the range to its
  // caller.
  for (const char* yes : {"0", "65535", "+8787", "12", "+12", "99999"}) EXPECT_TRUE(cli::is_number(yes)) << yes;
  for (const char* no : {"", "+", "-5", "-1", "1.5", "x", "8787x", "++1", " 1"}) EXPECT_FALSE(cli::is_number(no)) << no;
  EXPECT_EQ(cli::port_error("abc"), "--mcp wants a port number from 0 to 65535, not \"abc\".");
  EXPECT_EQ(cli::port_error(""), "--mcp wants a port number from 0 to 65535, not \"\".");
}

TEST(Cli, RunWithArgs) {
  // Help wins over a file and a demo in the same command line: the text is printed and the run
  // ends with status 0.
  const Ran help = run({"--help", "a.zuvo", "--demo"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, cli::usage_text);
  EXPECT_EQ(help.err, "");

  // A later bad argument beats an earlier "--help": status 2, the sentence on the error stream and
  // no help text on the output.
  const Ran bad = run({"--help", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, unknown("\"--bogus\"") + "\n");

  const Ran port = run({"--mcp=99999"});
  EXPECT_EQ(port.status, 2);
  EXPECT_EQ(port.err, bad_port("\"99999\"") + "\n");

  // No program name: the first argument is already a file. Without a display the loop cannot be made,
  // and that failure leaves the process's one loop to a later run.
  {
    const char* display = std::getenv("DISPLAY");
    // Copies the value, since the pointer from getenv need not survive the change of the
    // environment below. An absent value records that the variable was not set, and then nothing
    // is put back.
    const std::optional<std::string> saved = display != nullptr ? std::optional<std::string>(display) : std::nullopt;
    unsetenv("DISPLAY");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const Ran window = run({"orvane", "a.zuvo"});
      // Status 1 marks a window that could not be made, as against 2 for a refused command line.
      EXPECT_EQ(window.status, 1);
      EXPECT_EQ(window.out, "");
      EXPECT_TRUE(window.err.starts_with("Could not create the viewer's window event loop: ")) << window.err;
      EXPECT_TRUE(window.err.ends_with(". Check that a display is available.\n")) << window.err;
    }
    // The endpoint line tells a client to connect: without a window to answer, it is never printed.
    const Ran endpoint = run({"--mcp", "0"});
    EXPECT_EQ(endpoint.status, 1);
    EXPECT_EQ(endpoint.out, "");
    EXPECT_TRUE(endpoint.err.starts_with("Could not create the viewer's window event loop: ")) << endpoint.err;
    // The checks above are EXPECT and not ASSERT, so a failed one does not return early and leave
    // later tests without the display.
    if (saved) setenv("DISPLAY", saved->c_str(), 1);
  }

  // run_viewer hands the refusal back as a value; its message lacks the newline that run_with_args
  // puts after the sentence.
  const auto failed = run_viewer({"-q"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().status, 2);
  EXPECT_EQ(failed.error().message(), unknown("\"-q\""));
}

}  // namespace
}  // namespace vyo_explorer
