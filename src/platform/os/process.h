// The process: its entry, its hardening at start-up, the standard error of the
// progress lines, and the stop requests that signals and console events make.
#pragma once

#include <string>
#include <vector>

// Defined by the program: the entry point proper. The platform's main (wmain on
// Windows, main elsewhere) turns the command line into wide text and calls it.
int program_entry(const std::vector<std::wstring>& args);

namespace os {

// ---- start-up ----

// Win32: SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), _setmode(stdin,
// _O_BINARY), SetErrorMode(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS),
// SetConsoleCtrlHandler (stop requests, below).
// POSIX: SIGPIPE ignored, so a host that closes our stdout early still gets 0 or 1,
// and SIGXFSZ, so a write past the file size limit fails and the run reports it;
// every signal that would end the process and can be caught, other than those of
// faults (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, the real-time ones; not one the
// process was started with ignored) blocked in every thread (call this before any
// thread starts) and taken by a watcher thread as stop requests, one already pending
// among them; standard error on /dev/null, since the program never writes to it and
// a library's message must not reach the host (kept in sanitizer builds, whose
// reports must show).
void harden_process();

// POSIX only: blocks those stop signals in the calling thread, so that one sent from
// now on waits for harden_process instead of ending the process. The entry calls it
// from the executable's preinit_array, before any library's start-up code runs.
void block_stop_signals();

// Win32: LoadLibraryExW of mfplat.dll, then mfreadwrite.dll, from the system
// directory only; the handles stay loaded. POSIX: dlopen of the work-alike library
// (platform/mf_loader/media_library.cpp), or true where it is linked in statically.
bool media_foundation_present();

// ---- standard error ----

// Writes `line` and a line feed, in one write where the system allows, to the
// standard error the process was started with, which only the progress lines of
// `--progress 1` use. POSIX: harden_process keeps that descriptor aside (close on
// exec) before it puts descriptor 2 on /dev/null. Win32: WriteFile on
// GetStdHandle(STD_ERROR_HANDLE). A failed write (no standard error, a host that
// closed its end) is ignored: only the progress is lost.
void write_error_line(const std::string& line);

// ---- stop requests ----

// Whether the process was asked to stop (a signal, a console control event other than
// a log-off). A run checks this at each frame or sample and then fails with
// stop_message().
bool stop_requested();
// "stopped by signal 15"; on Windows "stopped by a console control event".
std::string stop_message();
// Calls wake(context) when a stop request arrives, on the thread that takes it (at
// once when one already has), so that a wait the run is blocked in ends. One at a
// time: a later call replaces the earlier.
void set_stop_wake(void (*wake)(void*), void* context);
// Removes the wake call of `context`, if it is still the one set; after this it is
// neither running nor called again.
void clear_stop_wake(void* context);
// Forgets a stop request that was handled (in-process tests run many commands in one
// process).
void forget_stop_request();

}  // namespace os
