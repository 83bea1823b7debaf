#include "harness.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pavrin_test {

std::string app_url()
{
    return PAVRIN_TEST_APP_URL;
}
std::string pavrin_path()
{
    return PAVRIN_TEST_BINARY;
}
std::string stand_in_path()
{
    return PAVRIN_TEST_STAND_IN;
}

namespace {
// Whether an executable file named tool is in a directory of PATH, as the shell checks' command -v
// finds one.
bool on_path(const std::string& tool)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path == nullptr ? "" : path;
    // An empty entry, as in "/a::/b", gives end 0 and is skipped rather than taken as the current
    // directory; an unset PATH yields only that empty entry and so false.
    for (;;) {
        // find gives npos when no colon is left; clamping to size makes the last entry the whole
        // remainder.
        const size_t end = std::min(rest.find(':'), rest.size());
        const std::string candidate = std::string(rest.substr(0, end)) + "/" + tool;
        struct stat status = {};
        if (end > 0 && stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (end == rest.size()) {
            return false;
        }
        rest.remove_prefix(end + 1);
    }
}
} // namespace

std::string missing_tool(const std::string& tool)
{
    // Computed first, so that without PAVRIN_NEEDS the answer rests on PATH alone.
    const bool installed = on_path(tool);
    // PAVRIN_NEEDS holds "<tool>=<package>" words, several packages joined by ","; a case run by
    // hand, outside CTest, has none.
    const char* needs = std::getenv("PAVRIN_NEEDS");
    if (needs == nullptr) {
        return installed ? "" : "not installed: " + tool;
    }
    std::string_view rest = needs;
    const std::string key = tool + "=";
    while (!rest.empty()) {
        // Words are split at single blanks; doubled blanks make empty words, which never match
        // key. The clamp below keeps remove_prefix within the view on the last word.
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view word = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // key ends in "=", so tool "sed" matches "sed=sed" but not "sedx=p".
        if (!word.starts_with(key)) {
            continue;
        }
        if (installed) {
            return "";
        }
        std::string packages(word.substr(key.size()));
        // "xdg-open=xdg-utils" gives "(Debian package xdg-utils)"; "t=p,q" gives "(Debian packages
        // p q)".
        if (packages.find(',') == std::string::npos) {
            return "not installed: " + tool + " (Debian package " + packages + ")";
        }
        std::replace(packages.begin(), packages.end(), ',', ' ');
        return "not installed: " + tool + " (Debian packages " + packages + ")";
    }
    // Reached when PAVRIN_NEEDS is set but no word names tool, even if tool is installed; the
    // non-empty reason still makes the caller skip.
    ADD_FAILURE() << "the suite's declaration in tests/CMakeLists.txt does not say that it needs "
                  << tool;
    return tool + " is not declared";
}

std::string app_switch()
{
    return "--app=" + app_url();
}

std::string failure_line()
{
    return "no browser found; open manually: " + app_url() + "\n";
}

// Each entry is "fd target mode", the form of record::fds.
const std::vector<std::string> null_streams{"0 /dev/null r", "1 /dev/null w", "2 /dev/null w"};

