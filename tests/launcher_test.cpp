// The launch sequence, observed from outside: which program the built launcher starts, with what
// argument vector, environment and descriptors, and how it ends.

#include "harness.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace pavrin_test;
using testing::ElementsAre;

namespace {

const std::vector<std::string> browsers{"google-chrome", "chromium", "chromium-browser",
                                        "microsoft-edge", "brave-browser"};

// Which of the programs has been started, by their records; "" when none has.
std::string started_among(const std::vector<std::string>& programs)
{
    std::string started;
    for (const std::string& program : programs) {
        if (read_record(program)) {
            EXPECT_EQ(started, "") << "two programs were started";
            started = program;
        }
    }
    return started;
}

class Launcher : public testing::Test {
  protected:
    scratch tmp;

    outcome run_with_path(const std::string& search_path, const std::string& cwd = "")
    {
        return run({.env = {"PATH=" + search_path}, .cwd = cwd});
    }
};

void expect_quiet_success(const outcome& result)
{
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

TEST_F(Launcher, StartsTheFirstBrowserOfTheListThatIsOnThePath)
{
    struct row {
        std::vector<std::string> present;
        std::string expected;
    };
    const std::vector<row> rows{
        {{"chromium", "brave-browser"}, "chromium"},
        {browsers, "google-chrome"},
        {{"brave-browser", "microsoft-edge", "chromium-browser"}, "chromium-browser"},
        {{"brave-browser", "microsoft-edge"}, "microsoft-edge"},
        {{"brave-browser"}, "brave-browser"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("expecting " + rows[i].expected);
        // Each name in a directory of its own, listed in reverse, so that the order of the
        // list, not of the path, decides.
        std::string search_path;
        std::vector<std::string> programs;
        for (const std::string& name : rows[i].present) {
            const std::string dir = tmp.dir(std::to_string(i) + "/" + name + "-dir");
            programs.push_back(tmp.stand_in(std::to_string(i) + "/" + name + "-dir/" + name));
            search_path = search_path.empty() ? dir : dir + ":" + search_path;
        }
        expect_quiet_success(run_with_path(search_path));
        const std::string expected =
            tmp.at(std::to_string(i) + "/" + rows[i].expected + "-dir/" + rows[i].expected);
        ASSERT_EQ(started_among(programs), expected);
        EXPECT_THAT(read_record(expected)->args, ElementsAre(expected, app_switch()));
    }
}

TEST_F(Launcher, LooksUpNoNameAfterTheBrowserItStarted)
{
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    const std::string bin = tmp.dir("bin");
    tmp.stand_in("bin/chromium");
    tmp.stand_in("bin/brave-browser");
    const std::string trace = tmp.at("trace");
    const outcome result =
        run({.env = without_leak_checks({"PATH=" + bin}),
             .wrapper = {"/usr/bin/strace", "-qq", "-e", "trace=%file", "-o", trace}});
    expect_quiet_success(result);
    const std::string calls = read_trace(trace);
    EXPECT_NE(calls.find(bin + "/google-chrome"), std::string::npos) << calls;
    EXPECT_NE(calls.find(bin + "/chromium\""), std::string::npos) << calls;
    for (const char* never : {"chromium-browser", "microsoft-edge", "brave-browser", "xdg-open"}) {
        EXPECT_EQ(calls.find(never), std::string::npos) << never << " was looked up:\n" << calls;
    }
}

// A google-chrome in the first directory that the lookup must pass over (the second directory's
// google-chrome starts) or whose start must fail (the next entry, chromium, starts).
TEST_F(Launcher, PassesOverCandidatesThatCannotRun)
{
    struct row {
        std::string what;
        std::function<void(const std::string& relative)> make;
        std::string expected;
    };
    const auto file = [&](const std::string& contents, mode_t mode) {
        return [&, contents, mode](const std::string& relative) {
            tmp.file(relative, contents, mode);
        };
    };
    const auto link = [&](const std::string& target) {
        return [&, target](const std::string& relative) {
            ASSERT_EQ(symlink(target.c_str(), tmp.at(relative).c_str()), 0);
        };
    };
    const std::vector<row> rows{
        {"directory", [&](const std::string& relative) { tmp.dir(relative); }, "google-chrome"},
        {"no execute bit", file("#!/bin/sh\n", 0644), "google-chrome"},
        {"dangling link", link("/nonexistent/google-chrome"), "google-chrome"},
        {"link to a directory", link("/"), "google-chrome"},
        {"no valid executable",
         file("\x7f"
              "ELF junk",
              0755),
         "chromium"},
        {"empty file", file("", 0755), "chromium"},
        {"missing interpreter", file("#!/nonexistent/interpreter\n", 0755), "chromium"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        // The rows where chromium starts are those whose google-chrome fails at its exec.
        if (emulated() && rows[i].expected == "chromium") {
            continue;
        }
        const std::string row_dir = std::to_string(i);
        const std::string first = tmp.dir(row_dir + "/first");
        const std::string second = tmp.dir(row_dir + "/second");
        rows[i].make(row_dir + "/first/google-chrome");
        const std::vector<std::string> programs{tmp.stand_in(row_dir + "/second/google-chrome"),
                                                tmp.stand_in(row_dir + "/second/chromium")};
        expect_quiet_success(run_with_path(first + ":" + second));
        EXPECT_EQ(started_among(programs), second + "/" + rows[i].expected);
    }
    if (emulated()) {
        GTEST_SKIP()
            << "the candidates that the lookup passes over are checked, those that fail at "
               "their exec are not: "
            << under_emulation::exec_failures;
    }
}

// Run by root, a copy of the launcher that is set-user-ID to nobody has a real user that may run
// anything and an effective user that may not run the first google-chrome, which only its owner,
// root, may execute. The lookup must judge by the effective user and go on to the second directory;
// judging by the real user, or by any execute bit, would settle on the first and fall to chromium.
TEST_F(Launcher, JudgesExecutePermissionByTheEffectiveUser)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::set_user_id;
    }
#ifdef PAVRIN_TEST_SANITIZED
    GTEST_SKIP() << "a set-user-ID process cannot read the sanitizers' settings, nor be inspected";
#endif
    constexpr uid_t nobody = 65534;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a copy of the launcher set-user-ID to nobody";
    }
    // The launcher, running as nobody, must reach its search path: a TMPDIR inside a directory
    // of mode 0700 is no place for it, and /tmp is.
    std::string base = std::filesystem::temp_directory_path().string();
    if (!reachable_by(nobody, base)) {
        base = "/tmp";
    }
    struct statvfs mount = {};
    if (!reachable_by(nobody, base) || statvfs(base.c_str(), &mount) != 0 ||
        (mount.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << "needs a directory that nobody may reach and that honours set-user-ID; "
                        "neither TMPDIR nor /tmp is one";
    }
    const scratch reachable(base);
    const std::string stand_in = read_file(stand_in_path());
    ASSERT_EQ(chmod(reachable.path().c_str(), 0755), 0);
    const std::string owner_only = reachable.dir("owner-only");
    const std::string anyone = reachable.dir("anyone");
    // Whatever the umask: nobody sees into both, and the stand-ins, running as nobody, record.
    ASSERT_EQ(chmod(owner_only.c_str(), 0755), 0);
    ASSERT_EQ(chmod(anyone.c_str(), 0777), 0);
    const std::vector<std::string> programs{
        reachable.file("owner-only/google-chrome", stand_in, 0744),
        reachable.file("anyone/google-chrome", stand_in, 0755),
        reachable.file("anyone/chromium", stand_in, 0755)};
    const std::string launcher = reachable.file("pavrin", read_file(pavrin_path()), 0755);
    ASSERT_EQ(chown(launcher.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);

    const outcome result = run(
        {.env = without_leak_checks({"PATH=" + owner_only + ":" + anyone}), .program = launcher});
    expect_quiet_success(result);
    EXPECT_EQ(started_among(programs), anyone + "/google-chrome");
}

#if defined(__x86_64__)
// Has the kernel answer every effective-id access check with error, as a sandbox may.
void refuse_access_checks(int error)
{
    const std::array<sock_filter, 8> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat2, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_faccessat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
    }};
    const sock_fprog filter{.len = program.size(),
                            .filter = const_cast<sock_filter*>(program.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(125);
    }
}

// Where the access check is missing or refused, any execute bit qualifies a file, and none does
// not.
TEST_F(Launcher, FallsBackToTheExecuteBitsWhereTheAccessCheckIsRefused)
{
    const std::string first = tmp.dir("first");
    const std::string second = tmp.dir("second");
    tmp.file("first/google-chrome", "#!/bin/sh\n", 0644);
    const std::string chromium = tmp.stand_in("second/chromium");
    for (const int error : {EPERM, ENOSYS}) {
        SCOPED_TRACE(error == EPERM ? "EPERM" : "ENOSYS");
        expect_quiet_success(run({.env = {"PATH=" + first + ":" + second},
                                  .prepare = [error] { refuse_access_checks(error); }}));
        EXPECT_TRUE(read_record(chromium));
        forget_record(chromium);
    }
}
#endif

// The working directory holds a google-chrome and the absolute directory both names; a match found
// through a relative or empty element fails the name rather than running what lies there.
TEST_F(Launcher, RefusesAMatchFoundThroughARelativeElement)
{
    struct row {
        std::string search_path;
        std::string expected;
    };
    const std::string work = tmp.dir("work");
    const std::string abs = tmp.dir("abs");
    const std::vector<std::string> programs{
        tmp.stand_in("work/google-chrome"), tmp.stand_in("work/rel/google-chrome"),
        tmp.stand_in("abs/google-chrome"), tmp.stand_in("abs/chromium")};
    const std::vector<row> rows{
        {":" + abs, abs + "/chromium"},         {".:" + abs, abs + "/chromium"},
        {"rel:" + abs, abs + "/chromium"},      {"./rel/:" + abs, abs + "/chromium"},
        {"missing::" + abs, abs + "/chromium"}, {"missing:" + abs, abs + "/google-chrome"},
        {abs + ":", abs + "/google-chrome"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE("PATH=" + r.search_path);
        expect_quiet_success(run_with_path(r.search_path, work));
        EXPECT_EQ(started_among(programs), r.expected);
        for (const std::string& program : programs) {
            forget_record(program);
        }
    }
}

TEST_F(Launcher, HandsTheLexicallyCleanedPathAsArgumentZero)
{
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::vector<std::string> elements{
        bin + "/",
        tmp.path() + "//bin//",
        tmp.path() + "/./bin/.",
        tmp.path() + "/gone/../bin",
        tmp.path() + "/gone/../../" + tmp.path().substr(tmp.path().rfind('/') + 1) + "/bin",
        "/../.." + bin,
    };
    for (const std::string& element : elements) {
        SCOPED_TRACE("PATH=" + element);
        expect_quiet_success(run_with_path(element));
        const auto started = read_record(chromium);
        ASSERT_TRUE(started);
        EXPECT_THAT(started->args, ElementsAre(bin + "/chromium", app_switch()));
        forget_record(chromium);
    }
}

TEST_F(Launcher, IgnoresItsArguments)
{
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium");
    expect_quiet_success(
        run({.args = {"--app=https://elsewhere.example/", "--help", ""}, .env = {"PATH=" + bin}}));
    EXPECT_THAT(read_record(chromium)->args, ElementsAre(chromium, app_switch()));
}

TEST_F(Launcher, GivesTheBrowserTheEnvironmentWithBrowserEmptiedLast)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string path = "PATH=" + bin;
    expect_quiet_success(run({.env = {"A=1", "BROWSER=firefox", path, "A=2", "B==c", "BROWSER",
                                      "V=\xff\xfe\x80", "EMPTY="}}));
    EXPECT_THAT(read_record(chromium)->env,
                ElementsAre(path, "A=2", "B==c", "V=\xff\xfe\x80", "EMPTY=", "BROWSER="));
}

TEST_F(Launcher, GivesTheOpenerTheEnvironmentAsInherited)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const std::string bin = tmp.dir("bin");
    const std::string opener = tmp.stand_in("bin/xdg-open");
    const std::string path = "PATH=" + bin;
    expect_quiet_success(run({.env = {"A=1", "BROWSER=firefox", path, "A=2", "V=\xff"}}));
    const auto started = await_record(opener);
    ASSERT_TRUE(started);
    EXPECT_THAT(started->args, ElementsAre(opener, app_url()));
    EXPECT_THAT(started->env, ElementsAre("BROWSER=firefox", path, "A=2", "V=\xff"));
}

TEST_F(Launcher, StartsTheBrowserOnTheNullDeviceInItsOwnSurroundings)
{
    const std::string bin = tmp.dir("bin");
    const std::string work = tmp.dir("work");
    const std::string chromium = tmp.stand_in("bin/chromium");
    running launcher({.env = {"PATH=" + bin}, .cwd = work});
    const pid_t launcher_pid = launcher.pid();
    expect_quiet_success(launcher.finish());
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->fds, null_streams);
    EXPECT_EQ(started->ppid, launcher_pid);
    EXPECT_EQ(started->pgid, getpgrp());
    EXPECT_EQ(started->cwd, work);
}

