#include "support/host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string_view>
#include <thread>

#include "support/files.h"
#include "support/schema.h"

#ifndef QM_PROGRAM
#define QM_PROGRAM "quillmere_mfenc"
#endif

std::string program_path() {
    return QM_PROGRAM;
}

namespace {

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Fills the pipe of `write_end` until a write would block, then makes the end block
// again (the program gets it so); the bytes written.
std::size_t fill_pipe(int write_end) {
    const int flags = fcntl(write_end, F_GETFL);
    fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    const std::string chunk(1024, '#');
    for (std::size_t size : {chunk.size(), std::size_t{1}}) {
        ssize_t n;
        while ((n = write(write_end, chunk.data(), size)) > 0) filled += static_cast<std::size_t>(n);
    }
    fcntl(write_end, F_SETFL, flags);
    return filled;
}

// Reads what is left on `fd` until its end.
void read_to_end(int fd, std::string& text) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

#if defined(__x86_64__)
constexpr std::uint32_t filtered_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t filtered_arch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t filtered_arch = 0;
#endif

// Makes every open and openat with O_TMPFILE fail with EOPNOTSUPP, as the kernel
// answers on a file system without unnamed files; anything else goes through. Only
// system calls: it runs in a child between fork and exec.
bool refuse_unnamed_files() {
    if (filtered_arch == 0) return false;
    constexpr std::uint32_t tmpfile_bit = O_TMPFILE & ~O_DIRECTORY;
    constexpr std::uint32_t args = offsetof(seccomp_data, args);
#ifdef __NR_open
    constexpr std::uint32_t open_call = __NR_open;
#else
    constexpr std::uint32_t open_call = 0xFFFFFFFFu;  // no such call here
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, filtered_arch, 0, 8),  // another architecture: allowed
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args + 2 * 8),  // openat's flags (their low word)
        BPF_STMT(BPF_JMP | BPF_JA, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, open_call, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, args + 1 * 8),  // open's flags
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

