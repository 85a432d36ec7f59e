// Standard input on POSIX, and the threads that read it: reads with poll() on the
// input and a cancel pipe of the thread's own, so a blocked read can be cancelled.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/os.h"

namespace os {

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

Thread* start_thread(std::function<void()> body, std::int32_t* status) {
    auto thread = std::make_unique<Thread>();
    thread->state = std::make_shared<Thread::State>();
    if (status) *status = static_cast<std::int32_t>(0x8007000Eu);  // E_OUTOFMEMORY
    if (pipe(thread->state->cancel_pipe) != 0) {
        if (status && (errno == EMFILE || errno == ENFILE))
            *status = static_cast<std::int32_t>(0x80070004u);  // ERROR_TOO_MANY_OPEN_FILES
        return nullptr;
    }
    fcntl(thread->state->cancel_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(thread->state->cancel_pipe[1], F_SETFD, FD_CLOEXEC);
    thread->state->body = std::move(body);
    auto* keep = new std::shared_ptr<Thread::State>(thread->state);
    if (pthread_create(&thread->id, nullptr, thread_main, keep) != 0) {
        delete keep;
        return nullptr;
    }
    if (status) *status = 0;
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

}  // namespace os
