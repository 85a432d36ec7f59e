// The loop every command reads one stream of a source reader with, to its end: a
// stop check before each read, the read's outcome through read_result, and the
// flags that say the current type changed or the stream ended.
#pragma once

#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"
#include "base/read_result.h"
#include "platform/os.h"

// What one successful read delivered. `sample` may be empty: a read can report only
// a type change, a gap or the end.
struct SampleRead {
    ComRef<IMFSample> sample;
    LONGLONG time = 0;
    bool type_changed = false;  // the current media type changed before this sample
};

// Reads `stream` until its end-of-stream flag. Each read goes to `on_read`
// (std::string(const SampleRead&)), which gives "" to go on or the message that ends
// the loop. A failed read goes to `on_failure` (std::string(HRESULT)): "" ends the
// loop as the end of the stream would, anything else is the loop's message. A stop
// request before a read ends the loop with the stop message. Returns "" at the end.
template <class OnRead, class OnFailure>
std::string read_to_end(IMFSourceReader* reader, DWORD stream, OnRead&& on_read, OnFailure&& on_failure) {
    for (;;) {
        if (os::stop_requested()) return os::stop_message();
        DWORD flags = 0;
        SampleRead read;
        const HRESULT status =
            read_result(reader->ReadSample(stream, 0, nullptr, &flags, &read.time, read.sample.put()), flags);
        if (FAILED(status)) return on_failure(status);
        read.type_changed = (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0;
        if (std::string message = on_read(read); !message.empty()) return message;
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) return {};
    }
}
