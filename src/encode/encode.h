// The `encode` command.
#pragma once

#include "base/options.h"

int run_encode(const ArgList& args);
