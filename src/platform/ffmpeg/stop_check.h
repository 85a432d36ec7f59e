// Long work inside the work-alike (opening a container, demuxing through a file,
// draining the encoders, rewriting a finished file) ends early once the process has
// been asked to stop, so that a run answers a stop at once rather than after the
// call. A call cut short fails with HRESULT_OPERATION_ABORTED, what Windows gives for
// I/O cancelled from another thread.
#pragma once

#include "platform/os.h"

namespace mfx {

// Whether the work in progress should end now.
inline bool work_cancelled() {
    return os::stop_requested();
}

// For libavformat's interrupt callback: non-zero ends the operation in progress.
inline int interrupt_when_cancelled(void*) {
    return work_cancelled() ? 1 : 0;
}

}  // namespace mfx
