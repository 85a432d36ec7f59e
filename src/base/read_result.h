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

// Whether a status says the file itself could not be read (the disk, the medium or
// the network under it), as ReadFile reports it: a failure of the file, never its end.
inline bool file_read_failed(HRESULT status) {
    constexpr unsigned long statuses[] = {
        0x80070015ul,  // ERROR_NOT_READY
        0x80070017ul,  // ERROR_CRC
        0x8007001Bul,  // ERROR_SECTOR_NOT_FOUND
        0x8007001Eul,  // ERROR_READ_FAULT
        0x80070037ul,  // ERROR_DEV_NOT_EXIST
        0x8007003Bul,  // ERROR_UNEXP_NET_ERR
        0x80070040ul,  // ERROR_NETNAME_DELETED
    };
    for (unsigned long known : statuses)
        if (static_cast<unsigned long>(static_cast<unsigned int>(status)) == known) return true;
    return false;
}
