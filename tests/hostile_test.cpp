// The launcher in hostile surroundings: huge search paths and environments, bytes that are no
// UTF-8, closed or broken standard streams, odd signal dispositions, descriptors and environment
// entries that a careless caller leaves behind, a kernel or sandbox without close_range, a broken
// "/dev/null", a tight descriptor limit, a
// crowd of launches, and a run under valgrind. Each must lose nothing and end with the right
// status.

#include "harness.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace pavrin_test;
using testing::ElementsAre;

namespace {

class Hostile : public testing::Test {
  protected:
    scratch tmp;
    std::string bin = tmp.dir("bin");
};

// A table's fixture: the hostile surroundings', with the table's row as the parameter.
// clang-format 14 and 19 write an empty class body apart; it stays as it is here.
// clang-format off
template <typename Row>
class HostileTable : public Hostile, public testing::WithParamInterface<Row> {};
// clang-format on

// The two kinds of child, each in a directory of its own: the browser, and the opener, which is
// started when there is no browser; and what the child does.
struct child_row : table_row {
    std::string relative;
    std::string action = "exit 0";
};

TEST_F(Hostile, SearchesThousandsOfElementsAndOnesLongerThanPathMax)
{
    const std::string chromium = tmp.stand_in("bin/chromium");
    std::string search_path;
    for (int i = 0; i < 3000; ++i) {
        search_path += "/nonexistent/" + std::to_string(i) + ":";
    }
    // Too long for the kernel to resolve, so nothing qualifies there; then one that is just as
    // long but cleans down to the browser's directory, and so must be found.
    search_path += "/" + std::string(5000, 'a') + ":";
    search_path += "/" + std::string(5000, 'x') + "/.." + bin;
    const outcome result = run({.env = {"PATH=" + search_path}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_THAT(started->args, ElementsAre(chromium, app_switch()));
}

// The environment with only the last entry of each name, in order: the plain way to get it.
std::vector<std::string> last_of_each_name(const std::vector<std::string>& env)
{
    std::unordered_map<std::string, size_t> last;
    for (size_t i = 0; i < env.size(); ++i) {
        last[env[i].substr(0, env[i].find('='))] = i;
    }
    std::vector<std::string> kept;
    for (size_t i = 0; i < env.size(); ++i) {
        if (last[env[i].substr(0, env[i].find('='))] == i) {
            kept.push_back(env[i]);
        }
    }
    return kept;
}

TEST_F(Hostile, PassesOnAVeryLargeEnvironmentWhole)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const std::string chromium = tmp.stand_in("bin/chromium");
    std::vector<std::string> env{"PATH=" + bin, "BIG=" + std::string(100'000, 'v'), "BROWSER=x"};
    for (int i = 0; i < 40'000; ++i) {
        env.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
        if (i % 40 == 0) {
            env.push_back("DUP=" + std::to_string(i));
        }
    }
    env.emplace_back("BROWSER=");
    const std::vector<std::string> expected = last_of_each_name(env);
    env.pop_back();

    const outcome result = run({.env = env});
    EXPECT_EQ(result.status, 0);
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    ASSERT_EQ(started->env.size(), expected.size());
    EXPECT_TRUE(started->env == expected) << "the environment was not passed on whole and in order";
}

TEST_F(Hostile, PassesBytesThatAreNoUtf8OnUnchanged)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const std::string odd = tmp.dir("\xff\xfe\x80-bin");
    const std::string chromium = tmp.stand_in("\xff\xfe\x80-bin/chromium");
    const outcome result =
        run({.env = {"PATH=/nonexistent/\xc3\x28:" + odd, "V=\xc3\x28\xa0\xa1"}});
    EXPECT_EQ(result.status, 0);
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_THAT(started->args, ElementsAre(odd + "/chromium", app_switch()));
    EXPECT_THAT(started->env,
                ElementsAre("PATH=/nonexistent/\xc3\x28:" + odd, "V=\xc3\x28\xa0\xa1", "BROWSER="));
}

void close_standard_streams()
{
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
}

TEST_F(Hostile, StartsItsChildrenOnTheNullDeviceWhenTheCallerClosedItsStreams)
{
    const std::string chromium = tmp.stand_in("bin/chromium");
    EXPECT_EQ(run({.env = {"PATH=" + bin}, .prepare = close_standard_streams}).status, 0);
    const auto browser = read_record(chromium);
    ASSERT_TRUE(browser);
    EXPECT_EQ(browser->fds, null_streams);

    scratch other;
    const std::string opener = other.stand_in("bin/xdg-open");
    EXPECT_EQ(run({.env = {"PATH=" + other.at("bin")}, .prepare = close_standard_streams}).status,
              0);
    const auto opened = await_record(opener);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->fds, null_streams);

    EXPECT_EQ(run({.env = {"PATH="}, .prepare = close_standard_streams}).status, 1);
}

// What a caller may do to its signals before it starts the launcher; a failure ends that child.
std::function<void()> ignoring(const std::vector<int>& signals)
{
    return [signals] {
        for (const int number : signals) {
            if (std::signal(number, SIG_IGN) == SIG_ERR) {
                _exit(125);
            }
        }
    };
}

// Blocks signals, or every signal that can be blocked when none is named.
std::function<void()> blocking(const std::vector<int>& signals)
{
    return [signals] {
        sigset_t set;
        if (signals.empty()) {
            sigfillset(&set);
        } else {
            sigemptyset(&set);
            for (const int number : signals) {
                sigaddset(&set, number);
            }
        }
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
            _exit(125);
        }
    };
}

struct signals_row : table_row {
    std::function<void()> prepare;
    std::vector<int> sent; // to the launcher while it waits
};
using CallersSignals = HostileTable<signals_row>;

TEST_P(CallersSignals, WaitsForTheBrowserWhateverTheCallerDidToSignals)
{
    const signals_row& row = GetParam();
    const std::string chromium = tmp.stand_in("bin/chromium", "pause");
    running launcher({.env = {"PATH=" + bin}, .prepare = row.prepare});
    const auto started = await_record(chromium);
    ASSERT_TRUE(started);
    for (const int number : row.sent) {
        ASSERT_EQ(kill(launcher.pid(), number), 0);
        usleep(20'000);
    }
    usleep(50'000);
    EXPECT_TRUE(launcher.alive()) << "the launcher did not wait for its browser";
    ASSERT_EQ(kill(started->pid, SIGKILL), 0);
    const outcome result = launcher.finish();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, CallersSignals,
    testing::Values(signals_row{{"SigchldIgnored"}, ignoring({SIGCHLD}), {}},
                    signals_row{{"SigchldBlocked"}, blocking({SIGCHLD}), {}},
                    signals_row{{"EverythingBlockableBlocked"}, blocking({}), {}},
                    signals_row{{"TerminationSignalsIgnored"},
                                ignoring({SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT}),
                                {}},
                    signals_row{{"StoppedAndContinuedWhileItWaits"}, {}, {SIGSTOP, SIGCONT}},
                    signals_row{
                        {"SignalsIgnoredByDefaultWhileItWaits"}, {}, {SIGWINCH, SIGURG, SIGCONT}}),
    row_name<signals_row>);

// Puts what other end of a stream has gone on the launcher's standard error.
void standard_error_on(int fd)
{
    if (dup2(fd, STDERR_FILENO) < 0 || close(fd) != 0) {
        _exit(125);
    }
}

// Each row puts the launcher's standard error where the line cannot go; full is an empty file.
struct lost_line_row : table_row {
    std::function<void(const std::string& full)> prepare;
};
using LineCannotGo = HostileTable<lost_line_row>;

TEST_P(LineCannotGo, EndsWithFailureWhereverTheFailureLineCannotGo)
{
    const std::string full = tmp.file("full", "", 0644);
    const auto& prepare = GetParam().prepare;
    const outcome result = run({.env = {"PATH="}, .prepare = [&prepare, full] { prepare(full); }});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(full), "");
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, LineCannotGo,
    testing::Values(lost_line_row{{"PipeWhoseReaderHasGone"},
                                  [](const std::string&) {
                                      int ends[2];
                                      if (pipe(ends) != 0 || close(ends[0]) != 0) {
                                          _exit(125);
                                      }
                                      standard_error_on(ends[1]);
                                  }},
                    lost_line_row{{"StreamSocketWhosePeerHasClosed"},
                                  [](const std::string&) {
                                      int ends[2];
                                      if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 ||
                                          close(ends[1]) != 0) {
                                          _exit(125);
                                      }
                                      standard_error_on(ends[0]);
                                  }},
                    lost_line_row{{"FileAtTheCallersSizeLimit"},
                                  [](const std::string& full) {
                                      const int file = open(full.c_str(), O_WRONLY | O_APPEND);
                                      const rlimit none{.rlim_cur = 0, .rlim_max = RLIM_INFINITY};
                                      if (file < 0 || setrlimit(RLIMIT_FSIZE, &none) != 0) {
                                          _exit(125);
                                      }
                                      standard_error_on(file);
                                  }}),
    row_name<lost_line_row>);

// A signal set in the kernel's hexadecimal form, as /proc shows it: base with signals added.
std::string with_signals(const std::string& base, const std::vector<int>& signals)
{
    unsigned long long bits = std::stoull(base, nullptr, 16);
    for (const int number : signals) {
        bits |= 1ULL << (number - 1);
    }
    char text[17];
    if (std::snprintf(text, sizeof text, "%016llx", bits) != 16) {
        return "?";
    }
    return text;
}

// A careless caller: SIGTERM and SIGINT blocked, as a process manager that forgot to unblock them
// before its exec leaves them; SIGCHLD, SIGPIPE and SIGXFSZ ignored, as a Python parent run
// without restore_signals leaves some of them; and SIGHUP and SIGQUIT ignored, as nohup and a
// shell's background job leave them on purpose.
void careless_caller()
{
    blocking({SIGTERM, SIGINT})();
    ignoring({SIGCHLD, SIGPIPE, SIGXFSZ, SIGHUP, SIGQUIT})();
}

// The records of the child at relative, started by a launcher that the test runner started as it
// is, and by one that a careless caller started; nothing where one was not started.
std::optional<std::pair<record, record>> untouched_and_careless(scratch& tmp,
                                                                const std::string& relative)
{
    const std::string program = tmp.stand_in(relative);
    const std::string dir = program.substr(0, program.rfind('/'));
    EXPECT_EQ(run({.env = {"PATH=" + dir}}).status, 0);
    const auto untouched = await_record(program);
    forget_record(program);
    EXPECT_EQ(run({.env = {"PATH=" + dir}, .prepare = careless_caller}).status, 0);
    const auto careless = await_record(program);
    if (!untouched || !careless) {
        return std::nullopt;
    }
    return std::pair{*untouched, *careless};
}

// The children start with no signal blocked and with SIGCHLD, SIGPIPE and SIGXFSZ at their
// default actions; of what the caller ignored, only what it chose for its jobs stays.
using ChildSignals = HostileTable<child_row>;

TEST_P(ChildSignals, StartsItsChildrenWithNoSignalBlocked)
{
    const auto records = untouched_and_careless(tmp, GetParam().relative);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->first.blocked, with_signals("0", {}));
    EXPECT_EQ(records->second.blocked, with_signals("0", {}));
}

