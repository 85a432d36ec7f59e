// Runs the built program the way a host application does: arguments, bytes on its
// standard input, its standard output and error collected, its exit status read.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct HostRun {
    int exit_code = -1;  // -1 when the process did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string out;     // standard output
    std::string err;     // standard error
};

struct ResourceLimit {
    int resource;                 // RLIMIT_AS, RLIMIT_FSIZE, ...
    unsigned long long value;     // soft and hard limit, set in the child before it starts the program
    unsigned long long hard = 0;  // when above `value`, the hard limit (`value` is then the soft one)
};

// How the host treats the program's standard error, a pipe.
enum class ErrorPipe {
    read,              // read as it comes
    full_never_read,   // full before the program starts, and not read while it runs
    full_read_slowly,  // full before the program starts, then read 64 bytes every 100 ms
};

struct HostOptions {
    std::string input;             // written to standard input, which is then closed
    bool keep_input_open = false;  // leave standard input open after `input` (closed once the process exits)
    // Called with the write end of standard input and the process id instead of
    // writing `input`; the function owns the descriptor and must close it, except
    // with keep_input_open, where it is closed once the process has exited.
    std::function<void(int fd, int pid)> feed;
    std::string input_file;  // when set, standard input is this file (opened for reading) instead of a pipe
    std::vector<ResourceLimit> limits;
    int user = -1;                         // when >= 0 and this process may, the program runs as this user id
    std::vector<int> blocked_signals;      // blocked in the child when it starts the program (the mask is inherited)
    std::vector<int> ignored_signals;      // ignored in the child when it starts the program (as nohup does)
    std::vector<std::string> environment;  // "NAME=value" entries that replace or add to the program's environment
    // The program runs as on a file system without unnamed files: every open with
    // O_TMPFILE fails with EOPNOTSUPP (a seccomp filter set in the child before it
    // starts the program; see unnamed_files_can_be_refused).
    bool refuse_unnamed_files = false;
    double timeout_seconds = 120;  // the process is killed after this
    // With a full pipe, `err` is what the program wrote after the bytes that filled it
    // (read once the process has exited).
    ErrorPipe error_pipe = ErrorPipe::read;
};

// Whether this kernel lets refuse_unnamed_files work (seccomp filters on x86-64 or
// AArch64): checked once in a child that sets the filter and tries O_TMPFILE.
bool unnamed_files_can_be_refused();

// The environment entries that load `library` into the program ahead of its own
// libraries (LD_PRELOAD), then `more`; the sanitizers' runtime, which must otherwise come
// first of all libraries, is told to let it (ASAN_OPTIONS, keeping the test's own).
std::vector<std::string> preloading(const std::string& library, std::vector<std::string> more = {});

// The program under test (set by the build).
std::string program_path();
HostRun run_program(const std::vector<std::string>& args, const HostOptions& options = {});
HostRun run_command(const std::string& path, const std::vector<std::string>& args, const HostOptions& options = {});

// The arguments of an `encode` of `frames` raw frames of width x height into `out`,
// then `extra`.
std::vector<std::string> encode_args(const std::string& out, int width, int height, int frames,
                                     const std::vector<std::string>& extra = {});

// Checks that the output is exactly one line ending in a line feed.
bool is_one_line(const std::string& out);
// Expects what a host relies on of every run: one line, nothing on standard error,
// and the exit code that matches the line's "ok".
void expect_one_quiet_line(const HostRun& run);

// `text` as one word of a /bin/sh command line, whatever it holds.
std::string shell_quote(const std::string& text);
