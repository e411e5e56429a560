// Allowed commands: the interpreter table, the argument check as tables, and real runs of /bin/sh,
// bash, dash, env, sleep and Debian's python3: the exact environment, bounded output, the working
// folder, and a timeout that leaves no process behind.
#include "automation/internal/commands.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "platform/fs.h"
#include "platform/scoped_temp_dir.h"
#include "support/wait.h"

namespace dovrik::automation {
namespace {

TEST(Interpreters, ByNameAndThroughLinks) {
  struct Row {
    std::string name, label;
  } rows[] = {
      {"/bin/sh", "the shell"},
      {"bash5.2", "the shell"},
      {"/usr/bin/dash", "the shell"},
      {"busybox", "the shell"},
      {"ZSH", "the shell"},
      {"tcsh", "the shell"},
      {"wsl.exe", "the shell that wsl runs the command with"},
      {"ssh", "the shell that ssh runs the command with"},
      {"pwsh-7", "PowerShell"},
      {"powershell.exe", "PowerShell"},
      {"C:\\Tools\\run.BAT", "cmd.exe (which runs batch files)"},
      {"cmd.exe", "cmd.exe"},
      {"/usr/bin/python3", ""},
      {"/usr/bin/env", ""},
      {"shx", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(InterpreterByName(r.name).label, r.label);
  }
  // A link named otherwise still runs a shell.
  platform::ScopedTempDir dir("dovrik-interp");
  std::filesystem::create_symlink("/bin/dash", dir.Path("runner"));
  EXPECT_EQ(InterpreterMeta(dir.Path("runner")).label, "the shell");
}

TEST(Interpreters, CommandStringFlags) {
  for (std::string_view yes : {"-c", "-S", "--command", "--split-string", "/C", "/k", "-lc", "-xec",
                               "-com", "-Comm", "-command", "-COMMAND"}) {
    EXPECT_TRUE(CommandStringFlag(yes)) << yes;
  }
  for (std::string_view no : {"-e", "c", "-co", "-commandx", "-l1c", "-abcdc", "--c", ""}) {
    EXPECT_FALSE(CommandStringFlag(no)) << no;
  }
}

// No error when why is empty; otherwise the refusal of an unsafe argument for why, with its advice.
void ExpectRefusal(const core::Result<void>& checked, const std::string& why) {
  if (why.empty()) {
    EXPECT_TRUE(checked) << core::ErrorText(checked);
    return;
  }
  ASSERT_FALSE(checked);
  const core::Error& err = checked.error();
  EXPECT_TRUE(core::Is(err, ErrUnsafeArgument()));
  EXPECT_TRUE(core::Is(err, core::ErrForbidden));
  EXPECT_EQ(err.Message(),
            "forbidden: unsafe command argument: " + why +
                "; read it from the DOVRIK_* environment variables instead (DOVRIK_FILE, "
                "DOVRIK_DIR, DOVRIK_NAME, DOVRIK_TASK_ID, DOVRIK_CATEGORY)");
}

TEST(Interpreters, RefuseValuesTheyWouldInterpret) {
  const CommandVars semicolon{
      .file = "/dl/a;rm -rf ~.txt", .dir = "/dl", .name = "a;b", .category = "c"};
  const CommandVars plain{
      .file = "/dl/a b.txt", .dir = "/dl (x)", .name = "a b.txt", .category = "$HOME"};
  struct Row {
    std::string name, program;
    std::vector<std::string> args;
    CommandVars vars;
    std::string refusal;  // the label named, or "" when allowed
    std::string placeholder = "{file}";
  } rows[] = {
      {"sh -c with the file as its first argument",
       "/bin/sh",
       {"-c", "cat \"$1\"", "sh", "{file}"},
       semicolon,
       "the shell"},
      {"sh with the file as its script argument", "/bin/sh", {"{file}"}, semicolon, "the shell"},
      {"a plain name is fine for sh", "/bin/sh", {"-c", "cat \"$1\"", "sh", "{file}"}, plain, ""},
      {"bash refuses the category",
       "/bin/bash",
       {"-c", "echo \"$1\"", "bash", "{category}"},
       plain,
       "the shell",
       "{category}"},
      {"zsh refuses parentheses",
       "/usr/bin/zsh",
       {"-c", "ls \"$1\"", "zsh", "{dir}"},
       plain,
       "the shell",
       "{dir}"},
      {"env launching sh",
       "/usr/bin/env",
       {"sh", "-c", "cat \"$1\"", "sh", "{file}"},
       semicolon,
       "the shell"},
      {"a flag's value in an unknown program's command string",
       "/opt/tool",
       {"-c", "--name={name}"},
       semicolon,
       "the program running this command string",
       "{name}"},
      {"an unknown program with the file alone", "/opt/tool", {"{file}"}, semicolon, ""},
      {"python is no shell", "/usr/bin/python3", {"-c", "print(1)", "{file}"}, semicolon, ""},
      {"powershell quotes",
       "/usr/bin/pwsh",
       {"-Command", "Get-Item $args[0]", "{file}"},
       CommandVars{.file = "it's.txt"},
       "PowerShell"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectRefusal(CheckInterpreterArgs(r.program, r.args, r.vars),
                  r.refusal.empty()
                      ? ""
                      : "the value of " + r.placeholder + " contains characters that " + r.refusal +
                            " would interpret");
  }
  EXPECT_EQ(
      substitute("{file}|{path}|{dir}|{name}|{id}|{category}|{url}|{nope}|{{name}}",
                 {.file = "F", .dir = "D", .name = "{id}", .id = "I", .category = "C", .url = "U"}),
      "F|F|D|{id}|I|C|U|{nope}|{{id}}");
}

// A placeholder stands as a whole argument or a flag's whole value, never inside a text the program
// reads as its own, whatever the program and whatever the value.
TEST(Placeholders, StandOnlyAsWholeArguments) {
  const CommandVars plain{.file = "/dl/a.txt", .dir = "/dl", .name = "a.txt", .category = "c"};
  struct Row {
    std::string name, program;
    std::vector<std::string> args;
    std::string misplaced;  // "" when allowed
  } rows[] = {
      {"alone", "/usr/bin/perl", {"-e", "print \"$ARGV[0]\\n\"", "{name}"}, ""},
      {"a long flag's value", "/opt/tool", {"--out={path}", "--dir={dir}"}, ""},
      {"a short flag's value", "/opt/tool", {"-o={file}", "--x.y_z-1={url}"}, ""},
      {"no placeholder", "/opt/tool", {"{nope}", "{", "-c", "echo hi"}, ""},
      {"a perl program", "/usr/bin/perl", {"-e", "print \"got {name}\\n\""}, "{name}"},
      {"a python program", "/usr/bin/python3", {"-c", "print('{name}')"}, "{name}"},
      {"a shell program", "/bin/sh", {"-c", "ls '{dir}'"}, "{dir}"},
      {"a powershell command", "/usr/bin/pwsh", {"-Command", "Get-Item '{file}'"}, "{file}"},
      {"wsl's shell", "/usr/bin/wsl", {"bash", "-c", "ls {dir}"}, "{dir}"},
      {"a prefix", "/opt/tool", {"x{name}"}, "{name}"},
      {"a suffix", "/opt/tool", {"{name}.bak"}, "{name}"},
      {"two at once", "/opt/tool", {"{dir}/{name}"}, "{dir}"},
      {"doubled", "/opt/tool", {"{name}{name}"}, "{name}"},
      {"braced", "/opt/tool", {"{{name}}"}, "{name}"},
      {"more after a flag's value", "/opt/tool", {"--out={path}.bak"}, "{path}"},
      {"a flag named by a placeholder", "/opt/tool", {"--{name}=x"}, "{name}"},
      {"a flag without a name", "/opt/tool", {"--={name}"}, "{name}"},
      {"a flag with other characters", "/opt/tool", {"-e print=$ARGV;={name}"}, "{name}"},
      {"no dash before the =", "/opt/tool", {"out={path}"}, "{path}"},
      {"a later argument", "/opt/tool", {"{file}", "copy of {name}"}, "{name}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectRefusal(CheckInterpreterArgs(r.program, r.args, plain),
                  r.misplaced.empty() ? ""
                                      : r.misplaced +
                                            " must be a whole argument or the whole value of "
                                            "a --flag=: inside a larger one, the program "
                                            "would read a value that a server chose as part "
                                            "of its own text");
  }
}

// A placeholder as the whole program text of an interpreter's -c, -e or -Command would run a file
// name that a server chose, whatever characters it holds.
TEST(Placeholders, NeverTheProgramTextOfAnInterpreter) {
  const CommandVars plain{.file = "/dl/a.txt", .dir = "/dl", .name = "a.txt", .category = "c"};
  struct Row {
    std::string name, program;
    std::vector<std::string> args;
    std::string placeholder, flag;  // "" when allowed
  } rows[] = {
      {"bash -c", "/bin/bash", {"-c", "{name}"}, "{name}", "-c"},
      {"a combined flag", "/bin/sh", {"-lc", "{file}"}, "{file}", "-lc"},
      {"after --", "/usr/bin/dash", {"-c", "--", "{name}"}, "{name}", "-c"},
      {"fish's long flag", "/usr/bin/fish", {"--command", "{url}"}, "{url}", "--command"},
      {"a versioned python", "/usr/bin/python3.11", {"-Ic", "{category}"}, "{category}", "-Ic"},
      {"perl -ne", "/usr/bin/perl", {"-ne", "{name}"}, "{name}", "-ne"},
      {"ruby -e", "ruby", {"-e", "{name}"}, "{name}", "-e"},
      {"node --eval=", "/usr/bin/node", {"--eval={name}"}, "{name}", "--eval"},
      {"node -p", "/usr/bin/nodejs", {"-p", "{id}"}, "{id}", "-p"},
      {"php -r", "/usr/bin/php8.2", {"-r", "{name}"}, "{name}", "-r"},
      {"lua -e", "/usr/bin/lua5.4", {"-e", "{name}"}, "{name}", "-e"},
      {"powershell -Command",
       "pwsh.exe",
       {"-NoProfile", "-Command", "{file}"},
       "{file}",
       "-Command"},
      {"powershell's prefix", "/usr/bin/pwsh", {"-comm", "{file}"}, "{file}", "-comm"},
      {"cmd /c", "C:\\Windows\\cmd.exe", {"/C", "{name}"}, "{name}", "/C"},
      {"through env", "/usr/bin/env", {"LC_ALL=C", "bash", "-c", "{name}"}, "{name}", "-c"},
      {"through busybox", "/bin/busybox", {"sh", "-c", "{name}"}, "{name}", "-c"},
      {"the file as the script", "/bin/bash", {"{file}"}, "", ""},
      {"an argument after the program text",
       "/bin/sh",
       {"-c", "cat \"$1\"", "sh", "{file}"},
       "",
       ""},
      {"bash -e is no program text", "/bin/bash", {"-e", "{file}"}, "", ""},
      {"gzip -c is no interpreter", "/usr/bin/gzip", {"-c", "{file}"}, "", ""},
      {"python -c then the file", "/usr/bin/python3", {"-c", "import sys", "{file}"}, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ExpectRefusal(CheckInterpreterArgs(r.program, r.args, plain),
                  r.placeholder.empty()
                      ? ""
                      : r.placeholder + " cannot be the program text after " + r.flag +
                            ": the interpreter would run a value that a server "
                            "chose as code");
  }
}

class RunCommand : public ::testing::Test {
 protected:
  core::Result<void> Run(core::CommandSpec command, CommandResult& out,
                         const core::Context& ctx = core::Context::Background()) {
    return automation::RunCommand(ctx, base_.Path(), command, vars_, out);
  }
  std::vector<std::string> LeftInBase() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(base_.Path())) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  platform::ScopedTempDir base_{"dovrik-commands"};
  CommandVars vars_{.file = "/dl/report.pdf",
                    .dir = "/dl",
                    .name = "report.pdf",
                    .id = "t1",
                    .category = "documents",
                    .url = "https://example.org/report.pdf"};
};

TEST_F(RunCommand, SeesOnlyTheListedEnvironment) {
  ASSERT_EQ(::setenv("DOVRIK_TEST_SECRET_TOKEN", "inherited", 1), 0);
  CommandResult out;
  auto r = Run({.id = "env", .path = "/usr/bin/env"}, out);
  ::unsetenv("DOVRIK_TEST_SECRET_TOKEN");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out.exit_code, 0);
  std::vector<std::string> names;
  for (size_t at = 0; at < out.output.size();) {
    size_t end = out.output.find('\n', at);
    std::string line = out.output.substr(at, end - at);
    names.push_back(line.substr(0, line.find('=')));
    at = end == std::string::npos ? out.output.size() : end + 1;
  }
  const std::set<std::string> allowed = {"PATH",   "HOME",     "USER",        "LOGNAME", "LANG",
                                         "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ",      "TMPDIR"};
  std::vector<std::string> dovrik;
  for (const std::string& n : names) {
    if (n.starts_with("DOVRIK_")) {
      dovrik.push_back(n);
    } else {
      EXPECT_TRUE(allowed.contains(n)) << n;
    }
  }
  EXPECT_EQ(dovrik, (std::vector<std::string>{"DOVRIK_FILE", "DOVRIK_DIR", "DOVRIK_NAME",
                                              "DOVRIK_TASK_ID", "DOVRIK_CATEGORY"}));
  EXPECT_NE(out.output.find("DOVRIK_FILE=/dl/report.pdf\n"), std::string::npos);
  EXPECT_EQ(out.output.find("example.org"), std::string::npos) << "the URL only through {url}";
  EXPECT_TRUE(LeftInBase().empty());
}

TEST_F(RunCommand, ATimeoutKillsTheWholeGroup) {
  // The shell starts a sleep of its own and waits: both must be gone once the limit ends the run.
  const std::string pid_file = base_.Path() + "/../dovrik-commands-grandchild.pid";
  // A busy machine may reach the limit before the shell has started its sleep: the next run then
  // has a longer one.
  pid_t pid = 0;
  for (int limit = 1; pid == 0 && limit <= 64; limit *= 2) {
    CommandResult out;
    auto r = Run({.id = "slow",
                  .path = "/bin/bash",
                  .args = {"-c", "sleep 600 & echo $! > '" + pid_file + "'; wait"},
                  .timeout_sec = limit},
                 out);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, -1);
    std::ifstream in(pid_file);
    in >> pid;
    std::filesystem::remove(pid_file);
  }
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pid, 0) != 0; }))
      << "the grandchild sleep " << pid << " outlived the timeout";
  EXPECT_TRUE(LeftInBase().empty());

  // The caller's end is no timeout.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  CommandResult cancelled;
  ASSERT_TRUE(Run({.id = "slow", .path = "/bin/sleep", .args = {"600"}}, cancelled, ctx));
  EXPECT_FALSE(cancelled.timed_out);
  EXPECT_EQ(cancelled.exit_code, -1);
}

