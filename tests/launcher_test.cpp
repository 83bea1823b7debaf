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

// The five names in the order the FirstOnThePath rows expect the launcher to try them; the
// GoogleChromeBeforeAll row hands the whole list over at once.
const std::vector<std::string> browsers{"google-chrome", "chromium", "chromium-browser",
                                        "microsoft-edge", "brave-browser"};

// Which of the programs has been started, by their records; "" when none has.
std::string started_among(const std::vector<std::string>& programs)
{
    // Stays "" unless some program left a record. If a second one did, the expectation fails and
    // the later program in the list is returned.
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

    // The launcher's environment holds PATH and nothing else, and cwd goes to run unchanged.
    outcome run_with_path(const std::string& search_path, const std::string& cwd = "")
    {
        return run({.env = {"PATH=" + search_path}, .cwd = cwd});
    }
};

// A table's fixture: the launcher's, with the table's row as the parameter.
// clang-format 14 and 19 write an empty class body apart; it stays as it is here.
// clang-format off
template <typename Row>
class LauncherTable : public Launcher, public testing::WithParamInterface<Row> {};
// clang-format on

void expect_quiet_success(const outcome& result)
{
    // The launcher finished in time with status 0 and wrote nothing to either stream.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

// The entries with every occurrence of token replaced by value.
std::vector<std::string> substituted(std::vector<std::string> entries, const std::string& token,
                                     const std::string& value)
{
    for (std::string& entry : entries) {
        // The next search starts at at + value.size(), past the text just inserted. So a value
        // that itself contains the token is not rewritten again: token "ABS" with value "/x/ABS"
        // yields "/x/ABS" once instead of looping.
        for (size_t at = entry.find(token); at != std::string::npos;
             at = entry.find(token, at + value.size())) {
            entry.replace(at, token.size(), value);
        }
    }
    return entries;
}

struct present_row : table_row {
    std::vector<std::string> present;
    std::string expected;
};
using FirstOnThePath = LauncherTable<present_row>;

TEST_P(FirstOnThePath, StartsTheFirstBrowserOfTheListThatIsOnThePath)
{
    const present_row& row = GetParam();
    // Each name in a directory of its own, listed in reverse, so that the order of the list, not
    // of the path, decides.
    std::string search_path;
    std::vector<std::string> programs;
    for (const std::string& name : row.present) {
        const std::string dir = tmp.dir(name + "-dir");
        programs.push_back(tmp.stand_in(name + "-dir/" + name));
        // Each directory goes in front of the path built so far. For {"chromium", "brave-browser"}
        // the path becomes "<tmp>/brave-browser-dir:<tmp>/chromium-dir", so brave-browser comes
        // first on the path while chromium must still start.
        search_path = search_path.empty() ? dir : dir + ":" + search_path;
    }
    expect_quiet_success(run_with_path(search_path));
    const std::string expected = tmp.at(row.expected + "-dir/" + row.expected);
    ASSERT_EQ(started_among(programs), expected);
    // Argument zero is the full path where the program was found, and app_switch() is the only
    // other argument.
    EXPECT_THAT(read_record(expected)->args, ElementsAre(expected, app_switch()));
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, FirstOnThePath,
    testing::Values(present_row{{"ChromiumBeforeBrave"}, {"chromium", "brave-browser"}, "chromium"},
                    present_row{{"GoogleChromeBeforeAll"}, browsers, "google-chrome"},
                    present_row{{"ChromiumBrowserBeforeEdgeAndBrave"},
                                {"brave-browser", "microsoft-edge", "chromium-browser"},
                                "chromium-browser"},
                    present_row{
                        {"EdgeBeforeBrave"}, {"brave-browser", "microsoft-edge"}, "microsoft-edge"},
                    present_row{{"BraveAlone"}, {"brave-browser"}, "brave-browser"}),
    row_name<present_row>);

// bin holds chromium and brave-browser but no google-chrome, and strace logs every file-related
// system call the launcher makes.
TEST_F(Launcher, LooksUpNoNameAfterTheBrowserItStarted)
{
    if (const std::string missing = missing_tool("strace"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (!can_trace()) {
        GTEST_SKIP() << "strace may not trace here: ptrace is refused";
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
    // The missing google-chrome must still have been probed in bin, which shows the lookup starts
    // with it.
    EXPECT_NE(calls.find(bin + "/google-chrome"), std::string::npos) << calls;
    // The closing quote matches the end of a quoted path in the strace output, so a lookup of
    // "chromium-browser" does not satisfy this check.
    EXPECT_NE(calls.find(bin + "/chromium\""), std::string::npos) << calls;
    // Once chromium is found, no later name in the list may be probed, not even brave-browser,
    // which does exist in bin, nor the opener.
    for (const char* never : {"chromium-browser", "microsoft-edge", "brave-browser", "xdg-open"}) {
        EXPECT_EQ(calls.find(never), std::string::npos) << never << " was looked up:\n" << calls;
    }
}

// A google-chrome in the first directory that the lookup must pass over (the second directory's
// google-chrome starts) or whose start must fail (the next entry, chromium, starts).
struct candidate_row : table_row {
    // Builds the first directory's google-chrome at the given path, relative to the scratch
    // directory.
    std::function<void(const scratch& tmp, const std::string& relative)> make;
    std::string expected;
    const char* emulation_hides = nullptr; // why the row cannot run under emulation
};
using CannotRun = LauncherTable<candidate_row>;

TEST_P(CannotRun, PassesOverCandidatesThatCannotRun)
{
    const candidate_row& row = GetParam();
    if (emulated() && row.emulation_hides != nullptr) {
        GTEST_SKIP() << row.emulation_hides;
    }
    const std::string first = tmp.dir("first");
    const std::string second = tmp.dir("second");
    row.make(tmp, "first/google-chrome");
    const std::vector<std::string> programs{tmp.stand_in("second/google-chrome"),
                                            tmp.stand_in("second/chromium")};
    expect_quiet_success(run_with_path(first + ":" + second));
    // Rows whose file the lookup rejects expect second/google-chrome. Rows whose file passes the
    // lookup but fails to start expect chromium, the next name in the list.
    EXPECT_EQ(started_among(programs), second + "/" + row.expected);
}

// The maker captures contents and mode by value, so it outlives this call and can sit in a row.
auto file(const std::string& contents, mode_t mode)
{
    return [contents, mode](const scratch& tmp, const std::string& relative) {
        tmp.file(relative, contents, mode);
    };
}

// An ASSERT inside this void lambda returns only from the lambda; the failure is still recorded.
auto link(const std::string& target)
{
    return [target](const scratch& tmp, const std::string& relative) {
        ASSERT_EQ(symlink(target.c_str(), tmp.at(relative).c_str()), 0);
    };
}

// "\x7f" and "ELF junk" are separate literals because a hex escape takes every hex digit that
// follows it, and "\x7fE" would take the E. The first four rows are passed over by the lookup; the
// last three pass it and fail only when started.
INSTANTIATE_TEST_SUITE_P(
    Launcher, CannotRun,
    testing::Values(
        candidate_row{{"Directory"},
                      [](const scratch& tmp, const std::string& relative) { tmp.dir(relative); },
                      "google-chrome"},
        candidate_row{{"NoExecuteBit"}, file("#!/bin/sh\n", 0644), "google-chrome"},
        candidate_row{{"DanglingLink"}, link("/nonexistent/google-chrome"), "google-chrome"},
        candidate_row{{"LinkToADirectory"}, link("/"), "google-chrome"},
        candidate_row{{"NoValidExecutable"},
                      file("\x7f"
                           "ELF junk",
                           0755),
                      "chromium",
                      under_emulation::exec_failures},
        candidate_row{{"EmptyFile"}, file("", 0755), "chromium", under_emulation::exec_failures},
        candidate_row{{"MissingInterpreter"},
                      file("#!/nonexistent/interpreter\n", 0755),
                      "chromium",
                      under_emulation::exec_failures}),
    row_name<candidate_row>);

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
    // The named user id that the launcher copy will be owned by.
    constexpr uid_t nobody = 65534;
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to make a copy of the launcher set-user-ID to nobody";
    }
    if (!can_become(nobody)) {
        GTEST_SKIP() << "needs a root that may become nobody, which a user namespace that maps "
                        "no other user refuses";
    }
    // The launcher, running as nobody, must reach its search path: a TMPDIR inside a directory
    // of mode 0700 is no place for it, and /tmp is.
    std::string base = std::filesystem::temp_directory_path().string();
    // A TMPDIR that nobody cannot reach gives way to /tmp, which is checked again below.
    if (!reachable_by(nobody, base)) {
        base = "/tmp";
    }
    struct statvfs mount = {};
    // A nosuid mount ignores the set-user-ID bit. The launcher would then run as root and could
    // execute both google-chromes, so the test would tell nothing.
    if (!reachable_by(nobody, base) || statvfs(base.c_str(), &mount) != 0 ||
        (mount.f_flag & ST_NOSUID) != 0) {
        GTEST_SKIP() << "needs a directory that nobody may reach and that honours set-user-ID; "
                        "neither TMPDIR nor /tmp is one";
    }
    const scratch reachable(base);
    const std::string stand_in = read_file(stand_in_path());
    // nobody must be able to search the scratch root itself in order to reach the two directories
    // inside it.
    ASSERT_EQ(chmod(reachable.path().c_str(), 0755), 0);
    const std::string owner_only = reachable.dir("owner-only");
    const std::string anyone = reachable.dir("anyone");
    // Whatever the umask: nobody sees into both, and the stand-ins, running as nobody, record.
    ASSERT_EQ(chmod(owner_only.c_str(), 0755), 0);
    ASSERT_EQ(chmod(anyone.c_str(), 0777), 0);
    // Mode 0744 lets only root execute owner-only/google-chrome, yet it still carries an execute
    // bit, so a check on any execute bit would accept it.
    const std::vector<std::string> programs{
        reachable.file("owner-only/google-chrome", stand_in, 0744),
        reachable.file("anyone/google-chrome", stand_in, 0755),
        reachable.file("anyone/chromium", stand_in, 0755)};
    // The launcher is copied so that its owner and mode can change without touching the built
    // binary.
    const std::string launcher = reachable.file("pavrin", read_file(pavrin_path()), 0755);
    // A gid of -1 leaves the group unchanged. chown may clear set-user-ID bits, so the mode is set
    // after it.
    ASSERT_EQ(chown(launcher.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(launcher.c_str(), 04755), 0);

    const outcome result = run(
        {.env = without_leak_checks({"PATH=" + owner_only + ":" + anyone}), .program = launcher});
    expect_quiet_success(result);
    // Passing over owner-only must lead to anyone/google-chrome, not to chromium.
    EXPECT_EQ(started_among(programs), anyone + "/google-chrome");
}

#if defined(__x86_64__)
// Has the kernel answer every effective-id access check with error, as a sandbox may.
void refuse_access_checks(int error)
{
    // Traced: instruction 0 loads the architecture, and any architecture other than x86-64 jumps
    // to 2 and is allowed. Instruction 3 loads the call number. faccessat2 jumps two ahead and
    // faccessat one ahead, both landing on 7; any other call falls to 6 and is allowed.
    // Instruction 7 returns error, masked to the SECCOMP_RET_DATA field.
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
    // The const_cast is needed because sock_fprog's filter field is a pointer to non-const.
    const sock_fprog filter{.len = program.size(),
                            .filter = const_cast<sock_filter*>(program.data())};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a filter. Any
    // failure ends the process at once with status 125, so the run fails visibly instead of going
    // on without the filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        _exit(125);
    }
}

// Where the access check is missing or refused, any execute bit qualifies a file, and none does
// not.
struct refusal_row : table_row {
    // The errno the filter returns for each access check.
    int error;
};
using AccessCheckRefused = LauncherTable<refusal_row>;

TEST_P(AccessCheckRefused, FallsBackToTheExecuteBitsWhereTheAccessCheckIsRefused)
{
    const std::string first = tmp.dir("first");
    const std::string second = tmp.dir("second");
    // This google-chrome has no execute bits. With the check refused, the fallback on execute bits
    // must reject it, so chromium in the second directory starts.
    tmp.file("first/google-chrome", "#!/bin/sh\n", 0644);
    const std::string chromium = tmp.stand_in("second/chromium");
    const int error = GetParam().error;
    expect_quiet_success(run({.env = {"PATH=" + first + ":" + second},
                              .prepare = [error] { refuse_access_checks(error); }}));
    EXPECT_TRUE(read_record(chromium));
}

INSTANTIATE_TEST_SUITE_P(Launcher, AccessCheckRefused,
                         testing::Values(refusal_row{{"EPERM"}, EPERM},
                                         refusal_row{{"ENOSYS"}, ENOSYS}),
                         row_name<refusal_row>);
#endif

// The working directory holds a google-chrome and the absolute directory both names; a match found
// through a relative or empty element fails the name rather than running what lies there.
struct relative_row : table_row {
    std::vector<std::string> elements; // "ABS" stands for the absolute directory
    std::string expected;              // in the absolute directory
};
using RelativeElement = LauncherTable<relative_row>;

TEST_P(RelativeElement, RefusesAMatchFoundThroughARelativeElement)
{
    const relative_row& row = GetParam();
    // work is the launcher's working directory, so "", "." and "rel" all resolve inside it.
    const std::string work = tmp.dir("work");
    const std::string abs = tmp.dir("abs");
    const std::vector<std::string> programs{
        tmp.stand_in("work/google-chrome"), tmp.stand_in("work/rel/google-chrome"),
        tmp.stand_in("abs/google-chrome"), tmp.stand_in("abs/chromium")};
    std::string search_path;
    // The elements are joined with a colon after each. For {"", "ABS"} that gives ":<abs>:", and
    // the trailing colon is then dropped to leave ":<abs>".
    for (const std::string& element : substituted(row.elements, "ABS", abs)) {
        search_path += element + ":";
    }
    // Every row has at least one element, so there is always a trailing colon to drop.
    search_path.pop_back();
    SCOPED_TRACE("PATH=" + search_path);
    expect_quiet_success(run_with_path(search_path, work));
    // Where a relative element reaches a google-chrome, that name fails outright and chromium
    // starts instead of abs/google-chrome. "missing" reaches nothing, so abs/google-chrome starts,
    // and an empty element after the absolute match is never used.
    EXPECT_EQ(started_among(programs), abs + "/" + row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, RelativeElement,
    testing::Values(relative_row{{"EmptyElement"}, {"", "ABS"}, "chromium"},
                    relative_row{{"Dot"}, {".", "ABS"}, "chromium"},
                    relative_row{{"RelativeName"}, {"rel", "ABS"}, "chromium"},
                    relative_row{{"RelativeWithDotAndSlash"}, {"./rel/", "ABS"}, "chromium"},
                    relative_row{{"EmptyAfterAMissingOne"}, {"missing", "", "ABS"}, "chromium"},
                    relative_row{{"MissingRelativeDirectory"}, {"missing", "ABS"}, "google-chrome"},
                    relative_row{{"EmptyAfterTheMatch"}, {"ABS", ""}, "google-chrome"}),
    row_name<relative_row>);

// Each search path names the directory bin, made from the scratch directory and its last component,
// in another spelling.
struct spelling_row : table_row {
    std::function<std::string(const std::string& root, const std::string& base)> element;
};
using Spelling = LauncherTable<spelling_row>;

TEST_P(Spelling, HandsTheLexicallyCleanedPathAsArgumentZero)
{
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium");
    // The last component of the scratch root, used by DotDotUpAndBack.
    const std::string base = tmp.path().substr(tmp.path().rfind('/') + 1);
    const std::string element = GetParam().element(tmp.path(), base);
    SCOPED_TRACE("PATH=" + element);
    expect_quiet_success(run_with_path(element));
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    // Argument zero must be the cleaned spelling bin + "/chromium", whatever spelling the path
    // used.
    EXPECT_THAT(started->args, ElementsAre(bin + "/chromium", app_switch()));
}

using root_and_base = const std::string&;
INSTANTIATE_TEST_SUITE_P(
    Launcher, Spelling,
    testing::Values(
        spelling_row{{"TrailingSlash"},
                     [](root_and_base root, root_and_base) { return root + "/bin/"; }},
        spelling_row{{"DoubledSlashes"},
                     [](root_and_base root, root_and_base) { return root + "//bin//"; }},
        spelling_row{{"DotComponents"},
                     [](root_and_base root, root_and_base) { return root + "/./bin/."; }},
        spelling_row{{"DotDot"},
                     [](root_and_base root, root_and_base) { return root + "/gone/../bin"; }},
        spelling_row{{"DotDotUpAndBack"},
                     [](root_and_base root, root_and_base base) {
                         // For root "/tmp/s1" and base "s1" this gives
                         // "/tmp/s1/gone/../../s1/bin", which cleans to "/tmp/s1/bin". gone does
                         // not exist, so only purely lexical cleaning reaches bin.
                         return root + "/gone/../../" + base + "/bin";
                     }},
        spelling_row{{"DotDotAboveTheRoot"},
                     [](root_and_base root, root_and_base) { return "/../.." + root + "/bin"; }}),
    row_name<spelling_row>);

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
    // Traced against the expectation below: A=1 is dropped and the later A=2 keeps its place. B==c
    // splits at its first '=', and the raw-byte value and EMPTY= pass through unchanged. Both
    // BROWSER entries, including the bare one with no '=', are removed, and BROWSER= is appended
    // last.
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
    // Only xdg-open is on the path, so the opener is what starts.
    expect_quiet_success(run({.env = {"A=1", "BROWSER=firefox", path, "A=2", "V=\xff"}}));
    // await_record rather than read_record, because the launcher does not wait for the opener, as
    // LeavesTheOpenerRunning checks.
    const auto started = await_record(opener);
    ASSERT_TRUE(started);
    EXPECT_THAT(started->args, ElementsAre(opener, app_url()));
    // Unlike the browser, the opener keeps BROWSER=firefox at its place and gets no emptied
    // BROWSER.
    EXPECT_THAT(started->env, ElementsAre("BROWSER=firefox", path, "A=2", "V=\xff"));
}

TEST_F(Launcher, StartsTheBrowserOnTheNullDeviceInItsOwnSurroundings)
{
    const std::string bin = tmp.dir("bin");
    const std::string work = tmp.dir("work");
    const std::string chromium = tmp.stand_in("bin/chromium");
    // running starts the launcher without waiting, so its pid can be taken before finish.
    running launcher({.env = {"PATH=" + bin}, .cwd = work});
    const pid_t launcher_pid = launcher.pid();
    expect_quiet_success(launcher.finish());
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->fds, null_streams);
    // The browser is the launcher's own child and stays in the test's process group.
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
    // Gives a launcher that does not wait 100 ms to end before aliveness is checked.
    usleep(100'000);
    EXPECT_TRUE(launcher.alive()) << "the launcher ended while its browser ran";
    // Ending the browser lets the launcher finish, and a browser ended by SIGTERM still leaves
    // status 0.
    ASSERT_EQ(kill(started->pid, SIGTERM), 0);
    expect_quiet_success(launcher.finish());
}

struct ending_row : table_row {
    std::string action; // what the browser does
};
using BrowserEnding = LauncherTable<ending_row>;

TEST_P(BrowserEnding, EndsWithSuccessHoweverTheBrowserEnds)
{
    const std::string bin = tmp.dir("bin");
    const std::string chromium = tmp.stand_in("bin/chromium", GetParam().action);
    expect_quiet_success(run({.env = {"PATH=" + bin}}));
    EXPECT_TRUE(read_record(chromium));
}

INSTANTIATE_TEST_SUITE_P(Launcher, BrowserEnding,
                         testing::Values(ending_row{{"Exit0"}, "exit 0"},
                                         ending_row{{"Exit1"}, "exit 1"},
                                         ending_row{{"Exit3"}, "exit 3"},
                                         ending_row{{"Exit255"}, "exit 255"},
                                         ending_row{{"Killed"}, "kill"}),
                         row_name<ending_row>);

TEST_F(Launcher, LeavesTheOpenerRunning)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::exec_failures;
    }
    const std::string bin = tmp.dir("bin");
    const std::string opener = tmp.stand_in("bin/xdg-open", "pause");
    // This google-chrome has an execute bit but cannot start, and no other browser is on the path,
    // so the launcher falls back to the opener.
    tmp.file("bin/google-chrome", "not a program", 0755);
    expect_quiet_success(run({.env = {"PATH=" + bin}}));
    const auto started = await_record(opener);
    ASSERT_TRUE(started);
    // The launcher has already finished, yet the paused opener must still run; it is neither
    // waited for nor ended.
    EXPECT_TRUE(process_alive(started->pid)) << "the opener did not outlive the launcher";
    EXPECT_THAT(started->args, ElementsAre(opener, app_url()));
    EXPECT_EQ(started->fds, null_streams);
}

