// What the two files of the Windows platform checks share: the report of one check and
// the kernel-service checks that platform_check_kernel.cpp holds.
#pragma once

#include <string>

#include "base/media_foundation.h"

// Prints PASS or FAIL with the detail; a failure counts towards the exit code.
void report(const char* name, bool ok, const std::string& detail = std::string());
// Failed checks so far.
int failure_count();
// "0x" and eight lower-case hexadecimal digits.
std::string hex(HRESULT status);

void check_text();
void check_files();
void check_output_files();
void check_held_and_long_outputs();
void check_file_contents();
void check_clocks();
void check_threads();
void check_holders_by_volume();
void check_long_paths();
void check_part_file_through_brief_holds();
void check_console_events();
// The fragmented recording's byte stream (platform_check_part_stream.cpp).
void check_part_stream();
// Whether the volume of `path` renames onto files that others hold open
// (FILE_SUPPORTS_POSIX_UNLINK_RENAME).
bool volume_renames_over_open_files(const std::wstring& path);
