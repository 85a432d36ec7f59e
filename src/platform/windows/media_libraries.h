// The Media Foundation libraries, shared by the availability probe (media_libraries.cpp)
// and the entry points bound at first use (mf_binding.cpp): mfplat.dll and
// mfreadwrite.dll, which every command needs, and mf.dll, which only the fragmented
// sink needs and the probe never loads.
#pragma once

#include <windows.h>

namespace os::windows {

enum class MediaLibrary { mfplat, mfreadwrite, mf };

// The module loaded by media_foundation_present; when the probe has not run, the
// library is loaded now, from the system directory only. Null when it is missing.
// Handles are never freed: they stay loaded for the life of the process.
HMODULE media_library(MediaLibrary library);

}  // namespace os::windows
