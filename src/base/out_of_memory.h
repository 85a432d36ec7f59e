// Memory, or a thread, that cannot be had ends a command like any other failure: with
// its clean-up and its one line, never with an exception that ends the process on
// standard error without a line.
#pragma once

#include <new>
#include <system_error>
#include <utility>

inline constexpr const char* out_of_memory = "out of memory";

// Runs `body`; when it throws std::bad_alloc, or std::system_error (which thread and
// lock creation throw when the system has no more), returns `fail()` instead, which
// cleans up and reports "out of memory".
template <class Body, class Fail>
int guard_out_of_memory(Body&& body, Fail&& fail) {
    try {
        return std::forward<Body>(body)();
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    return std::forward<Fail>(fail)();
}
