// Runs part of a test in a forked child: for process-wide state that must
// start fresh, for a second process, and for code that may hang or end the
// process. GoogleTest expectations inside the child count: any failure there
// makes the child end with status 1, and its output is kept for the message.
#ifndef COMMON_TESTS_SUPPORT_CHILD_H
#define COMMON_TESTS_SUPPORT_CHILD_H

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct ChildResult {
    bool exited = false;      // false: ended by a signal, or killed at the limit
    int exit_code = -1;
    int signal = 0;
    bool timed_out = false;
    std::string output;       // what the child wrote on standard output
};

inline long long ChildNowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

inline ChildResult RunInChild(const std::function<void()>& body, int limit_ms = 60000)
{
    ChildResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe2 failed";
        return result;
    }
    std::cout.flush();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        int code = 0;
        try {
            body();
            code = ::testing::Test::HasFailure() ? 1 : 0;
        } catch (const std::exception& e) {
            std::cout << "child threw: " << e.what() << std::endl;
            code = 2;
        } catch (...) {
            std::cout << "child threw" << std::endl;
            code = 2;
        }
        std::cout.flush();
        std::fflush(nullptr);
        _exit(code);
    }
    close(out[1]);
    long long deadline = ChildNowMs() + limit_ms;
    for (;;) {
        long long left = deadline - ChildNowMs();
        if (left <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        struct pollfd p = {out[0], POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        char chunk[4096];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n > 0)
            result.output.append(chunk, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// The child ran to its end without a failed expectation.
#define EXPECT_CHILD_PASSED(result)                                                  \
    EXPECT_TRUE((result).exited && (result).exit_code == 0)                          \
        << "child: exited " << (result).exited << " code " << (result).exit_code     \
        << " signal " << (result).signal << " timed out " << (result).timed_out      \
        << "\n" << (result).output

#endif
