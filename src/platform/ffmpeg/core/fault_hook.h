// The work-alike's one seam for tests: a table of hooks that only the test-only
// library (fault_control.cpp) installs. The program never installs one, so every
// check below is a single relaxed load of a null pointer and nothing else.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/ffmpeg/sdk/mf_base.h"

namespace mfx {

// One encoder of the enumeration: a friendly name and registration flags, either
// of which a test may leave out.
struct EncoderEntry {
    bool has_name = true;
    std::wstring name;
    bool has_flags = true;
    UINT32 flags = 0;
};

enum class LifetimeEvent { co_initialize, co_uninitialize, mf_startup, mf_shutdown };

// How a compressed sample's bytes went into a packet for the muxer: by a reference to
// the demuxed packet's buffer, or copied.
enum class PacketBytes { referenced, copied };

struct FaultHooks {
    // Counts the call of `operation`; S_OK unless a test armed a fault for it.
    HRESULT (*fault)(const char* operation);
    void (*lifetime)(LifetimeEvent event);
    // Whether the enumeration lists the tests' extra encoders only.
    bool (*hide_real_encoders)();
    void (*add_extra_encoders)(const GUID& category, std::vector<EncoderEntry>& entries);
    void (*packet_bytes)(PacketBytes how);
};

// Points at a constant table, so a relaxed load sees its contents complete.
extern constinit std::atomic<const FaultHooks*> installed_fault_hooks;

inline const FaultHooks* fault_hooks() {
    return installed_fault_hooks.load(std::memory_order_relaxed);
}

// S_OK unless a test armed a fault for this operation and this is the call it chose.
inline HRESULT injected_fault(const char* operation) {
    const FaultHooks* hooks = fault_hooks();
    return hooks ? hooks->fault(operation) : S_OK;
}

// Start-up and shut-down bookkeeping, so that tests can check they pair up.
inline void note_lifetime(LifetimeEvent event) {
    if (const FaultHooks* hooks = fault_hooks()) hooks->lifetime(event);
}

}  // namespace mfx