TEST_P(ChildSignals, LeavesItsChildrenOnlyTheSignalsIgnoredForJobs)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::ignored_signals;
    }
    const auto records = untouched_and_careless(tmp, GetParam().relative);
    ASSERT_TRUE(records);
    EXPECT_EQ(records->second.ignored, with_signals(records->first.ignored, {SIGHUP, SIGQUIT}));
}

INSTANTIATE_TEST_SUITE_P(Hostile, ChildSignals,
                         testing::Values(child_row{{"Browser"}, "browser/chromium"},
                                         child_row{{"Opener"}, "opener/xdg-open"}),
                         row_name<child_row>);

// A caller that leaves descriptors open without close-on-exec: a lock file, and its own standard
// output as descriptor 3, as "x=$(pavrin 3>&1)" does. Neither reaches a child, so the caller's
// read of that output ends with the launcher even while the opener goes on running.
using ChildDescriptors = HostileTable<child_row>;

TEST_P(ChildDescriptors, KeepsTheCallersDescriptorsFromItsChildren)
{
    const std::string program = tmp.stand_in(GetParam().relative, GetParam().action);
    const std::string lock = tmp.file("lock", "", 0644);
    const auto prepare = [lock] {
        const int held = open(lock.c_str(), O_RDWR);
        if (held < 0 || dup2(held, 9) < 0 || dup2(STDOUT_FILENO, 3) < 0) {
            _exit(125);
        }
    };
    const std::string dir = program.substr(0, program.rfind('/'));
    const outcome result =
        running({.env = {"PATH=" + dir}, .prepare = prepare}).finish(std::chrono::seconds(10));
    EXPECT_FALSE(result.timed_out) << "a child held the caller's output open";
    EXPECT_EQ(result.status, 0);
    const auto started = await_record(program);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->fds, null_streams);
}

