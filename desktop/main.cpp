// pavrin: opens the hosted application in an app window of the first Chromium-family browser
// that can be started, waits for that browser, and falls back to the desktop's opener.
//
// The launcher stays resident for as long as the browser runs and starts on every click, so it asks
// nothing of the C++ runtime: string_view, span, array, optional and the algorithms, the sort
// among them, are header-only, memory comes from malloc, nothing throws, and the binary needs libc
// alone.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The address is fixed when the launcher is built; PAVRIN_APP_URL comes from the build.
constexpr char app_url[] = PAVRIN_APP_URL;
constexpr char failure_line[] = "no browser found; open manually: " PAVRIN_APP_URL "\n";

// The browsers, by the bare program name to search for, in the order they are tried; each is
// handed app_switch alone.
constexpr std::array<const char*, 5> try_list{
    "google-chrome", "chromium", "chromium-browser", "microsoft-edge", "brave-browser",
};
constexpr char app_switch[] = "--app=" PAVRIN_APP_URL;

// The desktop's opener, searched for where no browser can be started, and handed app_url alone.
constexpr char opener[] = "xdg-open";

// The entry that a browser's environment gets last: BROWSER, emptied.
constexpr char browser_entry[] = "BROWSER=";

// Linux 5.11's flag for close_range that marks the descriptors close-on-exec instead of closing
// them. The kernel headers of older systems, which the release packages are built against, lack
// it, and the C libraries before glibc 2.34 lack the call's wrapper.
constexpr unsigned int close_range_cloexec = 1U << 2U;

// The descriptors that can be open where nothing lists them: those below systemd's hard limit for
// the services and sessions it starts, 524288. Only an administrator raises it, to as much as about
// 10^9 under LimitNOFILE=infinity, and no caller of a desktop launcher holds half a million
// descriptors; trying each up to 10^9, a system call apiece, would hold every start for minutes.
constexpr int most_descriptors = 1 << 19;

struct free_memory {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// An array from malloc, freed when it goes out of scope; null when memory ran out.
template <typename T>
using heap_array = std::unique_ptr<T[], free_memory>;

template <typename T>
heap_array<T> allocate(std::size_t count)
{
    return heap_array<T>(static_cast<T*>(reallocarray(nullptr, count, sizeof(T))));
}

// Writes dir into out lexically cleaned: repeated "/" collapse, "." steps drop out, and ".."
// removes the step before it where there is one. At the root ".." drops out; at the start of a
// relative path it stays; nothing left at all is ".". The file system is never consulted. Returns
// the length written; out needs room for dir.size() + 1 bytes, as cleaning never lengthens a
// path but the empty one.
std::size_t clean(std::string_view dir, char* out)
{
    const bool rooted = dir.starts_with('/');
    std::size_t length = 0;
    if (rooted) {
        out[length++] = '/';
    }
    std::size_t backstop = length; // ".." never removes what lies before this
    const auto add = [&](std::string_view step) {
        if (step.empty() || step == ".") {
            return;
        }
        if (step == "..") {
            if (length > backstop) {
                do {
                    --length;
                } while (length > backstop && out[length] != '/');
            } else if (!rooted) {
                if (length > 0) {
                    out[length++] = '/';
                }
                out[length++] = '.';
                out[length++] = '.';
                backstop = length;
            }
            return;
        }
        if (length > (rooted ? 1U : 0U)) {
            out[length++] = '/';
        }
        for (const char byte : step) {
            out[length++] = byte;
        }
    };

    std::size_t start = 0;
    for (std::size_t end = 0; end < dir.size(); ++end) {
        if (dir[end] == '/') {
            add({dir.data() + start, end - start});
            start = end + 1;
        }
    }
    add({dir.data() + start, dir.size() - start});
    if (length == 0) {
        out[length++] = '.';
    }
    return length;
}

// The directories of PATH in order, each cleaned once for all the lookups: PATH splits at every
// ":", and an empty element stands for ".". Each directory is NUL-terminated and an empty string
// ends the list (no cleaned directory is empty). dirs is null when PATH is unset or empty, or when
// memory ran out.
struct search_path {
    heap_array<char> dirs;
    std::size_t longest = 0;
};

// The name of an environment entry: the bytes before its first "=", all of it when there is none
// and the entry defines nothing.
std::string_view name_of(const char* entry)
{
    return {entry, static_cast<std::size_t>(strchrnul(entry, '=') - entry)};
}

// True when entry, an environment entry, defines name (which holds no NUL): name and then "=".
// The bytes are compared one by one, so a shorter entry ends the comparison at its NUL.
bool defines(const char* entry, std::string_view name)
{
    for (const char byte : name) {
        if (*entry++ != byte) {
            return false;
        }
    }
    return *entry == '=';
}

// The value of the last entry that defines name: the one that duplicate removal hands the
// children, where getenv would give the first. Null when no entry defines it.
const char* last_definition(std::string_view name)
{
    const char* value = nullptr;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (defines(*entry, name)) {
            value = *entry + name.size() + 1;
        }
    }
    return value;
}

