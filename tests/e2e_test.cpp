// The launcher's fallback against the real xdg-open (xdg-utils), with no browser on the path.

#include "harness.hpp"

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

TEST(RealOpener, HandsTheAddressToBrowserThroughXdgOpen)
{
    if (access("/usr/bin/xdg-open", X_OK) != 0) {
        GTEST_SKIP() << "xdg-open is not installed (Debian package xdg-utils)";
    }
    scratch tmp;
    const std::string bin = tmp.dir("bin");
    std::filesystem::create_symlink("/usr/bin/xdg-open", bin + "/xdg-open");
    for (const char* tool : opener_tools) {
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            if (access((std::string(dir) + tool).c_str(), X_OK) == 0) {
                std::filesystem::create_symlink(std::string(dir) + tool, bin + "/" + tool);
                break;
            }
        }
    }
    // The recorder stays until it is killed, so the launcher can only end at once by not waiting.
    const std::string recorder = tmp.stand_in("recorder", "pause");

    const outcome result = run({.env = {"PATH=" + bin, "BROWSER=" + recorder}});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    const auto received = await_record(recorder);
    ASSERT_TRUE(received) << "xdg-open did not hand the address to BROWSER";
    EXPECT_THAT(received->args, ElementsAre(recorder, app_url()));
}

} // namespace
