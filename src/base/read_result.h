// The outcome of one IMFSourceReader::ReadSample call. A reader that raises
// MF_SOURCE_READERF_ERROR must not be read again, even when the call itself
// returned S_OK, so the flag counts as a failed read.
#pragma once

#include "base/media_foundation.h"

inline HRESULT read_result(HRESULT status, DWORD flags) {
    if (FAILED(status)) return status;
    return (flags & MF_SOURCE_READERF_ERROR) ? E_FAIL : status;
}
