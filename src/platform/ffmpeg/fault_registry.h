// State behind the work-alike's fault injection and its lifetime bookkeeping. The
// work-alike only reads it; tests arm it through fault_control.h, which is linked
// into test programs only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ffmpeg/mf_base.h"

namespace mfx {

struct ArmedFault {
    HRESULT status = E_FAIL;
    long long first_call = 1;  // 1-based number of the call that fails first
    long long failures = 1;    // how many calls from there on fail; <= 0 means all
};

// An encoder entry that tests add to the enumeration of one category.
struct ExtraEncoder {
    GUID category;
    bool has_name = true;
    std::wstring name;
    bool has_flags = true;
    UINT32 flags = 0;
};

struct FaultRegistry {
    std::mutex lock;
    std::map<std::string, ArmedFault> armed;
    std::map<std::string, long long> calls;  // calls seen per operation since the last reset
    std::vector<ExtraEncoder> extra_encoders;
    // Set by tests to make the enumeration list only the extra encoders.
    bool hide_real_encoders = false;
    // Lifetime bookkeeping, so that tests can check start-up and shut-down pair up.
    long long co_initialize = 0, co_uninitialize = 0, mf_startup = 0, mf_shutdown = 0;
};

FaultRegistry& fault_registry();

}  // namespace mfx