// The search path is the PATH that the children get, so that a browser is never found on a path
// that it does not see itself.
search_path read_search_path()
{
    const char* value = last_definition("PATH");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string_view elements{value};
    // Every element is at most one byte longer cleaned, and there are at most size + 1 of them.
    search_path search{.dirs = allocate<char>((2 * elements.size()) + 3)};
    if (!search.dirs) {
        return {};
    }
    char* out = search.dirs.get();
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(elements.find(':', start), elements.size());
        const std::size_t length = clean({elements.data() + start, end - start}, out);
        search.longest = std::max(search.longest, length);
        out[length] = '\0';
        out += length + 1;
        if (end == elements.size()) {
            break;
        }
        start = end + 1;
    }
    *out = '\0';
    return search;
}

// True when path names something that exists once links are followed, is no directory, and may be
// executed by the launcher's effective user. Where the kernel lacks the effective-id access check
// or a sandbox refuses it, any one of the three execute bits is enough.
bool executable(const char* path)
{
    struct stat status = {};
    if (stat(path, &status) != 0 || S_ISDIR(status.st_mode)) {
        return false;
    }
    if (faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0) {
        return true;
    }
    if (errno != ENOSYS && errno != EPERM) {
        return false;
    }
    return (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Searches the directories of the search path for name, a bare program name, and returns the
// first candidate that qualifies, relative or absolute, or null. The candidate is the directory
// and name joined and cleaned, which for a bare name is the cleaned directory, "/" and the name;
// it is relative when it came from a relative or empty element. The cleaning is on the text alone,
// so where the step that a ".." removes is a link, the search finds another file than a shell
// does, or one where a shell finds none.
heap_array<char> lookup_any(std::string_view name, const search_path& search)
{
    if (!search.dirs) {
        return nullptr;
    }
    auto candidate = allocate<char>(search.longest + name.size() + 2);
    if (!candidate) {
        return nullptr;
    }
    for (const char* dir = search.dirs.get(); *dir != '\0';) {
        const std::string_view cleaned{dir};
        char* tail = candidate.get();
        if (cleaned != ".") {
            tail = std::copy(cleaned.begin(), cleaned.end(), tail);
            if (cleaned != "/") {
                *tail++ = '/';
            }
        }
        *std::copy(name.begin(), name.end(), tail) = '\0';
        if (executable(candidate.get())) {
            return candidate;
        }
        dir += cleaned.size() + 1;
    }
    return nullptr;
}

// The path of name on the search path, or null. The first candidate that qualifies ends the
// search; when it is relative the lookup fails, so that a program lying in whatever directory the
// launcher was started from is never run.
heap_array<char> lookup_absolute(std::string_view name, const search_path& search)
{
    auto found = lookup_any(name, search);
    if (!found || found[0] != '/') {
        return nullptr;
    }
    return found;
}

// True when command is the file this process runs: the path it names where it holds "/", else the
// first executable of that name that lookup_any finds, relative elements included.
bool runs_this_program(std::string_view command, const search_path& search, const struct stat& self)
{
    heap_array<char> file;
    if (command.find('/') != std::string_view::npos) {
        file = allocate<char>(command.size() + 1);
        if (file) {
            *std::copy(command.begin(), command.end(), file.get()) = '\0';
        }
    } else {
        file = lookup_any(command, search);
    }
    struct stat status = {};
    return file && stat(file.get(), &status) == 0 && status.st_dev == self.st_dev &&
           status.st_ino == self.st_ino;
}

// A name that it does not own, an entry's or a command's, and its place among the others.
struct placed_name {
    std::string_view name;
    std::size_t place;
};

// Sorts names so that the copies of each stand side by side, in the order of their places: n names
// take n log n comparisons, whatever a caller made them. Which name comes first matters to no
// caller, so sizes are compared before bytes.
void sort_names(std::span<placed_name> names)
{
    std::ranges::sort(names, [](const placed_name& left, const placed_name& right) {
        if (left.name.size() != right.name.size()) {
            return left.name.size() < right.name.size();
        }
        const int order = left.name.compare(right.name);
        return order != 0 ? order < 0 : left.place < right.place;
    });
}

// True when one of the commands that xdg-open would try from browser, the value of BROWSER, is
// this very program: xdg-open splits the value at ":" and runs each entry by its first word.
// Each distinct command is looked up once, however often BROWSER names it, and the first that
// leads back ends the check. Where the running program cannot be told, or memory ran out, nothing
// leads back.
bool leads_back(std::string_view browser, const search_path& search)
{
    struct stat self = {};
    if (stat("/proc/self/exe", &self) != 0) {
        return false;
    }
    // One entry more than there are ":", and at most one command in each.
    auto commands =
        allocate<placed_name>(static_cast<std::size_t>(std::ranges::count(browser, ':')) + 1);
    if (!commands) {
        return false;
    }
    std::size_t count = 0;
    constexpr std::string_view blanks = " \t\n";
    for (std::size_t start = 0; start <= browser.size();) {
        const std::size_t end = std::min(browser.find(':', start), browser.size());
        std::string_view entry{browser.data() + start, end - start};
        entry.remove_prefix(std::min(entry.find_first_not_of(blanks), entry.size()));
        // Cut short rather than taken with substr, which checks its bounds by throwing and so
        // would bring in the C++ runtime wherever the check is not optimised away.
        std::string_view command = entry;
        command.remove_suffix(entry.size() - std::min(entry.find_first_of(blanks), entry.size()));
        if (!command.empty()) {
            commands[count] = {command, count};
            ++count;
        }
        start = end + 1;
    }
    const std::span sorted{commands.get(), count};
    sort_names(sorted);
    for (std::size_t at = 0; at < sorted.size(); ++at) {
        const bool copy = at > 0 && sorted[at].name == sorted[at - 1].name;
        if (!copy && runs_this_program(sorted[at].name, search, self)) {
            return true;
        }
    }
    return false;
}

// How a child's environment differs from the launcher's: an entry added last, and the name of a
// variable left out altogether (none when empty).
struct environment_change {
    const char* added = nullptr;
    std::string_view removed;
};

// The environment for a child: the launcher's own entries with change applied, only the last
// entry of each name kept and the survivors in their original order. An entry without "=" defines
// nothing and is dropped, so that it can never erase a definition. Null-terminated; null itself
// when memory ran out.
heap_array<const char*> child_environment(environment_change change)
{
    std::size_t count = 0;
    while (environ[count] != nullptr) {
        ++count;
    }
    const std::span inherited{environ, count};
    if (change.added != nullptr) {
        ++count;
    }
    // Each one longer than needed, so that neither asks malloc for nothing.
    auto entries = allocate<const char*>(count + 1);
    auto names = allocate<placed_name>(count + 1);
    if (!entries || !names) {
        return nullptr;
    }
    std::copy(inherited.begin(), inherited.end(), entries.get());
    if (change.added != nullptr) {
        entries[count - 1] = change.added;
    }
    const std::span all{entries.get(), count};
    std::size_t defining = 0;
    for (std::size_t place = 0; place < all.size(); ++place) {
        const std::string_view name = name_of(all[place]);
        if (all[place][name.size()] == '\0' ||
            (!change.removed.empty() && name == change.removed)) {
            all[place] = nullptr;
        } else {
            names[defining++] = {name, place};
        }
    }
    // Of the entries of one name, side by side once sorted, only the last is kept.
    const std::span sorted{names.get(), defining};
    sort_names(sorted);
    for (std::size_t at = 1; at < sorted.size(); ++at) {
        if (sorted[at].name == sorted[at - 1].name) {
            all[sorted[at - 1].place] = nullptr;
        }
    }
    *std::remove(all.begin(), all.end(), nullptr) = nullptr;
    return entries;
}

// Has the child open the null device as its standard input, output and error. The child opens it
// itself, so the launcher never holds a descriptor for it and none of its own reach the child.
bool add_null_streams(posix_spawn_file_actions_t& actions)
{
    constexpr std::array<std::pair<int, int>, 3> streams{{
        {STDIN_FILENO, O_RDONLY},
        {STDOUT_FILENO, O_WRONLY},
        {STDERR_FILENO, O_WRONLY},
    }};
    return std::ranges::all_of(streams, [&](const auto& stream) {
        return posix_spawn_file_actions_addopen(&actions, stream.first, "/dev/null", stream.second,
                                                0) == 0;
    });
}

// Marks fd close-on-exec; true when it is, or when there is no such descriptor.
bool mark_cloexec(int fd)
{
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        return errno == EBADF;
    }
    return (flags & FD_CLOEXEC) != 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Marks each descriptor above standard error that /proc/self/fd lists close-on-exec, the
// listing's own among them, which opendir opened close-on-exec already. Nothing when the directory
// cannot be read: no /proc, or no descriptor left for the directory itself.
std::optional<bool> mark_listed_cloexec()
{
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) {
        return std::nullopt;
    }
    bool marked = true;
    for (;;) {
        // readdir tells its end from its failure by errno alone, and mark_cloexec leaves errno set
        // where a descriptor is gone.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name{entry->d_name};
        int fd = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (error != std::errc{} || end != name.data() + name.size() || fd <= STDERR_FILENO) {
            continue;
        }
        marked = mark_cloexec(fd) && marked;
    }
    const bool listed = errno == 0;
    static_cast<void>(closedir(listing));
    if (!listed) {
        return std::nullopt;
    }
    return marked;
}

// Marks every descriptor above standard error that can be open close-on-exec, one by one, where
// nothing lists them: those below the hard descriptor limit and below most_descriptors. The soft
// limit is no bound: a caller may have opened descriptors above it before it lowered it. Only a
// descriptor above a hard limit lowered after it was opened, or above most_descriptors, is missed,
// and nothing but /proc could find it.
bool mark_all_cloexec()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    const int end = static_cast<int>(std::min<rlim_t>(limit.rlim_max, most_descriptors));
    for (int fd = STDERR_FILENO + 1; fd < end; ++fd) {
        if (!mark_cloexec(fd)) {
            return false;
        }
    }
    return true;
}

