// The launcher in hostile surroundings: huge search paths and environments, bytes that are no
// UTF-8, closed or broken standard streams, odd signal dispositions, descriptors and environment
// entries that a careless caller leaves behind, a kernel or sandbox without close_range, a broken
// "/dev/null", a tight descriptor limit, a
// crowd of launches, and a run under valgrind. Each must lose nothing and end with the right
// status.

#include "harness.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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

TEST_F(Hostile, WaitsForTheBrowserWhateverTheCallerDidToSignals)
{
    struct row {
        std::string what;
        std::function<void()> prepare;
        std::vector<int> sent; // to the launcher while it waits
    };
    const std::vector<row> rows{
        {"SIGCHLD ignored", ignoring({SIGCHLD}), {}},
        {"SIGCHLD blocked", blocking({SIGCHLD}), {}},
        {"everything blockable blocked", blocking({}), {}},
        {"termination signals ignored", ignoring({SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT}), {}},
        {"stopped and continued while it waits", {}, {SIGSTOP, SIGCONT}},
        {"signals it ignores by default, while it waits", {}, {SIGWINCH, SIGURG, SIGCONT}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scratch own;
        const std::string chromium = own.stand_in("bin/chromium", "pause");
        running launcher({.env = {"PATH=" + own.at("bin")}, .prepare = r.prepare});
        const auto started = await_record(chromium);
        ASSERT_TRUE(started);
        for (const int number : r.sent) {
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
}

// Puts what other end of a stream has gone on the launcher's standard error.
void standard_error_on(int fd)
{
    if (dup2(fd, STDERR_FILENO) < 0 || close(fd) != 0) {
        _exit(125);
    }
}

TEST_F(Hostile, EndsWithFailureWhereverTheFailureLineCannotGo)
{
    struct row {
        std::string what;
        std::function<void()> prepare;
    };
    const std::string full = tmp.file("full", "", 0644);
    const std::vector<row> rows{
        {"a pipe whose reader has gone",
         [] {
             int ends[2];
             if (pipe(ends) != 0 || close(ends[0]) != 0) {
                 _exit(125);
             }
             standard_error_on(ends[1]);
         }},
        {"a stream socket whose peer has closed",
         [] {
             int ends[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || close(ends[1]) != 0) {
                 _exit(125);
             }
             standard_error_on(ends[0]);
         }},
        {"a file at the caller's size limit",
         [full] {
             const int file = open(full.c_str(), O_WRONLY | O_APPEND);
             const rlimit none{.rlim_cur = 0, .rlim_max = RLIM_INFINITY};
             if (file < 0 || setrlimit(RLIMIT_FSIZE, &none) != 0) {
                 _exit(125);
             }
             standard_error_on(file);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const outcome result = run({.env = {"PATH="}, .prepare = r.prepare});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(read_file(full), "");
}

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

// Whatever the caller blocked or ignored, its children have blocked or ignored as well, and
// nothing more than a child of an untouched launcher has: the launcher changes neither for them.
TEST_F(Hostile, LeavesItsChildrenTheCallersSignalMaskAndDispositions)
{
    const std::string chromium = tmp.stand_in("browser/chromium");
    const std::string opener = tmp.stand_in("opener/xdg-open");
    const auto prepare = [] {
        blocking({SIGUSR1, SIGPIPE})();
        ignoring({SIGUSR2, SIGXFSZ})();
    };
    for (const std::string& program : {chromium, opener}) {
        SCOPED_TRACE(program);
        const std::string dir = program.substr(0, program.rfind('/'));
        EXPECT_EQ(run({.env = {"PATH=" + dir}}).status, 0);
        const auto untouched = await_record(program);
        ASSERT_TRUE(untouched);
        forget_record(program);
        EXPECT_EQ(run({.env = {"PATH=" + dir}, .prepare = prepare}).status, 0);
        const auto started = await_record(program);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->blocked, with_signals(untouched->blocked, {SIGUSR1, SIGPIPE}));
        if (!emulated()) {
            EXPECT_EQ(started->ignored, with_signals(untouched->ignored, {SIGUSR2, SIGXFSZ}));
        }
    }
    if (emulated()) {
        GTEST_SKIP() << "the mask is checked, the ignored signals are not: "
                     << under_emulation::ignored_signals;
    }
}

// A caller that leaves descriptors open without close-on-exec: a lock file, and its own standard
// output as descriptor 3, as "x=$(pavrin 3>&1)" does. Neither reaches a child, so the caller's
// read of that output ends with the launcher even while the opener goes on running.
TEST_F(Hostile, KeepsTheCallersDescriptorsFromItsChildren)
{
    const std::string chromium = tmp.stand_in("browser/chromium");
    const std::string opener = tmp.stand_in("opener/xdg-open", "pause");
    const std::string lock = tmp.file("lock", "", 0644);
    const auto prepare = [lock] {
        const int held = open(lock.c_str(), O_RDWR);
        if (held < 0 || dup2(held, 9) < 0 || dup2(STDOUT_FILENO, 3) < 0) {
            _exit(125);
        }
    };
    for (const std::string& program : {chromium, opener}) {
        SCOPED_TRACE(program);
        const std::string dir = program.substr(0, program.rfind('/'));
        const outcome result =
            running({.env = {"PATH=" + dir}, .prepare = prepare}).finish(std::chrono::seconds(10));
        EXPECT_FALSE(result.timed_out) << "a child held the caller's output open";
        EXPECT_EQ(result.status, 0);
        const auto started = await_record(program);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->fds, null_streams);
    }
}

// An entry without "=" defines nothing: it is dropped and erases no definition. Of two entries
// that define a name, the last is the one the children get, and PATH is searched as they get it.
TEST_F(Hostile, TakesTheLastDefinitionOfEachNameAndNoBareEntry)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::environment;
    }
    struct row {
        std::vector<std::string> env;
        std::vector<std::string> browser_env; // empty when no browser is found
    };
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string path = "PATH=" + bin;
    const std::vector<row> rows{
        {{path, "HOME=/h", "HOME"}, {path, "HOME=/h", "BROWSER="}},
        {{"HOME", path, "HOME=/h", "HOME", "PATH"}, {path, "HOME=/h", "BROWSER="}},
        {{"PATH=/nonexistent", "A=1", path}, {"A=1", path, "BROWSER="}},
        {{"PATH=" + bin, "PATH=/nonexistent"}, {}},
        {{"PATH=" + bin, "PATH="}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.env));
        const outcome result = run({.env = r.env});
        const auto started = read_record(chromium);
        if (r.browser_env.empty()) {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, failure_line());
            EXPECT_FALSE(started) << "a browser was found on a PATH that it would not get";
        } else {
            EXPECT_EQ(result.status, 0);
            ASSERT_TRUE(started);
            EXPECT_EQ(started->env, r.browser_env);
        }
        forget_record(chromium);
    }

    const std::string opener = tmp.stand_in("opener/xdg-open");
    const std::string opener_path = "PATH=" + tmp.at("opener");
    EXPECT_EQ(run({.env = {"BROWSER=x", opener_path, "BROWSER", "HOME=/h", "HOME"}}).status, 0);
    const auto opened = await_record(opener);
    ASSERT_TRUE(opened);
    EXPECT_THAT(opened->env, ElementsAre("BROWSER=x", opener_path, "HOME=/h"));
}

