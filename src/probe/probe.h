// The `probe` command.
#pragma once

#include <string>

int run_probe(const std::wstring& path, bool want_luma, bool want_onsets);