// Keeps every descriptor above standard error from the children, so that what the caller left
// open without close-on-exec, a lock file or the pipe of a command substitution, stays with the
// caller instead of living on in a browser or an opener. One close_range marks them all
// close-on-exec. Where it fails, as before Linux 5.9 (ENOSYS), on 5.9 and 5.10, which lack the
// flag (EINVAL), or in a sandbox that refuses it (EPERM), they are marked one by one. Once is
// enough for every start: the launcher runs on one thread and opens no descriptor after this.
bool mark_descriptors_cloexec()
{
    if (syscall(__NR_close_range, STDERR_FILENO + 1, ~0U, close_range_cloexec) == 0) {
        return true;
    }
    if (const auto marked = mark_listed_cloexec()) {
        return *marked;
    }
    return mark_all_cloexec();
}

// True when "/dev/null" is the null character device. In a broken container or chroot it can be
// a FIFO, whose open would block the start for good, or a file or directory that must not take a
// child's output.
bool null_device_present()
{
    struct stat status = {};
    return stat("/dev/null", &status) == 0 && S_ISCHR(status.st_mode) &&
           status.st_rdev == makedev(1, 3);
}

// Gives the child an empty signal mask, and SIGCHLD, SIGPIPE and SIGXFSZ at their default
// actions, whatever the caller left the launcher. A browser that kept a blocked SIGTERM would
// outlive the session at logout, and one that kept SIGCHLD ignored would lose the exit status of
// every program it starts. The dispositions that a caller chooses for its jobs stay as
// inherited: SIGHUP ignored by nohup, SIGINT and SIGQUIT ignored by a shell for a background job.
bool reset_signals(posix_spawnattr_t& attributes)
{
    sigset_t none;
    sigset_t defaults;
    if (sigemptyset(&none) != 0 || sigemptyset(&defaults) != 0) {
        return false;
    }
    for (const int number : {SIGCHLD, SIGPIPE, SIGXFSZ}) {
        if (sigaddset(&defaults, number) != 0) {
            return false;
        }
    }
    constexpr auto flags = static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
           posix_spawnattr_setflags(&attributes, flags) == 0;
}

