// The outcome of one IMFSourceReader::ReadSample call. A reader that raises
// MF_SOURCE_READERF_ERROR must not be read again, even when the call itself
// returned S_OK, so the flag counts as a failed read.
#pragma once

#include "base/media_foundation.h"

// Called as read_result(reader->ReadSample(..., &flags, ...), flags). The flags are
// taken by reference: the order in which a call's arguments are evaluated is
// unspecified, and a copy could be made before ReadSample has written them.
inline HRESULT read_result(HRESULT status, const DWORD& flags) {
    if (FAILED(status)) return status;
    return (flags & MF_SOURCE_READERF_ERROR) ? E_FAIL : status;
}
