// The one JSON line a run writes, and the helpers every command builds it with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr const char* program_version = "1.4.0";

// The progress lines still queued (finish_progress_lines), then the document, a line
// feed and a flush of standard output.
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
// and status_note(status).
std::string failure_with_status(std::string_view text, std::int32_t status);
// What every message of a memory failure ends with: ": out of memory" after a call
// that failed with E_OUTOFMEMORY, nothing after any other status.
std::string_view memory_note(std::int32_t status);
// What a host can act on, after the status of any failed call, whatever the step:
// memory_note, or for a full output volume ": the disk is full" (ERROR_DISK_FULL
// 0x80070070, ERROR_HANDLE_DISK_FULL 0x80070027), for a file past the largest its
// volume takes ": the file is too large for its volume" (ERROR_FILE_TOO_LARGE
// 0x800700df) and for a used-up quota ": the disk quota is exceeded"
// (ERROR_DISK_QUOTA_EXCEEDED 0x80070718); nothing after any other status.
std::string_view status_note(std::int32_t status);
