// Runs the built launcher as a black box: in a scratch directory of its own, with an environment
// given entry by entry, and with stand-in programs that record how they were started.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace pavrin_test {

// What the build baked into the launcher, and where the built programs are.
std::string app_url();
std::string pavrin_path();
std::string stand_in_path();

// Why a case cannot run without tool: "" where a directory of PATH holds it, else that it is not
// installed, with the Debian package that the suite's declaration gives for it (PAVRIN_NEEDS,
// from its pavrin_add_check). Under CTest, a tool that the declaration does not
// name fails the case, so that the declaration cannot fall behind.
std::string missing_tool(const std::string& tool);

// What the launcher hands a browser, what it prints when nothing can open the address, and the
// standard streams that a child of it holds, as a stand-in records them.
std::string app_switch();
std::string failure_line();
extern const std::vector<std::string> null_streams;

// Whether the launcher runs under qemu-user, as in a cross build's test run. Some of what a test
// observes there is the emulator's doing, not the launcher's; each reason below names one such
// difference, and a test that depends on it skips with it under emulation and nowhere else.
constexpr bool emulated()
{
#ifdef PAVRIN_TEST_EMULATED
    return true;
#else
    return false;
#endif
}
namespace under_emulation {
// glibc's posix_spawn learns of a failed exec through the memory that its vfork child shares with
// it; qemu-user runs that vfork as a fork, so the launcher takes every failed exec for a start.
inline constexpr const char* exec_failures =
    "qemu-user runs posix_spawn's vfork as a fork, which hides a failed exec from the launcher";
// qemu-user hands the program it runs an environment of its own making: in reverse order, each
// name once, entries without "=" dropped.
inline constexpr const char* environment =
    "qemu-user reverses the environment, keeps each name once and drops entries without '=' "
    "before the launcher sees it";
// qemu-user handles every signal itself and leaves none ignored in the kernel, so its execve
// resets to default what the launcher keeps ignored.
inline constexpr const char* ignored_signals =
    "qemu-user's execve does not keep the signals that its program ignores";
// stat("/proc/self/exe") under qemu-user names qemu-user's own binary.
inline constexpr const char* own_binary =
    "qemu-user answers stat of /proc/self/exe with its own binary, not the launcher";
// Debian registers qemu-user's binfmt handler without the credentials flag, so a set-user-ID
// program runs with its caller's credentials.
inline constexpr const char* set_user_id =
    "qemu-user's binfmt handler runs a set-user-ID program with its caller's credentials";
inline constexpr const char* memcheck =
    "valgrind runs only programs of this machine's architecture";
} // namespace under_emulation

// A row of a table of test cases, each its own case of a value-parameterised test, named after
// the row: a name of letters, digits and underscores.
struct table_row {
    std::string name;
};

template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info)
{
    return info.param.name;
}

// How GoogleTest shows a row: by its name.
template <std::derived_from<table_row> Row>
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// A directory of its own for one test, removed with all it holds when the test ends. Stand-ins
// left pausing in it are killed then too.
class scratch {
  public:
    // In TMPDIR, or in base where one is given.
    scratch();
    explicit scratch(const std::string& base);
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const std::string& path() const { return root_; }
    // The absolute path of relative inside the scratch directory.
    std::string at(const std::string& relative) const;
    // Makes the directory relative (and its parents) and returns its absolute path.
    std::string dir(const std::string& relative) const;
    // Writes a file with the given contents and mode and returns its absolute path.
    std::string file(const std::string& relative, const std::string& contents, mode_t mode) const;
    // Puts a stand-in at relative that does what action says ("exit N", "kill", "pause").
    std::string stand_in(const std::string& relative, const std::string& action = "exit 0");

  private:
    std::string root_;
    std::vector<std::string> pausing_;
};

// How the launcher is started: its arguments after argument 0, its exact environment (duplicates
// and all), its working directory, what its process does to itself before it executes, a command
// (a tracer, say) that runs the launcher for it, and a copy of the launcher to run instead.
struct launch {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string cwd;
    std::function<void()> prepare;
    std::vector<std::string> wrapper;
    std::string program = pavrin_path();
};

struct outcome {
    int status = -1; // the exit status, or 128 + the signal that ended it
    bool timed_out = false;
    std::string out;
    std::string err;
};

// A launcher that is running, with its standard output and error on pipes.
class running {
  public:
    explicit running(const launch& how);
    ~running();
    running(const running&) = delete;
    running& operator=(const running&) = delete;

    pid_t pid() const { return pid_; }
    bool alive();
    // Collects the output and the exit status, killing the launcher once limit has passed.
    outcome finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::optional<int> status_;
};

outcome run(const launch& how);

// env, and in a sanitized build the setting that turns LeakSanitizer off: it cannot inspect a
// process that is traced.
std::vector<std::string> without_leak_checks(std::vector<std::string> env);

// What a stand-in recorded about its start.
struct record {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    std::string cwd;
    std::string blocked; // the signal mask, and the signals ignored, as hexadecimal sets
    std::string ignored;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> fds; // "N target mode", mode r, w or rw
};

// The record of the stand-in at program, if it has been started.
std::optional<record> read_record(const std::string& program);
// Waits for the stand-in at program to be started, for at most limit.
std::optional<record> await_record(const std::string& program,
                                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Forgets that the stand-in at program was started, so that it can be started again.
void forget_record(const std::string& program);

std::string read_file(const std::string& path);

// strace's output with the escapes in its strings undone (\ooo, \xhh, \n, \" and the like), so
// that a path holding bytes beyond ASCII can be found in it as it is.
std::string read_trace(const std::string& path);

// Whether a process of this pid is still there and not yet a zombie.
bool process_alive(pid_t pid);

// Whether a child of this process may do what check does: the child runs check (which may also
// execute a program, whose status then counts) and the answer is its exit status, 0 for true.
bool child_can(const std::function<bool()>& check);

// Whether this process may take user's identity, with user's own group alone: root may, but not
// as root of a user namespace that maps no other user (unshare -r, a rootless container).
bool can_become(uid_t user);

// Whether user, with user's own group alone, may search the directory at path: a child that takes
// that identity tries. False where this process may not take it (can_become says which).
bool reachable_by(uid_t user, const std::string& path);

// Whether strace may trace a program here: a sandbox's seccomp filter or the kernel's ptrace
// policy (Yama) may refuse it to the strace that is installed.
bool can_trace();

} // namespace pavrin_test
