// The process entry on Windows: the command line arrives as UTF-16 (-municode).
#include <string>
#include <vector>

#include "platform/os.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::wstring> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return program_entry(args);
}
