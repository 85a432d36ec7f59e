// The `recover` command: a fragmented MP4 that a run left behind (killed, crashed)
// finished into an ordinary MP4.
#pragma once

#include "base/options.h"

int run_recover(const ArgList& args);