TEST_F(RunCommand, KeepsTheFirst64KiBAndNamesTheFilesLeftBehind) {
  CommandResult out;
  auto r = Run({.id = "py",
                .path = "/usr/bin/python3",
                .args = {"-c",
                         "import sys\n"
                         "open('out.txt', 'w').write('x')\n"
                         "sys.stdout.write('a' * 100000)\n"
                         "sys.stdout.buffer.write(b'\\xff')\n"
                         "sys.exit(3)"}},
               out);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(out.exit_code, 3);
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(out.output, std::string(kCommandOutputBytes, 'a'));
  EXPECT_EQ(out.deleted, std::vector<std::string>{"out.txt"});
  EXPECT_TRUE(LeftInBase().empty()) << "the working folder went with its file";

  CommandResult bad;
  ASSERT_TRUE(Run({.id = "dash", .path = "/bin/dash", .args = {"-c", "printf '\\377ok'"}}, bad));
  EXPECT_EQ(bad.output, "\uFFFDok");
}

TEST_F(RunCommand, RefusesBeforeAnythingStarts) {
  struct Row {
    std::string name;
    core::CommandSpec command;
    std::string message;
  } rows[] = {
      {"relative", {.id = "r", .path = "bin/sh"}, "command path \"bin/sh\" is not absolute"},
      {"missing",
       {.id = "m", .path = "/nonexistent/tool"},
       "not found: /nonexistent/tool is not an executable file"},
      {"folder", {.id = "f", .path = "/usr"}, "not found: /usr is not an executable file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CommandResult out;
    auto got = Run(r.command, out);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.message);
  }
  vars_.file = "/dl/a;b";
  CommandResult out;
  auto unsafe =
      Run({.id = "sh", .path = "/bin/sh", .args = {"-c", "cat \"$1\"", "sh", "{file}"}}, out);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(core::Is(unsafe.error(), ErrUnsafeArgument()));
  EXPECT_TRUE(LeftInBase().empty());
}

}  // namespace
}  // namespace dovrik::automation