// The opener goes on running after the launcher has ended.
INSTANTIATE_TEST_SUITE_P(Hostile, ChildDescriptors,
                         testing::Values(child_row{{"Browser"}, "browser/chromium"},
                                         child_row{{"Opener"}, "opener/xdg-open", "pause"}),
                         row_name<child_row>);

// An entry without "=" defines nothing: it is dropped and erases no definition. Of two entries
// that define a name, the last is the one the children get, and PATH is searched as they get it.
// "PATH=BIN" in a row stands for the directory that holds the browser.
struct definitions_row : table_row {
    std::vector<std::string> env;
    std::vector<std::string> browser_env; // empty when no browser is found
};
using Definitions = HostileTable<definitions_row>;

// The entries with "PATH=BIN" given the directory dir.
std::vector<std::string> searching(std::vector<std::string> entries, const std::string& dir)
{
    std::replace(entries.begin(), entries.end(), std::string("PATH=BIN"), "PATH=" + dir);
    return entries;
}

TEST_P(Definitions, TakesTheLastDefinitionOfEachNameAndNoBareEntry)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const definitions_row& row = GetParam();
    const std::string chromium = tmp.stand_in("bin/chromium");
    const outcome result = run({.env = searching(row.env, bin)});
    const auto started = read_record(chromium);
    if (row.browser_env.empty()) {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, failure_line());
        EXPECT_FALSE(started) << "a browser was found on a PATH that it would not get";
    } else {
        EXPECT_EQ(result.status, 0);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->env, searching(row.browser_env, bin));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, Definitions,
    testing::Values(definitions_row{{"BareEntryAfterADefinition"},
                                    {"PATH=BIN", "HOME=/h", "HOME"},
                                    {"PATH=BIN", "HOME=/h", "BROWSER="}},
                    definitions_row{{"BareEntriesAroundDefinitions"},
                                    {"HOME", "PATH=BIN", "HOME=/h", "HOME", "PATH"},
                                    {"PATH=BIN", "HOME=/h", "BROWSER="}},
                    definitions_row{{"LastPathHoldsTheBrowser"},
                                    {"PATH=/nonexistent", "A=1", "PATH=BIN"},
                                    {"A=1", "PATH=BIN", "BROWSER="}},
                    definitions_row{
                        {"LastPathMissesTheBrowser"}, {"PATH=BIN", "PATH=/nonexistent"}, {}},
                    definitions_row{{"LastPathEmpty"}, {"PATH=BIN", "PATH="}, {}}),
    row_name<definitions_row>);