TEST_F(Launcher, WaitsForTheBrowserToEnd)
{
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium", "pause");
    running launcher({.env = {"PATH=" + bin}});
    const auto started = await_record(chromium);
    ASSERT_TRUE(started);
    usleep(100'000);
    EXPECT_TRUE(launcher.alive()) << "the launcher ended while its browser ran";
    ASSERT_EQ(kill(started->pid, SIGTERM), 0);
    expect_quiet_success(launcher.finish());
}

TEST_F(Launcher, EndsWithSuccessHoweverTheBrowserEnds)
{
    for (const char* action : {"exit 0", "exit 1", "exit 3", "exit 255", "kill"}) {
        SCOPED_TRACE(action);
        scratch own;
        const std::string bin = own.dir("bin");
        const std::string chromium = own.stand_in("bin/chromium", action);
        expect_quiet_success(run({.env = {"PATH=" + bin}}));
        EXPECT_TRUE(read_record(chromium));
    }
}

TEST_F(Launcher, LeavesTheOpenerRunning)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::exec_failures;
    }
    const std::string bin = tmp.dir("bin");
    const std::string opener = tmp.stand_in("bin/xdg-open", "pause");
    tmp.file("bin/google-chrome", "not a program", 0755);
    expect_quiet_success(run({.env = {"PATH=" + bin}}));
    const auto started = await_record(opener);
    ASSERT_TRUE(started);
    EXPECT_TRUE(process_alive(started->pid)) << "the opener did not outlive the launcher";
    EXPECT_THAT(started->args, ElementsAre(opener, app_url()));
    EXPECT_EQ(started->fds, null_streams);
}

