// The work-alike library, loaded at first use (media_library.cpp), and the entry
// points the binding (mf_binding.cpp) forwards to.
#pragma once

#include "platform/ffmpeg/sdk/mf_library.h"

namespace os::posix {

// The entry points of the library, loaded now when the availability probe has not run.
// Null when the library is missing or refused the program's table. The library is never
// unloaded: it stays mapped for the life of the process.
const mf_library::EntryPoints* media_entries();
// What a call gives without the entry points: HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND),
// or the descriptor limit's code when that is what kept the library out.
HRESULT media_status();

}  // namespace os::posix
