// Kernel services the commands use, with portable signatures. Implemented once on
// Win32 (platform/windows, with exactly the Win32 and runtime calls named beside each
// function) and once on POSIX (platform/posix), each concern in a header and a source
// file of its own:
//   os/process.h      the entry, start-up hardening, standard error, stop requests
//                     (process_windows.cpp, process_posix.cpp)
//   os/clock.h        clocks (os_windows.cpp, os_posix.cpp)
//   os/text.h         UTF-16 and UTF-8, native paths (os_windows.cpp, os_posix.cpp)
//   os/files.h        files by path, inputs that must be regular files
//                     (files_windows.cpp, files_posix.cpp)
//   os/output_file.h  the output file: destination, held directory, part file,
//                     rename, the part file's bytes (output_file_windows.cpp,
//                     output_file_posix.cpp)
//   os/input.h        standard input and the reader thread (input_windows.cpp,
//                     input_posix.cpp)
//   os/directory.h    the names in an output's directory (directory_windows.cpp,
//                     directory_posix.cpp)
#pragma once

#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/files.h"
#include "platform/os/input.h"
#include "platform/os/output_file.h"
#include "platform/os/process.h"
#include "platform/os/text.h"
