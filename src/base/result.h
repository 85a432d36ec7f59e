// The one JSON line a run writes, and the helpers every command builds it with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* program_version = "1.2.1";

// The document, a line feed, then a flush of standard output.
void write_result_line(std::string_view document);
// Writes {"ok": false, "error": "<escaped message>"} and returns the exit code 1.
// Once the process has been asked to stop, the message is the stop's
// (os::stop_message()) whatever failed: a stop makes the calls in progress fail early,
// and the host asked for exactly that ending.
int report_failure(std::string_view message);
// Escapes every byte below 0x20, the quote and the backslash; all else is copied.
std::string json_escape(std::string_view text);
// "0x" and eight lower-case hexadecimal digits of the status's 32-bit pattern.
std::string hresult_text(std::int32_t status);
// The message of a failed platform call: `text`, then " (", the status text and ")",
// and memory_note(status).
std::string failure_with_status(std::string_view text, std::int32_t status);
// What every message of a memory failure ends with: ": out of memory" after a call
// that failed with E_OUTOFMEMORY, nothing after any other status.
std::string_view memory_note(std::int32_t status);
