// The `encode` command.
#pragma once

#include "base/command.h"
#include "encode/settings.h"

int run_encode(const ArgList& args, CommonOptions& common);
