#include "support/capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

Captured capture_stdout(const std::function<int()>& call) {
    std::fflush(stdout);
    char name[] = "/tmp/qm_capture_XXXXXX";
    int file = mkstemp(name);
    int saved = dup(STDOUT_FILENO);
    dup2(file, STDOUT_FILENO);
    Captured result;
    result.code = call();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    lseek(file, 0, SEEK_SET);
    char chunk[4096];
    ssize_t n;
    while ((n = read(file, chunk, sizeof chunk)) > 0) result.output.append(chunk, static_cast<std::size_t>(n));
    close(file);
    unlink(name);
    return result;
}