TEST_F(Hostile, GivesTheOpenerTheLastDefinitionOfEachNameAndNoBareEntry)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    const std::string opener = tmp.stand_in("opener/xdg-open");
    const std::string opener_path = "PATH=" + tmp.at("opener");
    EXPECT_EQ(run({.env = {"BROWSER=x", opener_path, "BROWSER", "HOME=/h", "HOME"}}).status, 0);
    const auto opened = await_record(opener);
    ASSERT_TRUE(opened);
    EXPECT_THAT(opened->env, ElementsAre("BROWSER=x", opener_path, "HOME=/h"));
}

// Makes "/dev" an empty file system of the calling process's own and has make put there what it
// puts at "/dev/null" (nothing, when make does nothing). The mounts are made private first, so
// that the new "/dev" stays in this process's mount namespace.
bool own_dev_null(const std::function<bool()>& make)
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0 && make();
}

// Has the launcher run with a "/dev" that own_dev_null makes.
std::function<void()> with_dev_null(const std::function<bool()>& make)
{
    return [make] {
        if (!own_dev_null(make)) {
            _exit(125);
        }
    };
}

// What each row leaves at "/dev/null", and what making it needs; output is a file that a link
// may point to.
struct null_device_row : table_row {
    std::function<bool(const std::string& output)> make;
    bool starts;
    const char* needs;
};
using NullDevice = HostileTable<null_device_row>;

