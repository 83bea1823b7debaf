/* The floor the launcher is measured against: a C program that starts one program, named by its
 * absolute path in argv[1], with its standard streams on /dev/null, and waits for it. No search
 * and no environment work: the least a launcher can do. */
#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 2;
    }
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
        return 1;
    }
    char* const child_argv[] = {argv[1], NULL};
    pid_t child = 0;
    const int failed = posix_spawn(&child, argv[1], &actions, NULL, child_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        return 1;
    }
    while (waitpid(child, NULL, 0) < 0) {
    }
    return 0;
}
