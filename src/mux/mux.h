// The `mux` command.
#pragma once

#include "app/options.h"

int run_mux(const ArgList& args);