// Has the launcher run where "/dev" is an empty file system of its own and "/dev/null" is what
// make leaves there (nothing, when make does nothing). The mounts are made private first, so that
// the new "/dev" stays in the launcher's mount namespace.
std::function<void()> with_dev_null(const std::function<bool()>& make)
{
    return [make] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || !make()) {
            _exit(125);
        }
    };
}

// Whether a child may do all that with_dev_null does: root may, but not where "/" is no mount
// point (a chroot), which cannot be made private.
bool can_mount_a_dev_of_its_own()
{
    const pid_t child = fork();
    if (child == 0) {
        with_dev_null([] { return true; })();
        _exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST_F(Hostile, RefusesToStartOnABrokenNullDevice)
{
    if (!can_mount_a_dev_of_its_own()) {
        GTEST_SKIP() << "needs a mount namespace of its own, with \"/\" made private and a tmpfs "
                        "on \"/dev\", as root has where \"/\" is a mount point";
    }
    struct row {
        std::string what;
        std::function<bool()> make;
        bool starts;
    };
    const std::string output = tmp.file("output", "", 0666);
    const auto node = [](mode_t type, dev_t device) {
        return [type, device] { return mknod("/dev/null", type | 0666, device) == 0; };
    };
    const std::vector<row> rows{
        {"the null device", node(S_IFCHR, makedev(1, 3)), true},
        {"a FIFO", [] { return mkfifo("/dev/null", 0666) == 0; }, false},
        {"a regular file", [output] { return symlink(output.c_str(), "/dev/null") == 0; }, false},
        {"a directory", [] { return mkdir("/dev/null", 0755) == 0; }, false},
        {"missing", [] { return true; }, false},
        {"another character device", node(S_IFCHR, makedev(1, 5)), false},
    };
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string opener = tmp.stand_in("bin/xdg-open");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const outcome result = running({.env = {"PATH=" + bin}, .prepare = with_dev_null(r.make)})
                                   .finish(std::chrono::seconds(10));
        EXPECT_FALSE(result.timed_out) << "the start hung";
        if (r.starts) {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_TRUE(read_record(chromium));
        } else {
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, failure_line());
            EXPECT_FALSE(read_record(chromium));
            EXPECT_FALSE(read_record(opener));
        }
        forget_record(chromium);
    }
    EXPECT_EQ(read_file(output), "");
}

