// The `check` command: the machine's H.264 and AAC encoders.
#pragma once

#include <string>

#include "base/command.h"
#include "base/media_foundation.h"

struct EncoderList {
    std::string array_text;  // the JSON array, "[]" when empty
    int count = 0;
};

// Enumerates one encoder category for one output type and builds its JSON array.
EncoderList list_encoders(const GUID& category, const GUID& major_type, const GUID& subtype);
// Prints the check document; 0 when both lists have an encoder, else 1. It takes no
// options of its own.
int run_check(const ArgList& args, CommonOptions& common);
