// Standard input on Win32, and the threads that read it (a blocked read is cancelled
// with CancelSynchronousIo).
#include <windows.h>

#include <functional>
#include <memory>

#include "platform/os.h"
#include "platform/windows/file_handles.h"

namespace os {

struct Thread {
    HANDLE handle;
};

namespace {

DWORD WINAPI thread_main(void* raw) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
    (*body)();
    return 0;
}

}  // namespace

InputHandle standard_input() {
    return InputHandle{reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE))};
}

void prepare_input(InputHandle) {}

bool read_input(InputHandle input, void* buffer, std::uint32_t bytes, std::uint32_t& got) {
    HANDLE handle = reinterpret_cast<HANDLE>(input.value);
    for (;;) {
        DWORD read = 0;
        BOOL ok = ReadFile(handle, buffer, bytes, &read, nullptr);
        got = read;
        // A message-mode pipe's message longer than the buffer fills it and fails with
        // ERROR_MORE_DATA: those bytes are data, the rest of the message comes next.
        if (!ok) return GetLastError() == ERROR_MORE_DATA;
        if (read > 0 || bytes == 0) return true;
        // On a pipe, success with no bytes is the other end writing nothing; only
        // ERROR_BROKEN_PIPE (a failure) says it closed. GetFileType says FILE_TYPE_PIPE
        // for a socket too, where it is the end, as on anything else: only a handle that
        // GetNamedPipeInfo knows (named and anonymous pipes) is read again.
        if (GetFileType(handle) != FILE_TYPE_PIPE || !GetNamedPipeInfo(handle, nullptr, nullptr, nullptr, nullptr))
            return true;
    }
}

Thread* start_thread(std::function<void()> body, std::int32_t* status) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    HANDLE handle = CreateThread(nullptr, 0, thread_main, owned.get(), 0, nullptr);
    if (!handle) {
        if (status) *status = windows::last_error_status();
        return nullptr;
    }
    if (status) *status = 0;
    owned.release();  // the thread frees it
    return new Thread{handle};
}

void join_thread(Thread* thread) {
    if (!thread) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

void cancel_thread_read(Thread* thread) {
    if (!thread) return;
    CancelSynchronousIo(thread->handle);
}

void detach_thread(Thread* thread) {
    if (!thread) return;
    CloseHandle(thread->handle);
    delete thread;
}

}  // namespace os
