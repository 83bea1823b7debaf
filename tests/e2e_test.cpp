// The launcher's fallback against the real xdg-open (xdg-utils), with no browser on the path.

#include "harness.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace pavrin_test;
using testing::ElementsAre;

namespace {

// xdg-open is a shell script; with no desktop to ask, these are the tools it runs before it
// hands the address to BROWSER.
const char* const opener_tools[] = {"grep", "egrep", "sed", "uname"};

// A directory holding a link to the real xdg-open and to the tools it runs.
std::string opener_dir(const scratch& tmp)
{
    std::string bin = tmp.dir("bin");
    std::filesystem::create_symlink("/usr/bin/xdg-open", bin + "/xdg-open");
    for (const char* tool : opener_tools) {
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            if (access((std::string(dir) + tool).c_str(), X_OK) == 0) {
                std::filesystem::create_symlink(std::string(dir) + tool, bin + "/" + tool);
                break;
            }
        }
    }
    return bin;
}

class RealOpener : public testing::Test {
  protected:
    void SetUp() override
    {
        if (const std::string missing = missing_tool("xdg-open"); !missing.empty()) {
            GTEST_SKIP() << missing;
        }
    }
    scratch tmp;
};

TEST_F(RealOpener, HandsTheAddressToBrowserThroughXdgOpen)
{
    const std::string bin = opener_dir(tmp);
    // The recorder stays until it is killed, so the launcher can only end at once by not waiting.
    // BROWSER names it, as users name their browsers there, since xdg-open would split a path
    // that holds a blank; started from bin, it records there.
    const std::string recorder = tmp.stand_in("bin/recorder", "pause");

    const outcome result = run({.env = {"PATH=" + bin, "BROWSER=recorder"}, .cwd = bin});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const auto received = await_record(recorder);
    ASSERT_TRUE(received) << "xdg-open did not hand the address to BROWSER";
    EXPECT_THAT(received->args, ElementsAre("recorder", app_url()));
}

// With no browser, and BROWSER naming the launcher itself, xdg-open would start the launcher,
// which would start xdg-open, without end. Traced with all its descendants, the launcher runs once.
// It runs in a process group of its own, so that a loop that never ends can be ended whole.
TEST_F(RealOpener, DoesNotComeBackThroughABrowserThatNamesTheLauncher)
{
    if (const std::string missing = missing_tool("strace"); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    if (!can_trace()) {
        GTEST_SKIP() << "strace may not trace here: ptrace is refused";
    }
    if (emulated()) {
        GTEST_SKIP() << under_emulation::own_binary;
    }
    const std::string bin = opener_dir(tmp);
    std::filesystem::create_symlink(pavrin_path(), bin + "/pavrin");
    const std::string trace = tmp.at("trace");
    running launcher({.env = without_leak_checks({"PATH=" + bin, "BROWSER=pavrin"}),
                      .prepare = [] { setpgid(0, 0); },
                      .wrapper = {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-e",
                                  "signal=none", "-o", trace}});
    const pid_t group = launcher.pid();
    const outcome result = launcher.finish(std::chrono::seconds(10));
    for (int round = 0; round < 20 && kill(-group, SIGKILL) == 0; ++round) {
        usleep(10'000);
    }
    EXPECT_FALSE(result.timed_out) << "the launcher and xdg-open kept starting each other";
    EXPECT_EQ(result.status, 0);
    const std::string calls = read_trace(trace);
    size_t launches = 0;
    for (size_t at = calls.find("execve(\"" + bin + "/pavrin\""); at != std::string::npos;
         at = calls.find("execve(\"" + bin + "/pavrin\"", at + 1)) {
        ++launches;
    }
    EXPECT_EQ(launches, 0U) << calls;
    EXPECT_NE(calls.find("execve(\"" + pavrin_path() + "\""), std::string::npos) << calls;
}

} // namespace