// How a kernel or a sandbox answers close_range: before Linux 5.9 it has no such call, 5.9 and
// 5.10 refuse the close-on-exec flag, and a sandbox may forbid the call.
struct close_range_answer {
    std::string what;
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

// Hides /proc from the launcher and its child behind an empty file system, in a mount namespace
// of their own.
bool hide_proc()
{
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") == 0;
}

// Whether a child may do what prepare does.
bool child_can(const std::function<bool()>& prepare)
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(prepare() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// On a kernel or in a sandbox where close_range fails, the caller's descriptors are kept from the
// child all the same: found in /proc/self/fd, or without /proc tried one by one up to the limit.
TEST_F(Hostile, KeepsTheCallersDescriptorsFromItsChildrenWithoutCloseRange)
{
    if (emulated()) {
        GTEST_SKIP() << "qemu-user refuses seccomp filters, which would apply to it as well";
    }
    const std::vector<close_range_answer> answers{
        {"no close_range (before Linux 5.9)", ENOSYS, false},
        {"no close-on-exec flag (Linux 5.9 and 5.10)", EINVAL, true},
        {"close_range forbidden by a sandbox", EPERM, false},
    };
    if (!child_can([&] { return refuse_close_range(answers[0]); })) {
        GTEST_SKIP() << "needs a seccomp filter, which this kernel or sandbox does not allow";
    }
    // The sanitizers' runtime reads /proc/self/maps as the launcher starts.
#ifdef PAVRIN_TEST_SANITIZED
    const char* const keeps_proc = "the sanitizers' runtime needs /proc";
#else
    const char* const keeps_proc =
        child_can(hide_proc) ? nullptr
                             : "hiding /proc needs a mount namespace of its own, with \"/\" made "
                               "private, as root has where \"/\" is a mount point";
#endif
    const bool proc_can_be_hidden = keeps_proc == nullptr;
    const std::string chromium = tmp.stand_in("bin/chromium");
    const std::string lock = tmp.file("lock", "", 0644);
    for (const close_range_answer& answer : answers) {
        for (const bool without_proc : {false, true}) {
            SCOPED_TRACE(answer.what + (without_proc ? ", without /proc" : ", with /proc"));
            if (without_proc && !proc_can_be_hidden) {
                continue;
            }
            const auto prepare = [&] {
                const int held = open(lock.c_str(), O_RDWR);
                if (held < 0 || dup2(held, 9) < 0 || dup2(STDOUT_FILENO, 3) < 0 ||
                    dup2(held, 700) < 0 || (without_proc && !hide_proc()) ||
                    !refuse_close_range(answer)) {
                    _exit(125);
                }
            };
            const outcome result = run({.env = {"PATH=" + bin}, .prepare = prepare});
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.err, "");
            const auto started = read_record(chromium);
            ASSERT_TRUE(started);
            EXPECT_EQ(started->fds, null_streams);
            forget_record(chromium);
        }
    }
    if (!proc_can_be_hidden) {
        GTEST_SKIP() << "checked with /proc only: " << keeps_proc;
    }
}

// xdg-open runs BROWSER's commands; one that is this launcher would start the opener again, and so
// on without end. Such a BROWSER is left out of the opener's environment; any other is kept.
TEST_F(Hostile, LeavesOutABrowserVariableThatLeadsBackToTheLauncher)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::own_binary;
    }
    struct row {
        std::string browser;
        bool kept;
    };
    const std::string opener = tmp.stand_in("bin/xdg-open");
    tmp.stand_in("bin/other");
    ASSERT_EQ(symlink(pavrin_path().c_str(), (bin + "/pavrin").c_str()), 0);
    // xdg-open runs a command by its first word, so a path to the launcher that holds a blank (a
    // checkout or TMPDIR such as "my projects") names another program, and is kept.
    const auto blank_in = [](const std::string& path) {
        return path.find_first_of(" \t\n") != std::string::npos;
    };
    const std::vector<row> rows{
        {"pavrin", false},
        {pavrin_path(), blank_in(pavrin_path())},
        {"firefox:pavrin %s", false},
        {" \tpavrin --new-window %s:firefox", false},
        {"./bin/pavrin", false},
        {"other:" + bin + "/pavrin", blank_in(bin)},
        {"other", true},
        {"firefox", true},
        {"", true},
        {"pavrin-other:/nonexistent/pavrin", true},
        {bin, true},
    };
    const std::string path = "PATH=" + bin;
    for (const row& r : rows) {
        SCOPED_TRACE("BROWSER=" + r.browser);
        EXPECT_EQ(run({.env = {path, "BROWSER=" + r.browser}, .cwd = tmp.path()}).status, 0);
        const auto opened = await_record(opener);
        ASSERT_TRUE(opened);
        if (r.kept) {
            EXPECT_THAT(opened->env, ElementsAre(path, "BROWSER=" + r.browser));
        } else {
            EXPECT_THAT(opened->env, ElementsAre(path));
        }
        forget_record(opener);
    }
}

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
TEST_F(Hostile, RunsCleanUnderMemcheck)
{
    if (emulated()) {
        GTEST_SKIP() << under_emulation::memcheck;
    }
#ifdef PAVRIN_TEST_SANITIZED
    GTEST_SKIP() << "valgrind cannot run a sanitized build";
#endif
    if (access("/usr/bin/valgrind", X_OK) != 0) {
        GTEST_SKIP() << "valgrind is not installed";
    }
    struct row {
        std::string what;
        std::string search_path;
        int status;
    };
    tmp.stand_in("browser/chromium");
    tmp.stand_in("opener/xdg-open");
    const std::vector<row> rows{
        {"browser started and waited for", tmp.at("browser"), 0},
        {"opener started", tmp.at("opener"), 0},
        {"nothing found", bin, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const outcome result =
            run({.env = {"PATH=" + r.search_path, "A=1", "A=2", "BROWSER=x"},
                 .wrapper = {"/usr/bin/valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                             "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
                             "--trace-children=no"}});
        EXPECT_EQ(result.status, r.status) << result.err;
        EXPECT_EQ(result.err, r.status == 0 ? "" : failure_line());
    }
}

} // namespace