// In the scratch directory, bin holds a browser and an opener that cannot start for one reason,
// broken for others; a row that names one of them searches it alone.
struct nothing_row : table_row {
    std::vector<std::string> env;
    std::string searched;
    const char* emulation_hides = nullptr;
};
using NothingFound = LauncherTable<nothing_row>;

TEST_P(NothingFound, PrintsTheFailureLineWhenNothingIsFound)
{
    const nothing_row& row = GetParam();
    if (emulated() && row.emulation_hides != nullptr) {
        GTEST_SKIP() << row.emulation_hides;
    }
    const std::string bin = tmp.dir("bin");
    // In bin, google-chrome cannot start and xdg-open is a directory. In broken, chromium names an
    // absent interpreter and xdg-open is not a valid executable.
    tmp.file("bin/google-chrome", "not a program", 0755);
    tmp.dir("bin/xdg-open");
    tmp.dir("broken");
    tmp.file("broken/chromium", "#!/nonexistent/interpreter\n", 0755);
    // Split literal again, so the hex escape stops after 7f.
    tmp.file("broken/xdg-open",
             "\x7f"
             "ELF junk",
             0755);
    std::vector<std::string> env = row.env;
    // A row without a searched directory keeps its env as given; PathUnset thus runs with no PATH
    // at all.
    if (!row.searched.empty()) {
        env.push_back("PATH=" + tmp.at(row.searched));
    }
    // Running in bin means any relative or empty element, as in "PATH=::", would reach bin's
    // files; they must still not count.
    const outcome result = run({.env = env, .cwd = bin});
    EXPECT_FALSE(result.timed_out);
    // When nothing is found, the status is 1, stdout stays empty and stderr holds exactly
    // failure_line().
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, failure_line());
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, NothingFound,
    testing::Values(
        nothing_row{{"PathUnset"}, {"HOME=/"}}, nothing_row{{"PathEmpty"}, {"PATH="}},
        nothing_row{{"OnlyEmptyElements"}, {"PATH=::"}},
        nothing_row{{"OnlyMissingDirectories"}, {"PATH=/nonexistent:/nonexistent/bin"}},
        nothing_row{
            {"BrowserCannotStartAndOpenerIsADirectory"}, {}, "bin", under_emulation::exec_failures},
        nothing_row{
            {"BrowserAndOpenerBothCannotStart"}, {}, "broken", under_emulation::exec_failures}),
    row_name<nothing_row>);

TEST_F(Launcher, EndsWithFailureWhenTheFailureLineCannotBeWritten)
{
    // With stderr closed, the failure line cannot be written, and the status must still be 1; err
    // is not examined.
    const outcome result = run({.env = {"PATH="}, .prepare = [] { close(STDERR_FILENO); }});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
}

} // namespace
