// Long work inside the work-alike (opening a container, demuxing through a file,
// draining the encoders, rewriting a finished file) ends early once the process has
// been asked to stop, so that a run answers a stop at once rather than after the
// call. A call cut short fails with HRESULT_OPERATION_ABORTED, what Windows gives for
// I/O cancelled from another thread.
//
// Windows' own Media Foundation does not look at the stop flag: there a stop is
// answered at the command's next check (each frame, each sample, after each step),
// and one long call (opening a file, a read that demuxes far, Finalize) runs to its
// end first. Doing the same there is left until a real Windows confirms which of
// these ends such a call early when made from the console control handler's thread:
// IMFByteStream::Close on the byte stream under the source reader (a pending
// MFCreateSourceReaderFromByteStream or ReadSample then failing), IMFMediaSource::
// Shutdown of the reader's media source (GetServiceForStream with
// MF_SOURCE_READER_MEDIASOURCE), and IMFMediaSink::Shutdown for a Finalize in
// progress; and that none of them races the main thread's own release.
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
