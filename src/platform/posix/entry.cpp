// The process entry on POSIX: arguments arrive as bytes and become wide text that
// round-trips to the file system byte for byte.
#include "platform/os.h"

namespace {

// The stop signals are blocked before any shared library's start-up code runs
// (preinit_array runs first, once the loader has mapped and relocated them), so that
// a stop sent while FFmpeg and the C++ runtime start up is answered with a line
// instead of ending the process. What remains is the time the loader itself takes.
void block_stop_signals_at_start(int, char**, char**) {
    os::block_stop_signals();
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const block_stop_signals_entry)(int, char**, char**) = block_stop_signals_at_start;

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(os::utf8_to_wide(argv[i]));
    return program_entry(args);
}
