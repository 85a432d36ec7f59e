// Standard input and the reader thread that reads it.
#pragma once

#include <cstdint>
#include <functional>

namespace os {

struct InputHandle {
    std::intptr_t value;
};

InputHandle standard_input();  // GetStdHandle(STD_INPUT_HANDLE)
// POSIX: when the input is a pipe, grow its buffer (F_SETPIPE_SZ) up to the system's
// limit, so that large frames cost few system calls. Win32: nothing.
void prepare_input(InputHandle input);
// One synchronous read of at most `bytes` (ReadFile; on a pipe, GetFileType and
// GetNamedPipeInfo, and a read that gives no bytes is repeated: a writer wrote nothing;
// a socket gives no bytes only at its end. Part of a message-mode pipe's longer message,
// ERROR_MORE_DATA, is data). False when the read fails or was cancelled; true with
// got == 0 at the end of the input.
bool read_input(InputHandle input, void* buffer, std::uint32_t bytes, std::uint32_t& got);

struct Thread;
// CreateThread. Null when the thread cannot be started, with `status` (when given)
// saying why: 0x80070004 (ERROR_TOO_MANY_OPEN_FILES) when no descriptor is left for
// its cancel pipe (POSIX), the thread call's status otherwise.
Thread* start_thread(std::function<void()> body, std::int32_t* status = nullptr);
// Waits without a time limit for the thread to end, then closes it.
void join_thread(Thread* thread);
// CancelSynchronousIo: a read_input in which the thread is blocked fails.
void cancel_thread_read(Thread* thread);
// Closes the handle without waiting; the thread runs on until it ends by itself.
void detach_thread(Thread* thread);

}  // namespace os