TEST_P(NullDevice, RefusesToStartOnABrokenNullDevice)
{
    // Root may do it all, but not where "/" is no mount point (a chroot), which cannot be made
    // private; root of a user namespace may mount, but not make a device node.
    if (!child_can([] { return own_dev_null([] { return true; }); })) {
        GTEST_SKIP() << "needs a mount namespace of its own, with \"/\" made private and a tmpfs "
                        "on \"/dev\", as root has where \"/\" is a mount point";
    }
    const null_device_row& row = GetParam();
    const std::string output = tmp.file("output", "", 0666);
    const auto make = [&row, output] { return row.make(output); };
    if (!child_can([&make] { return own_dev_null(make); })) {
        GTEST_SKIP() << "needs " << row.needs << " in a \"/dev\" of its own, which is refused "
                     << "here, as a user namespace refuses a device node";
    }
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string opener = tmp.stand_in("bin/xdg-open");
    const outcome result = running({.env = {"PATH=" + bin}, .prepare = with_dev_null(make)})
                               .finish(std::chrono::seconds(10));
    EXPECT_FALSE(result.timed_out) << "the start hung";
    if (row.starts) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_record(chromium));
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, failure_line());
        EXPECT_FALSE(read_record(chromium));
        EXPECT_FALSE(read_record(opener));
    }
    EXPECT_EQ(read_file(output), "");
}

auto node(mode_t type, dev_t device)
{
    return
        [type, device](const std::string&) { return mknod("/dev/null", type | 0666, device) == 0; };
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, NullDevice,
    testing::Values(
        null_device_row{{"TheNullDevice"},
                        node(S_IFCHR, makedev(1, 3)),
                        true,
                        "to make the character device 1:3 (mknod)"},
        null_device_row{{"Fifo"},
                        [](const std::string&) { return mkfifo("/dev/null", 0666) == 0; },
                        false,
                        "to make a fifo"},
        null_device_row{
            {"RegularFile"},
            [](const std::string& output) { return symlink(output.c_str(), "/dev/null") == 0; },
            false,
            "to make a symbolic link"},
        null_device_row{{"Directory"},
                        [](const std::string&) { return mkdir("/dev/null", 0755) == 0; },
                        false,
                        "to make a directory"},
        null_device_row{
            {"Missing"}, [](const std::string&) { return true; }, false, "nothing more"},
        null_device_row{{"AnotherCharacterDevice"},
                        node(S_IFCHR, makedev(1, 5)),
                        false,
                        "to make the character device 1:5 (mknod)"}),
    row_name<null_device_row>);

// How a kernel or a sandbox answers close_range: before Linux 5.9 it has no such call, 5.9 and
// 5.10 refuse the close-on-exec flag, and a sandbox may forbid the call.
struct close_range_answer {
    int error;
    bool only_with_flags;
};

// The architecture that a seccomp filter sees for this program's system calls.
constexpr std::uint32_t native_audit_arch()
{
#if defined(__x86_64__)
    return AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    return AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
    return AUDIT_ARCH_ARM;
#else
    return 0;
#endif
}

constexpr unsigned int close_range_cloexec = 1U << 2U;

// Has close_range fail with answer's error, for every call or only for one that passes flags,
// and checks that it does. The filter outlives the execve, as no_new_privs lets an unprivileged
// process install it.
bool refuse_close_range(const close_range_answer& answer)
{
    const auto errno_return = SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(answer.error);
    const std::array<sock_filter, 9> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch(), 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 4),
        // The flags, the third argument's low 32 bits on these little-endian machines.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, answer.only_with_flags ? ~0U : 0U, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JA, answer.only_with_flags ? 1U : 0U, 0, 0),
        BPF_STMT(BPF_RET | BPF_K, errno_return),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    sock_fprog program{.len = code.size(), .filter = const_cast<sock_filter*>(code.data())};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return false;
    }
    errno = 0;
    return syscall(__NR_close_range, 1000, 1000, close_range_cloexec) != 0 && errno == answer.error;
}

// The descriptors from first to last, on which fcntl fails with error: EBADF as though they were
// closed, or another error as a sandbox's refusal.
struct fcntl_refusal {
    unsigned int first;
    unsigned int last;
    int error;
};

#ifdef __NR_fcntl64
constexpr long fcntl_call = __NR_fcntl64; // what the C library calls where both are
#else
constexpr long fcntl_call = __NR_fcntl;
#endif

