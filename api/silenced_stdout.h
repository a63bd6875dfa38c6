#pragma once
// For hosts that call init: its "load model ok" line is no output of theirs, whose standard
// output carries only results.

#include <cstdio>
#include <iostream>

#include <fcntl.h>
#include <unistd.h>

namespace inktex {

// Points fd 1 at /dev/null for the lifetime of the object.
class SilencedStdout {
public:
    SilencedStdout() {
        std::cout.flush();
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) dup2(null, STDOUT_FILENO);
        if (null >= 0) close(null);
    }
    ~SilencedStdout() {
        std::cout.flush();
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int saved_ = -1;
};

}  // namespace inktex