// A spawn object, file actions or an attribute set, initialised where it lies and destroyed with
// destroy when it goes out of scope.
template <typename T, int (*destroy)(T*)>
struct destroy_spawn_object {
    void operator()(T* object) const noexcept { static_cast<void>(destroy(object)); }
};
template <typename T, int (*destroy)(T*)>
using spawn_object = std::unique_ptr<T, destroy_spawn_object<T, destroy>>;

// Starts the program at path with argv and envp, its standard streams on the null device, its
// signals reset, and no other descriptor open once mark_descriptors_cloexec has marked them.
// Returns the child once it is executing the program, or nothing when it could not be started or
// could not execute it: posix_spawn returns only after the exec, and reports the exec's own
// failure.
std::optional<pid_t> start(const char* path, const char* const* argv, const char* const* envp)
{
    if (!null_device_present()) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return std::nullopt;
    }
    const spawn_object<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> owned_actions{
        &actions};
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return std::nullopt;
    }
    const spawn_object<posix_spawnattr_t, posix_spawnattr_destroy> owned_attributes{&attributes};
    pid_t pid = 0;
    // posix_spawn takes char *const[] for historical reasons and writes nothing through them.
    if (!add_null_streams(actions) || !reset_signals(attributes) ||
        posix_spawn(&pid, path, &actions, &attributes, const_cast<char* const*>(argv),
                    const_cast<char* const*>(envp)) != 0) {
        return std::nullopt;
    }
    return pid;
}

