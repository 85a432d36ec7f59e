// Test-only control of the work-alike: make a named operation fail with a chosen
// HRESULT on its n-th call, add encoders to the enumeration, read the lifetime
// counters. Only test programs link the library that defines these functions, and
// linking it installs the work-alike's fault hooks (fault_hook.h); the program
// itself has no hooks and no way to reach these.
//
// Operation names are the Media Foundation names of the calls, for example
// "MFCreateAttributes", "MFTEnumEx", "IMFSinkWriter::WriteSample",
// "IMFSourceReader::ReadSample", "CoInitializeEx", "MFStartup".
#pragma once

#include <string>

#include "platform/ffmpeg/sdk/mf_base.h"

namespace mfx {

// The call number `nth_call` (1-based, counted from now) and the `failures` - 1 calls
// after it fail with `status`; `failures` <= 0 makes every call from there on fail.
void inject_fault(const std::string& operation, HRESULT status, long long nth_call = 1, long long failures = 1);
// Forgets every armed fault, the call and packet counts and the extra encoders.
void clear_faults();
// Calls of an operation that went through the fault check since the last clear.
long long call_count(const std::string& operation);

// An extra encoder for `category`; no name or no flags leave that attribute out.
void add_extra_encoder(const GUID& category, const wchar_t* name, bool has_flags, UINT32 flags);
// When set, the enumeration lists the extra encoders only.
void hide_real_encoders(bool hide);

struct LifetimeCounts {
    long long co_initialize, co_uninitialize, mf_startup, mf_shutdown;
};
LifetimeCounts lifetime_counts();

// Packets made of compressed samples' bytes since the last clear: by reference to the
// demuxed packet, or by a copy of the bytes.
struct PacketByteCounts {
    long long referenced, copied;
};
PacketByteCounts packet_byte_counts();

// Arms and clears around a scope.
class ScopedFaults {
public:
    ScopedFaults() { clear_faults(); }
    ~ScopedFaults() { clear_faults(); }
    ScopedFaults(const ScopedFaults&) = delete;
    ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace mfx
