// A build-tree tool, not installed: writes the command table as JSON to the file
// given (or standard output), the way schemas/commands.json is made.
#include <cstdio>
#include <string>

#include "main/commands.h"

int main(int argc, char** argv) {
    const std::string text = command_table_json();
    std::FILE* out = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
    if (out == nullptr) return 1;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return (std::fclose(out) == 0 && written) ? 0 : 1;
}
