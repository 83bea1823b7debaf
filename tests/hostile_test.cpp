// The launcher in hostile surroundings: huge search paths and environments, bytes that are no
// UTF-8, closed standard streams, odd signal dispositions, a tight descriptor limit, a crowd of
// launches, and a run under valgrind. Each must lose nothing and end with the right status.

#include "harness.hpp"

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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
    const std::string chromium = tmp.stand_in("bin/chromium");
    std::vector<std::string> env{"PATH=" + bin, "BIG=" + std::string(100'000, 'v'), "BROWSER=x"};
    for (int i = 0; i < 40'000; ++i) {
        env.push_back("V" + std::to_string(i) + "=" + std::to_string(i));
        if (i % 40 == 0) {
            env.push_back("DUP=" + std::to_string(i));
        }
    }
    env.emplace_back("BROWSER=");
    std::vector<std::string> expected = last_of_each_name(env);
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
