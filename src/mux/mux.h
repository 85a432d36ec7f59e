// The `mux` command.
#pragma once

#include "base/options.h"

int run_mux(const ArgList& args);