// Has fcntl fail as refusals say, beside any filter installed before, and checks that it does.
bool refuse_fcntl(const std::vector<fcntl_refusal>& refusals)
{
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch(), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fcntl_call, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // The descriptor, the first argument's low 32 bits on these little-endian machines.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
    };
    for (const fcntl_refusal& refusal : refusals) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, refusal.first, 0, 2));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, refusal.last, 1, 0));
        code.push_back(BPF_STMT(BPF_RET | BPF_K,
                                SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(refusal.error)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{.len = static_cast<unsigned short>(code.size()), .filter = code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        return false;
    }
    return std::ranges::all_of(refusals, [](const fcntl_refusal& refusal) {
        errno = 0;
        return fcntl(static_cast<int>(refusal.first), F_GETFD) < 0 && errno == refusal.error;
    });
}

// Hides /proc from the launcher and its child behind an empty file system, in a mount namespace
// of their own.
bool hide_proc()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") == 0;
}

// A descriptor that the caller opened before it lowered its soft descriptor limit below it.
constexpr int above_soft_limit = 2000;
constexpr rlim_t lowered_soft_limit = 1024;

// Has held open at above_soft_limit as well, and then lowers the soft descriptor limit below it,
// leaving the hard limit as it was.
bool hold_above_the_soft_limit(int held)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = hard;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || dup2(held, above_soft_limit) < 0) {
        return false;
    }
    limit.rlim_cur = lowered_soft_limit;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// systemd's hard descriptor limit for what it starts: no descriptor at or above it can be open
// unless an administrator raised the limit, and then the launcher does not look so far.
constexpr unsigned int systemd_hard_limit = 524288;

// The caller below leaves 3, 9 and 700 open and the launcher nothing else but its standard
// streams, so opendir takes 4 for the launcher's listing of /proc/self/fd.
constexpr unsigned int listing_descriptor = 4;
constexpr unsigned int highest_held = 700;

struct close_range_row : table_row {
    close_range_answer answer;
    bool without_proc;
    bool soft_limit_lowered = false;
    bool hard_limit_huge = false; // as getrlimit reports it, the kernel's own being out of reach
    std::vector<fcntl_refusal> refusals;
};
using CloseRange = HostileTable<close_range_row>;

// On a kernel or in a sandbox where close_range fails, the caller's descriptors are kept from the
// child all the same: found in /proc/self/fd, or without /proc tried one by one up to the hard
// limit, not the soft one, which the caller may have lowered below a descriptor it holds, but not
// past the most that can be open. A row's refusals of fcntl show where the launcher looks: one
// that it must not reach fails the start.
TEST_P(CloseRange, KeepsTheCallersDescriptorsFromItsChildren)
{
    const close_range_row& row = GetParam();
    if (emulated()) {
        GTEST_SKIP() << "qemu-user refuses seccomp filters, which would apply to it as well";
    }
    if (!child_can([&] { return refuse_close_range(row.answer); })) {
        GTEST_SKIP() << "needs a seccomp filter, which this kernel or sandbox does not allow";
    }
    if (row.without_proc) {
#ifdef PAVRIN_TEST_SANITIZED
        GTEST_SKIP() << "the sanitizers' runtime reads /proc/self/maps as the launcher starts";
#endif
        if (!child_can(hide_proc)) {
            GTEST_SKIP() << "hiding /proc needs a mount namespace of its own, with \"/\" made "
                            "private, as root has where \"/\" is a mount point";
        }
    }
    if (rlimit limit{}; row.soft_limit_lowered && (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
                                                   limit.rlim_max <= above_soft_limit)) {
        GTEST_SKIP() << "needs a hard descriptor limit above " << above_soft_limit;
    }
    if (!row.refusals.empty() && !child_can([&] { return refuse_fcntl(row.refusals); })) {
        GTEST_SKIP() << "needs a seccomp filter on fcntl, which this kernel or sandbox refuses";
    }
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string lock = tmp.file("lock", "", 0644);
    const auto prepare = [&] {
        const int held = open(lock.c_str(), O_RDWR);
        if (held < 0 || dup2(held, 9) < 0 || dup2(STDOUT_FILENO, 3) < 0 ||
            dup2(held, highest_held) < 0 ||
            (row.soft_limit_lowered && !hold_above_the_soft_limit(held)) ||
            (row.without_proc && !hide_proc()) || !refuse_close_range(row.answer) ||
            (!row.refusals.empty() && !refuse_fcntl(row.refusals))) {
            _exit(125);
        }
    };
    std::vector<std::string> env{"PATH=" + bin};
    if (row.hard_limit_huge) {
        env.emplace_back("LD_PRELOAD=" PAVRIN_TEST_HUGE_HARD_LIMIT);
        env.emplace_back("LD_LIBRARY_PATH=" PAVRIN_TEST_HUGE_HARD_LIMIT_DIR);
    }
    const outcome result = run({.env = env, .prepare = prepare});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->fds, null_streams);
}

