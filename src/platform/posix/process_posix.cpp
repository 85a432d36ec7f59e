// The process on POSIX: its hardening at start-up and the stop requests that
// signals make.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/os.h"

// Sanitizer builds keep standard error: their reports are the point of the build.
#if defined(QM_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_KEEP_STANDARD_ERROR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_KEEP_STANDARD_ERROR 1
#endif
#endif

namespace os {

namespace {

// The signals whose default action ends the process and that something outside
// the process sends: a host's, a terminal's, a resource limit's (SIGXCPU at the soft
// CPU time limit), timers', and the ones without a fixed meaning. Each asks the run
// to stop. Left out: SIGKILL and SIGSTOP (they cannot be caught), and the signals of
// faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT), which a thread
// raises on itself: blocked, they would end the process all the same and hide where.
constexpr int stop_signals[] = {
    SIGTERM,   SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

std::atomic<int> stop_signal{0};

// The wake call and the watcher's use of it, under one lock, so that clearing it
// waits for a call in progress. A static initialiser: nothing to destroy at exit
// while the watcher still runs.
pthread_mutex_t wake_lock = PTHREAD_MUTEX_INITIALIZER;
void (*wake_call)(void*) = nullptr;
void* wake_context = nullptr;

// A signal the process was started with ignored (nohup's SIGHUP) would not end it,
// so it does not stop the run either: it stays ignored.
void add_unless_ignored(sigset_t& set, int number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) return;
    sigaddset(&set, number);
}

// The set is fixed the first time it is asked for (at the first blocking), before
// the program ignores anything itself.
const sigset_t& stop_signal_set() {
    static const sigset_t set = [] {
        sigset_t made;
        sigemptyset(&made);
        for (int number : stop_signals) add_unless_ignored(made, number);
#if defined(SIGRTMIN) && defined(SIGRTMAX)
        for (int number = SIGRTMIN; number <= SIGRTMAX; ++number) add_unless_ignored(made, number);
#endif
        return made;
    }();
    return set;
}

void take_stop_signal(int number) {
    int none = 0;
    stop_signal.compare_exchange_strong(none, number);
    pthread_mutex_lock(&wake_lock);
    if (wake_call) wake_call(wake_context);
    pthread_mutex_unlock(&wake_lock);
}

void* watch_stop_signals(void*) {
    const sigset_t& set = stop_signal_set();
    for (;;) {
        int number = 0;
        if (sigwait(&set, &number) != 0) continue;
        take_stop_signal(number);
    }
    return nullptr;
}

// Blocks the stop signals in this thread, and so in every thread started after it,
// takes one that is already pending (sent before the watcher could run: the run then
// sees it at its first look), and starts the thread that waits for the rest. Without
// that thread the signals keep their default action, as before.
void start_stop_watcher() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    block_stop_signals();
    const sigset_t& set = stop_signal_set();
    const timespec now{0, 0};
    if (int number = sigtimedwait(&set, nullptr, &now); number > 0) take_stop_signal(number);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // It only waits: a small stack keeps it out of the way of an address-space limit.
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t watcher;
    const bool running = pthread_create(&watcher, &attributes, watch_stop_signals, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!running) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        started = false;
    }
}

// The standard error the process was started with, or -1 (write_error_line).
int original_error = -1;

// Standard error onto /dev/null: x264 prints its allocation failures there itself,
// past FFmpeg's silenced log. Where /dev/null cannot be opened, a pipe with no
// reader takes its place, so descriptor 2 never becomes a file the run opens.
void quiet_standard_error() {
    // The host's standard error, for the progress lines only; never inherited.
    original_error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
#ifndef QM_KEEP_STANDARD_ERROR
    int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink < 0) {
        int ends[2];
        if (pipe(ends) != 0) return;
        close(ends[0]);
        sink = ends[1];
    }
    if (sink != STDERR_FILENO) {
        dup2(sink, STDERR_FILENO);
        close(sink);
    }
#endif
}

}  // namespace

void block_stop_signals() {
    pthread_sigmask(SIG_BLOCK, &stop_signal_set(), nullptr);
}

void harden_process() {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    quiet_standard_error();
    start_stop_watcher();
}

void write_error_line(const std::string& line) {
    if (original_error < 0) return;
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = write(original_error, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        written += static_cast<std::size_t>(count);
    }
}

bool stop_requested() {
    return stop_signal.load() != 0;
}

std::string stop_message() {
    return "stopped by signal " + std::to_string(stop_signal.load());
}

void set_stop_wake(void (*wake)(void*), void* context) {
    pthread_mutex_lock(&wake_lock);
    wake_call = wake;
    wake_context = context;
    if (wake && stop_requested()) wake(context);
    pthread_mutex_unlock(&wake_lock);
}

void clear_stop_wake(void* context) {
    pthread_mutex_lock(&wake_lock);
    if (wake_context == context) {
        wake_call = nullptr;
        wake_context = nullptr;
    }
    pthread_mutex_unlock(&wake_lock);
}

void forget_stop_request() {
    stop_signal = 0;
}

}  // namespace os