TEST_F(Launcher, PrintsTheFailureLineWhenNothingIsFound)
{
    struct row {
        std::string what;
        std::vector<std::string> env;
        bool starts_a_program = false;
    };
    const std::string bin = tmp.dir("bin");
    tmp.file("bin/google-chrome", "not a program", 0755);
    tmp.dir("bin/xdg-open");
    const std::string broken = tmp.dir("broken");
    tmp.file("broken/chromium", "#!/nonexistent/interpreter\n", 0755);
    tmp.file("broken/xdg-open",
             "\x7f"
             "ELF junk",
             0755);
    const std::vector<row> rows{
        {"PATH unset", {"HOME=/"}},
        {"PATH empty", {"PATH="}},
        {"only empty elements", {"PATH=::"}},
        {"only missing directories", {"PATH=/nonexistent:/nonexistent/bin"}},
        {"a browser that cannot start and an opener that is a directory", {"PATH=" + bin}, true},
        {"a browser and an opener that both cannot start", {"PATH=" + broken}, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (emulated() && r.starts_a_program) {
            continue;
        }
        const outcome result = run({.env = r.env, .cwd = bin});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, failure_line());
    }
    if (emulated()) {
        GTEST_SKIP() << "an empty search is checked, programs that fail at their exec are not: "
                     << under_emulation::exec_failures;
    }
}

TEST_F(Launcher, EndsWithFailureWhenTheFailureLineCannotBeWritten)
{
    const outcome result = run({.env = {"PATH="}, .prepare = [] { close(STDERR_FILENO); }});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

} // namespace