// Before Linux 5.9 there is no close_range; 5.9 and 5.10 refuse its close-on-exec flag; a sandbox
// may forbid it. Each with /proc, and without it; and without /proc, a descriptor above a soft
// limit lowered after it was opened, and a hard limit of about 10^9, where the launcher must stop
// below systemd's 524288 rather than try every descriptor up to it. With /proc, a descriptor
// listed there that fcntl then calls closed, which leaves errno set, must not pass for a failed
// listing and send the launcher on to try every descriptor.
constexpr close_range_answer no_close_range{ENOSYS, false};
constexpr close_range_answer no_cloexec_flag{EINVAL, true};
constexpr close_range_answer forbidden{EPERM, false};
INSTANTIATE_TEST_SUITE_P(
    Hostile, CloseRange,
    testing::Values(close_range_row{{"NoCloseRange"}, no_close_range, false},
                    close_range_row{{"NoCloseRangeWithoutProc"}, no_close_range, true},
                    close_range_row{{"NoCloexecFlag"}, no_cloexec_flag, false},
                    close_range_row{{"NoCloexecFlagWithoutProc"}, no_cloexec_flag, true},
                    close_range_row{{"Forbidden"}, forbidden, false},
                    close_range_row{{"ForbiddenWithoutProc"}, forbidden, true},
                    close_range_row{
                        {"NoCloexecFlagWithoutProcAboveTheSoftLimit"}, no_cloexec_flag, true, true},
                    close_range_row{{"NoCloexecFlagWithoutProcUnderAHugeHardLimit"},
                                    no_cloexec_flag,
                                    true,
                                    false,
                                    true,
                                    {{systemd_hard_limit, ~0U, EPERM}}},
                    close_range_row{{"ForbiddenWithAListedDescriptorGoneAtItsFcntl"},
                                    forbidden,
                                    false,
                                    false,
                                    false,
                                    {{listing_descriptor, listing_descriptor, EBADF},
                                     {highest_held + 1, ~0U, EPERM}}}),
    row_name<close_range_row>);

// xdg-open runs BROWSER's commands; one that is this launcher would start the opener again, and so
// on without end. Such a BROWSER is left out of the opener's environment; any other is kept.
// BROWSER as a row gives it, with "PAVRIN" standing for the launcher's path and "BIN" for the
// directory that holds the opener and a link named pavrin to the launcher.
struct browser_variable_row : table_row {
    std::string browser;
    bool kept;
};
using BrowserVariable = HostileTable<browser_variable_row>;

