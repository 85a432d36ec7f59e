// The process on Win32: its hardening at start-up, the standard error of the progress
// lines, and the stop requests that console control events make.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <string>

#include "platform/os.h"
#include "platform/windows/console_control.h"

namespace os {

namespace {

// Stop requests: the handler records them and wakes the run, under one lock so that
// clearing the wake call waits for a call in progress.
std::atomic<bool> stop_flag{false};
SRWLOCK wake_lock = SRWLOCK_INIT;
void (*wake_call)(void*) = nullptr;
void* wake_context = nullptr;

BOOL WINAPI on_console_control(DWORD event) {
    // Not handled: the next handler takes it, and the default one of a console program
    // run as a service does not end the process at a log-off.
    if (!windows::is_stop_event(event)) return FALSE;
    stop_flag = true;
    AcquireSRWLockExclusive(&wake_lock);
    if (wake_call) wake_call(wake_context);
    ReleaseSRWLockExclusive(&wake_lock);
    // After Ctrl+C and Ctrl+Break the process goes on; after a closed console or a
    // shutdown the system ends it as soon as this returns. Waiting here leaves the run
    // the time it needs to fail cleanly (up to the system's limit): the process ends
    // when the run returns.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

namespace windows {

bool is_stop_event(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
           event == CTRL_SHUTDOWN_EVENT;
}

}  // namespace windows

// ---- start-up ----

void harden_process() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    // A process started without standard input has no descriptor here (-2); the
    // universal runtime treats _setmode on it as an invalid parameter and ends the
    // process before it could answer.
    int input = _fileno(stdin);
    if (input >= 0) _setmode(input, _O_BINARY);
    SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

// ---- standard error ----

void write_error_line(const std::string& line) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        DWORD count = 0;
        const DWORD ask = static_cast<DWORD>(text.size() - written);
        if (!WriteFile(error, text.data() + written, ask, &count, nullptr) || count == 0) return;
        written += count;
    }
}

// ---- stop requests ----

bool stop_requested() {
    return stop_flag.load();
}

std::string stop_message() {
    return "stopped by a console control event";
}

void set_stop_wake(void (*wake)(void*), void* context) {
    AcquireSRWLockExclusive(&wake_lock);
    wake_call = wake;
    wake_context = context;
    if (wake && stop_requested()) wake(context);
    ReleaseSRWLockExclusive(&wake_lock);
}

void clear_stop_wake(void* context) {
    AcquireSRWLockExclusive(&wake_lock);
    if (wake_context == context) {
        wake_call = nullptr;
        wake_context = nullptr;
    }
    ReleaseSRWLockExclusive(&wake_lock);
}

void forget_stop_request() {
    stop_flag = false;
}

}  // namespace os
