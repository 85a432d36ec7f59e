// Kernel services on POSIX.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/os.h"

namespace os {

bool media_foundation_present() {
    return true;
}

std::uint64_t tick_count_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

std::int64_t performance_counter() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t performance_frequency() {
    return 1000000000;
}

// ---- text ----

namespace {

constexpr wchar_t raw_byte_base = 0xDC00;

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence at `s` (shortest form, no surrogates, at most
// U+10FFFF), or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* s, std::size_t left, std::uint32_t& cp) {
    unsigned char b = s[0];
    std::size_t length;
    std::uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::wstring utf8_to_wide(const std::string& bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        std::size_t length = utf8_sequence(s + i, bytes.size() - i, cp);
        if (length == 0) {
            out += static_cast<wchar_t>(raw_byte_base + s[i]);
            i += 1;
        } else {
            out += static_cast<wchar_t>(cp);
            i += length;
        }
    }
    return out;
}

std::string native_path(const std::wstring& path) {
    std::string out;
    out.reserve(path.size());
    for (wchar_t c : path) {
        auto cp = static_cast<std::uint32_t>(c);
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - raw_byte_base);
        } else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            append_utf8(out, 0xFFFD);
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::string utf16_to_utf8(const wchar_t* text, std::size_t length) {
    return native_path(std::wstring(text, length));
}

// ---- standard input and the reader thread ----

struct Thread {
    // Shared by the handle and the running thread, so a detached thread keeps it.
    struct State {
        int cancel_pipe[2] = {-1, -1};
        std::function<void()> body;
        ~State() {
            if (cancel_pipe[0] >= 0) close(cancel_pipe[0]);
            if (cancel_pipe[1] >= 0) close(cancel_pipe[1]);
        }
    };
    pthread_t id{};
    std::shared_ptr<State> state;
};

namespace {

// The cancel pipe of the thread that is running, if it was started by start_thread.
thread_local int current_cancel_fd = -1;

void* thread_main(void* raw) {
    auto* keep = static_cast<std::shared_ptr<Thread::State>*>(raw);
    std::shared_ptr<Thread::State> state = std::move(*keep);
    delete keep;
    current_cancel_fd = state->cancel_pipe[0];
    state->body();
    state->body = nullptr;
    current_cancel_fd = -1;
    return nullptr;
}

}  // namespace

InputHandle standard_input() {
    return InputHandle{STDIN_FILENO};
}

void prepare_input(InputHandle input) {
#ifdef F_SETPIPE_SZ
    int fd = static_cast<int>(input.value);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return;
    int limit = 1 << 20;
    if (std::FILE* max = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        if (std::fscanf(max, "%d", &limit) != 1) limit = 1 << 20;
        std::fclose(max);
    }
    // Ask for the largest size first; an unprivileged process may be refused
    // above its quota, so halve until the kernel accepts.
    for (int size = limit; size >= (64 << 10); size /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) break;
    }
#else
    (void)input;
#endif
}

bool read_input(InputHandle input, void* buffer, std::uint32_t bytes, std::uint32_t& got) {
    got = 0;
    int fd = static_cast<int>(input.value);
    for (;;) {
        if (current_cancel_fd >= 0) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {current_cancel_fd, POLLIN, 0}};
            int ready = poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[1].revents) return false;  // cancelled
            if (fds[0].revents & POLLNVAL) return false;
            if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
        ssize_t n = read(fd, buffer, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) continue;
            return false;
        }
        got = static_cast<std::uint32_t>(n);
        return true;
    }
}

Thread* start_thread(std::function<void()> body) {
    auto thread = std::make_unique<Thread>();
    thread->state = std::make_shared<Thread::State>();
    if (pipe(thread->state->cancel_pipe) != 0) return nullptr;
    fcntl(thread->state->cancel_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(thread->state->cancel_pipe[1], F_SETFD, FD_CLOEXEC);
    thread->state->body = std::move(body);
    auto* keep = new std::shared_ptr<Thread::State>(thread->state);
    if (pthread_create(&thread->id, nullptr, thread_main, keep) != 0) {
        delete keep;
        return nullptr;
    }
    return thread.release();
}

void join_thread(Thread* thread) {
    if (!thread) return;
    pthread_join(thread->id, nullptr);
    delete thread;
}

void cancel_thread_read(Thread* thread) {
    if (!thread) return;
    char wake = 1;
    // The byte stays in the pipe: a read the thread starts later is cancelled too.
    ssize_t ignored = write(thread->state->cancel_pipe[1], &wake, 1);
    (void)ignored;
}

void detach_thread(Thread* thread) {
    if (!thread) return;
    pthread_detach(thread->id);
    delete thread;
}

bool held_by_another_process(const DiskFile& file) {
    int result;
    do result = flock(static_cast<int>(file.value), LOCK_SH | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result != 0 && errno == EWOULDBLOCK;
}

}  // namespace os