TEST_P(BrowserVariable, LeavesOutABrowserVariableThatLeadsBackToTheLauncher)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::own_binary;
    }
    const browser_variable_row& row = GetParam();
    const std::string opener = tmp.stand_in("bin/xdg-open");
    tmp.stand_in("bin/other");
    ASSERT_EQ(symlink(pavrin_path().c_str(), (bin + "/pavrin").c_str()), 0);
    std::string browser = row.browser;
    bool kept = row.kept;
    for (const auto& [token, value] : {std::pair{"PAVRIN", pavrin_path()}, std::pair{"BIN", bin}}) {
        if (browser.find(token) == std::string::npos) {
            continue;
        }
        browser.replace(browser.find(token), std::string(token).size(), value);
        // xdg-open runs a command by its first word, so a path to the launcher that holds a blank
        // (a checkout or TMPDIR such as "my projects") names another program, and is kept.
        kept = kept || value.find_first_of(" \t\n") != std::string::npos;
    }
    SCOPED_TRACE("BROWSER=" + browser);
    const std::string path = "PATH=" + bin;
    EXPECT_EQ(run({.env = {path, "BROWSER=" + browser}, .cwd = tmp.path()}).status, 0);
    const auto opened = await_record(opener);
    ASSERT_TRUE(opened);
    if (kept) {
        EXPECT_THAT(opened->env, ElementsAre(path, "BROWSER=" + browser));
    } else {
        EXPECT_THAT(opened->env, ElementsAre(path));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, BrowserVariable,
    testing::Values(
        browser_variable_row{{"Name"}, "pavrin", false},
        browser_variable_row{{"Path"}, "PAVRIN", false},
        browser_variable_row{{"NameInALaterCommand"}, "firefox:pavrin %s", false},
        browser_variable_row{
            {"NameAfterBlanksWithArguments"}, " \tpavrin --new-window %s:firefox", false},
        browser_variable_row{{"RelativePath"}, "./bin/pavrin", false},
        browser_variable_row{{"LinkInALaterCommand"}, "other:BIN/pavrin", false},
        browser_variable_row{{"AnotherProgram"}, "other", true},
        browser_variable_row{{"AProgramNotOnThePath"}, "firefox", true},
        browser_variable_row{{"Empty"}, "", true},
        browser_variable_row{{"NamesThatOnlyLookAlike"}, "pavrin-other:/nonexistent/pavrin", true},
        browser_variable_row{{"ADirectory"}, "BIN", true}),
    row_name<browser_variable_row>);

// With its three streams open and a limit of four descriptors, the launcher has room for the
// dynamic loader to open libc and nothing more; its child opens the null device in its own place.
TEST_F(Hostile, StartsTheBrowserUnderADescriptorLimitWithNoRoomToSpare)
{
    const std::string chromium = tmp.stand_in("bin/chromium");
    const outcome result = run({.env = {"PATH=" + bin}, .prepare = [] {
                                    rlimit limit{};
                                    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
                                        _exit(125);
                                    }
                                    limit.rlim_cur = 4;
                                    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                                        _exit(125);
                                    }
                                }});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto started = read_record(chromium);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->fds, null_streams);
}

TEST_F(Hostile, HandlesAHundredLaunchesAtOnce)
{
    std::vector<std::string> browsers;
    std::vector<std::unique_ptr<running>> launchers;
    for (int i = 0; i < 100; ++i) {
        const std::string dir = tmp.dir(std::to_string(i));
        browsers.push_back(tmp.stand_in(std::to_string(i) + "/chromium"));
        launchers.push_back(std::make_unique<running>(launch{.env = {"PATH=" + dir}}));
    }
    for (int i = 0; i < 100; ++i) {
        SCOPED_TRACE(i);
        const outcome result = launchers[i]->finish();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 0);
        const auto started = read_record(browsers[i]);
        ASSERT_TRUE(started);
        EXPECT_THAT(started->args, ElementsAre(browsers[i], app_switch()));
    }
}

// Memory errors and leaks, counted by valgrind in the launcher's own process on its three roads.
struct memcheck_row : table_row {
    std::string searched; // the directory that PATH names
    int status;
};
using Memcheck = HostileTable<memcheck_row>;

TEST_P(Memcheck, RunsCleanUnderMemcheck)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::memcheck;
    }
#ifdef PAVRIN_TEST_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitized build";
#endif
    if (const std::string missing = missing_tool("valgrind"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    const memcheck_row& row = GetParam();
    tmp.stand_in("browser/chromium");
    tmp.stand_in("opener/xdg-open");
    const outcome result = run({.env = {"PATH=" + tmp.at(row.searched), "A=1", "A=2", "BROWSER=x"},
                                .wrapper = {"/usr/bin/valgrind", "-q", "--error-exitcode=99",
                                            "--leak-check=full", "--show-leak-kinds=all",
                                            "--errors-for-leak-kinds=all", "--trace-children=no"}});
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_EQ(result.err, row.status == 0 ? "" : failure_line());
}

INSTANTIATE_TEST_SUITE_P(Hostile, Memcheck,
                         testing::Values(memcheck_row{{"BrowserStartedAndWaitedFor"}, "browser", 0},
                                         memcheck_row{{"OpenerStarted"}, "opener", 0},
                                         memcheck_row{{"NothingFound"}, "bin", 1}),
                         row_name<memcheck_row>);

} // namespace
