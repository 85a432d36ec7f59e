// The `encode` command.
#pragma once

#include "app/options.h"

int run_encode(const ArgList& args);
