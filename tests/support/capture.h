// Captures what an in-process call writes to standard output.
#pragma once

#include <functional>
#include <string>

struct Captured {
    int code = -1;       // what the call returned
    std::string output;  // everything it wrote to standard output
};

// Runs `call` with standard output sent to a temporary file, and gives back both.
Captured capture_stdout(const std::function<int()>& call);