namespace {

[[noreturn]] void fail(const std::string& what)
{
    // Must follow the failing call directly, while errno still holds its error.
    throw std::system_error(errno, std::generic_category(), what);
}

// The pointers point into the strings' buffers, so strings must outlive them unchanged; the
// trailing null ends the list for execve.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int decode(int status)
{
    // A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

scratch::scratch() : scratch(fs::temp_directory_path().string()) {}

scratch::scratch(const std::string& base)
{
    std::string pattern = base + "/pavrin-test-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern then holds the name it made.
    if (mkdtemp(pattern.data()) == nullptr) {
        fail("mkdtemp");
    }
    root_ = pattern;
}

scratch::~scratch()
{
    for (const std::string& program : pausing_) {
        if (const auto started = read_record(program)) {
            kill(started->pid, SIGKILL);
        }
    }
    // Errors are swallowed so that the destructor cannot throw.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

std::string scratch::at(const std::string& relative) const
{
    return root_ + "/" + relative;
}

std::string scratch::dir(const std::string& relative) const
{
    fs::create_directories(at(relative));
    return at(relative);
}

std::string scratch::file(const std::string& relative, const std::string& contents,
                          mode_t mode) const
{
    std::string path = at(relative);
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of the statement, so the contents are written
    // before chmod.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    if (chmod(path.c_str(), mode) != 0) {
        fail("chmod " + path);
    }
    return path;
}

std::string scratch::stand_in(const std::string& relative, const std::string& action)
{
    std::string path = at(relative);
    fs::create_directories(fs::path(path).parent_path());
    // create_symlink throws if something is already at path; the action is written beside the link
    // as path.action.
    fs::create_symlink(stand_in_path(), path);
    std::ofstream(path + ".action") << action;
    if (action.starts_with("pause")) {
        pausing_.push_back(path);
    }
    return path;
}

running::running(const launch& how)
{
    int out[2];
    int err[2];
    // The copies that dup2 makes in the child lack FD_CLOEXEC, so only descriptors 1 and 2 survive
    // the exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    // The wrapper comes first, so the program becomes its argument; execve does not search PATH,
    // so argv[0] must be a path, as "/usr/bin/strace" is.
    std::vector<std::string> argv_strings = how.wrapper;
    argv_strings.push_back(how.program);
    argv_strings.insert(argv_strings.end(), how.args.begin(), how.args.end());
    std::vector<std::string> env_strings = how.env;
    // Built before fork, so the child only uses pointers that are ready.
    const std::vector<char*> argv = c_strings(argv_strings);
    const std::vector<char*> envp = c_strings(env_strings);

    pid_ = fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0) {
            // Setup failures exit 126 and a failed exec 127, both of which reach outcome.status
            // through decode.
            _exit(126);
        }
        // The launcher starts with its three standard streams alone, whatever the test runner
        // left open, so that anything more that its child holds came from the launcher.
        if (close_range(STDERR_FILENO + 1, ~0U, 0) != 0) {
            _exit(126);
        }
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) {
            _exit(126);
        }
        // Runs after chdir and just before execve; setpgid(0, 0) here makes the launcher leader of
        // its own group.
        if (how.prepare) {
            how.prepare();
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // Without closing the write ends here, the reads in finish would never see end of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

running::~running()
{
    // Kills and reaps only a child not yet reaped, so none is left a zombie.
    if (!status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    close(out_);
    close(err_);
}

bool running::alive()
{
    if (status_) {
        return false;
    }
    int status = 0;
    // WNOHANG returns 0 while the child still runs, leaving status_ empty.
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
        status_ = decode(status);
    }
    return !status_;
}

outcome running::finish(std::chrono::milliseconds limit)
{
    outcome result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd streams[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Ends only when both pipes reach end of file, which a descendant still holding them can delay
    // until the deadline.
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            result.timed_out = true;
            break;
        }
        const int ready = poll(streams, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup also sets revents; read then returns 0 and that stream is dropped from the
            // poll set.
            if (streams[i].fd >= 0 && streams[i].revents != 0) {
                char buffer[4096];
                const ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    sinks[i]->append(buffer, static_cast<size_t>(got));
                } else {
                    streams[i].fd = -1;
                }
            }
        }
    }
    // The launcher may still run after closing its streams; it is checked every millisecond until
    // reaped or past the deadline.
    while (alive() && !result.timed_out) {
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    if (result.timed_out && !status_) {
        // Only the launcher itself is killed, not its descendants; its status becomes 137.
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = decode(status);
    }
    // Set by now: either alive reaped the child or the branch above did.
    result.status = *status_;
    return result;
}

outcome run(const launch& how)
{
    // The temporary's destructor closes the pipes once finish has returned.
    return running(how).finish();
}

std::vector<std::string> without_leak_checks(std::vector<std::string> env)
{
#ifdef PAVRIN_TEST_SANITIZED
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    return env;
}

std::optional<record> read_record(const std::string& program)
{
    if (!fs::exists(program + ".record")) {
        return std::nullopt;
    }
    const std::string text = read_file(program + ".record");
    record result;
    // Fields end in NUL bytes; "pid=42\0arg=x\0" gives pid 42 and args {"x"}. arg, env and fd
    // append in order, other keys overwrite, unknown keys are ignored.
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\0', start);
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = field.find('=');
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (key == "pid") {
            result.pid = std::stoi(value);
        } else if (key == "ppid") {
            result.ppid = std::stoi(value);
        } else if (key == "pgid") {
            result.pgid = std::stoi(value);
        } else if (key == "cwd") {
            result.cwd = value;
        } else if (key == "blocked") {
            result.blocked = value;
        } else if (key == "ignored") {
            result.ignored = value;
        } else if (key == "arg") {
            result.args.push_back(value);
        } else if (key == "env") {
            result.env.push_back(value);
        } else if (key == "fd") {
            result.fds.push_back(value);
        }
    }
    return result;
}

