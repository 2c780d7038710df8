// A program started in a forked child with its output in a file, for tests
// that keep it running beside them and end it themselves.
#ifndef VESK_TESTS_COMMON_CHILD_PROGRAM_H
#define VESK_TESTS_COMMON_CHILD_PROGRAM_H

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

// Forks and runs args[0] with args, its standard output in out_file; as
// another uid when as_uid is not negative (126: the uid was refused, 127:
// the program did not start). The child's pid, or -1.
inline pid_t ForkProgram(std::vector<std::string> args, const std::string &out_file,
                         int as_uid = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        if (as_uid >= 0 && setuid((uid_t)as_uid) != 0)
            _exit(126);
        int out = open(out_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        dup2(out, 1);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

#endif
