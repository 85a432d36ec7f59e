// The process entry on POSIX: arguments arrive as bytes and become wide text that
// round-trips to the file system byte for byte.
#include "platform/os.h"

int main(int argc, char** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.push_back(os::utf8_to_wide(argv[i]));
    return program_entry(args);
}