std::optional<record> await_record(const std::string& program, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checks every 2 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto started = read_record(program)) {
            return started;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

void forget_record(const std::string& program)
{
    // A record that is not there is no error.
    fs::remove(program + ".record");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as "".
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_trace(const std::string& path)
{
    const std::string text = read_file(path);
    std::string plain;
    plain.reserve(text.size());
    // Counts up to most digits of base from at, stopping at the end of text.
    const auto digits = [&](size_t at, size_t most, int base) {
        size_t count = 0;
        while (count < most && at + count < text.size() &&
               (base == 8 ? text[at + count] >= '0' && text[at + count] <= '7'
                          : std::isxdigit(static_cast<unsigned char>(text[at + count])) != 0)) {
            ++count;
        }
        return count;
    };
    for (size_t at = 0; at < text.size(); ++at) {
        // A backslash that ends the text is copied as is.
        if (text[at] != '\\' || at + 1 == text.size()) {
            plain += text[at];
            continue;
        }
        const char kind = text[++at];
        // Octal comes first: "\303" gives the byte 195, and "\0" a NUL.
        if (const size_t octal = digits(at, 3, 8); octal > 0) {
            plain += static_cast<char>(std::stoi(text.substr(at, octal), nullptr, 8));
            // One less than the digits, since the loop's ++at steps past the last.
            at += octal - 1;
        } else if (const size_t hex = kind == 'x' ? digits(at + 1, 2, 16) : 0; hex > 0) {
            // "\xff" gives 255; at skips the x and the digits.
            plain += static_cast<char>(std::stoi(text.substr(at + 1, hex), nullptr, 16));
            at += hex;
        } else {
            // Letter and character alternate; an even index ensures the letter matched. "\n" gives
            // a newline, and "\"" or "\\" gives the escaped character itself.
            constexpr std::string_view named = "n\nt\tr\rv\vf\fa\ab\b";
            const size_t found = named.find(kind);
            plain += found != std::string_view::npos && found % 2 == 0 ? named[found + 1] : kind;
        }
    }
    return plain;
}

bool process_alive(pid_t pid)
{
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which may itself hold ')', hence the last one; a missing
    // file reads as "" and gives false.
    const size_t close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           stat[close_paren + 2] != 'Z';
}

bool child_can(const std::function<bool()>& check)
{
    // A failed fork returns -1, which makes the answer false.
    const pid_t child = fork();
    if (child == 0) {
        _exit(check() ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

namespace {
// Has the calling process take user's identity, with user's own group alone.
bool become(uid_t user)
{
    // The group has the same number as the user.
    const auto group = static_cast<gid_t>(user);
    // setgroups and setgid need privilege, so both must come before setuid gives it up.
    return setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0;
}
} // namespace

bool can_become(uid_t user)
{
    return child_can([user] { return become(user); });
}

bool reachable_by(uid_t user, const std::string& path)
{
    return child_can([user, &path] { return become(user) && access(path.c_str(), X_OK) == 0; });
}

bool can_trace()
{
    return child_can([] {
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
            return false;
        }
        // execl returns only on failure; strace itself exits non-zero when it may not trace.
        execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "/bin/true", nullptr);
        return false;
    });
}

} // namespace pavrin_test