// Starts the program at path, handed argument alone, with the launcher's environment changed by
// change.
std::optional<pid_t> launch(const char* path, const char* argument, environment_change change)
{
    const auto envp = child_environment(change);
    if (!envp) {
        return std::nullopt;
    }
    const std::array<const char*, 3> argv{path, argument, nullptr};
    return start(path, argv.data(), envp.get());
}

// The opener gets the environment as inherited, but for a BROWSER that would hand the address
// straight back to this program, which would start the opener again, without end. That BROWSER
// is left out, and the opener falls back to its own choice of browser.
environment_change opener_change(const search_path& search)
{
    const std::string_view name = name_of(browser_entry);
    const char* browser = last_definition(name);
    if (browser != nullptr && leads_back(browser, search)) {
        return {.removed = name};
    }
    return {};
}

// Returns once child has ended. An interrupted wait is resumed; ECHILD means the child is gone
// already, as when the caller left SIGCHLD ignored and the kernel reaped it.
void wait_for(pid_t child)
{
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Tells the user where to go by hand. The exit status says the same whether or not the line reaches
// anyone, so a failed write has nowhere better to be reported.
void report_not_found()
{
    // A reader that has gone, a socket whose peer has closed, or a file at the caller's size limit
    // would end the launcher by SIGPIPE or SIGXFSZ instead of with status 1. Ignored, they make the
    // write fail instead; nothing is started after it, so no child inherits the change. Should
    // that not take, the line is still worth writing.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    const ssize_t written = write(STDERR_FILENO, failure_line, sizeof failure_line - 1);
    static_cast<void>(written);
}

} // namespace

int main()
{
    // Once for every start to come; where it fails, nothing is started that could keep what the
    // caller left open.
    if (!mark_descriptors_cloexec()) {
        report_not_found();
        return EXIT_FAILURE;
    }
    const search_path search = read_search_path();
    for (const char* name : try_list) {
        const auto path = lookup_absolute(name, search);
        if (!path) {
            continue;
        }
        // An empty BROWSER keeps links that the browser hands to the desktop's opener from coming
        // back to a launcher that BROWSER may name.
        if (const auto browser =
                launch(path.get(), app_switch, {.added = browser_entry, .removed = {}})) {
            wait_for(*browser);
            return EXIT_SUCCESS;
        }
    }

    // The opener hands the address on and is left to run. One that cannot even be started leaves
    // the user with nothing open, as having none does, and the user is told so.
    const auto path = lookup_absolute(opener, search);
    if (!path || !launch(path.get(), app_url, opener_change(search))) {
        report_not_found();
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