bool unnamed_files_can_be_refused() {
    static const bool works = [] {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!refuse_unnamed_files()) _exit(1);
            const int fd = open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            _exit(fd < 0 && errno == EOPNOTSUPP ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

HostRun run_command(const std::string& path, const std::vector<std::string>& args, const HostOptions& options) {
    signal(SIGPIPE, SIG_IGN);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) return {};
    const std::size_t prefill = options.error_pipe == ErrorPipe::read ? 0 : fill_pipe(err_pipe[1]);
    // Made before the fork: the child only makes system calls.
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view name(*entry, std::strcspn(*entry, "="));
        bool replaced = false;
        for (const std::string& added : options.environment)
            replaced = replaced || (added.size() > name.size() && added.compare(0, name.size(), name) == 0 &&
                                    added[name.size()] == '=');
        if (!replaced) environment.push_back(*entry);
    }
    for (const std::string& entry : options.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    // Blocked across the fork, so that the child has them blocked from its first
    // instruction; this thread's mask is put back after.
    sigset_t blocked, before;
    sigemptyset(&blocked);
    for (int number : options.blocked_signals) sigaddset(&blocked, number);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    pid_t pid = fork();
    if (pid != 0) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid == 0) {
        if (!options.input_file.empty()) {
            int file = open(options.input_file.c_str(), O_RDONLY);
            if (file < 0) _exit(127);
            dup2(file, STDIN_FILENO);
            close(file);
        } else {
            dup2(in_pipe[0], STDIN_FILENO);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        for (const ResourceLimit& limit : options.limits) {
            rlimit value{static_cast<rlim_t>(limit.value), static_cast<rlim_t>(std::max(limit.value, limit.hard))};
            if (setrlimit(limit.resource, &value) != 0) _exit(127);
        }
        if (options.user >= 0 && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.user)) != 0 ||
                setuid(static_cast<uid_t>(options.user)) != 0)
                _exit(127);
        }
        // The program starts as from a host that leaves every signal at its default
        // (a test run in a shell's background job inherits SIGINT and SIGQUIT ignored),
        // then with what the test asks for. SIGPIPE stays as it is here.
        for (int number = 1; number <= SIGRTMAX; ++number)
            if (number != SIGKILL && number != SIGSTOP && number != SIGPIPE) signal(number, SIG_DFL);
        for (int number : options.ignored_signals) signal(number, SIG_IGN);
        if (options.refuse_unnamed_files && !refuse_unnamed_files()) _exit(127);
        execve(path.c_str(), argv.data(), environment.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    std::thread feeder;
    int write_end = in_pipe[1];
    if (options.feed) {
        feeder = std::thread([fd = write_end, pid, feed = options.feed] { feed(fd, static_cast<int>(pid)); });
        write_end = -1;
    } else {
        feeder = std::thread([fd = write_end, input = options.input, keep = options.keep_input_open] {
            std::size_t done = 0;
            while (done < input.size()) {
                ssize_t n = write(fd, input.data() + done, input.size() - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            if (!keep) close(fd);
        });
    }

    HostRun run;
    double deadline = now_seconds() + options.timeout_seconds;
    bool out_open = true, err_open = options.error_pipe == ErrorPipe::read;
    const bool slow = options.error_pipe == ErrorPipe::full_read_slowly;
    double next_slow_read = now_seconds() + 0.1;
    char chunk[65536];
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
        int wait_ms = static_cast<int>((deadline - now_seconds()) * 1000);
        if (wait_ms <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        if (slow) {
            if (now_seconds() >= next_slow_read) {
                const ssize_t n = read(err_pipe[0], chunk, 64);
                if (n > 0) run.err.append(chunk, static_cast<std::size_t>(n));
                next_slow_read += 0.1;
            }
            wait_ms = std::max(1, std::min(wait_ms, static_cast<int>((next_slow_read - now_seconds()) * 1000)));
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents) continue;
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
            } else {
                (i == 0 ? run.out : run.err).append(chunk, static_cast<std::size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (options.keep_input_open) {
        feeder.join();
        close(in_pipe[1]);
    } else {
        feeder.join();
    }
    if (options.error_pipe != ErrorPipe::read) {
        read_to_end(err_pipe[0], run.err);
        run.err.erase(0, std::min(prefill, run.err.size()));
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
}

namespace {

// A copy of the program that any user can run: the build tree may lie below a folder
// only its owner can enter (a home folder), where another user's run would fail to
// start at all. Made once, in a folder of /tmp that is removed when the tests end, with
// the media library the program loads from beside it.
const std::string& program_for_any_user() {
    static const TempDir folder;
    static const std::string copy = [] {
        const std::string path = folder.file("quillmere_mfenc");
        const std::filesystem::path library =
            std::filesystem::path(program_path()).parent_path() / "libquillmere-mfenc-mf.so";
        std::error_code failed;
        std::filesystem::copy_file(program_path(), path, std::filesystem::copy_options::overwrite_existing, failed);
        if (!failed && std::filesystem::exists(library)) {
            const std::string library_copy = folder.file(library.filename().string());
            std::filesystem::copy_file(library, library_copy, std::filesystem::copy_options::overwrite_existing,
                                       failed);
            chmod(library_copy.c_str(), 0755);
        }
        chmod(folder.path().c_str(), 0755);
        chmod(path.c_str(), 0755);
        return failed ? program_path() : path;
    }();
    return copy;
}

}  // namespace

std::vector<std::string> preloading(const std::string& library, std::vector<std::string> more) {
    more.insert(more.begin(), "LD_PRELOAD=" + library);
    const char* asan = std::getenv("ASAN_OPTIONS");
    more.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") +
                   "verify_asan_link_order=0");
    return more;
}

HostRun run_program(const std::vector<std::string>& args, const HostOptions& options) {
    const bool other_user = options.user >= 0 && geteuid() == 0;
    HostRun run = run_command(other_user ? program_for_any_user() : program_path(), args, options);
    expect_conforming_line(args, run.out);  // every line checked against schemas/
    return run;
}

bool is_one_line(const std::string& out) {
    return !out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1;
}

void expect_one_quiet_line(const HostRun& run) {
    EXPECT_TRUE(is_one_line(run.out)) << run.out;
    EXPECT_EQ(run.err, "");
    bool ok = run.out.rfind("{\"ok\": true", 0) == 0;
    EXPECT_EQ(run.exit_code, ok ? 0 : 1) << run.out;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::vector<std::string> encode_args(const std::string& out, int width, int height, int frames,
                                     const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"encode",
                                     "--out",
                                     out,
                                     "--width",
                                     std::to_string(width),
                                     "--height",
                                     std::to_string(height),
                                     "--frames",
                                     std::to_string(frames)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}
