// The `check` command: the machine's H.264 and AAC encoders.
#pragma once

#include <string>

#include "base/media_foundation.h"
#include "base/options.h"

struct EncoderList {
    std::string array_text;  // the JSON array, "[]" when empty
    int count = 0;
};

// Enumerates one encoder category for one output type and builds its JSON array.
EncoderList list_encoders(const GUID& category, const GUID& major_type, const GUID& subtype);
// With --strict 1: "" when the arguments after "check" are only options every command
// takes, else the message naming the first that is not.
std::string check_option_problem(const ArgList& args);
// Prints the check document; 0 when both lists have an encoder, else 1.
int run_check();
