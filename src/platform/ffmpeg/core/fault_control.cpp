// The test side of the fault hook: the registry of armed faults, call counts, extra
// encoders, lifetime and packet counters, installed as the work-alike's hooks as soon as a
// test program starts (and again by every function here, whatever the order of
// static initialisation).
#include "platform/ffmpeg/core/fault_control.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ffmpeg/core/fault_hook.h"

namespace mfx {

namespace {

struct ArmedFault {
    HRESULT status = E_FAIL;
    long long first_call = 1;  // 1-based number of the call that fails first
    long long failures = 1;    // how many calls from there on fail; <= 0 means all
};

struct ExtraEncoder {
    GUID category;
    EncoderEntry entry;
};

struct FaultRegistry {
    std::mutex lock;
    std::map<std::string, ArmedFault> armed;
    std::map<std::string, long long> calls;  // calls seen per operation since the last clear
    std::vector<ExtraEncoder> extra_encoders;
    bool hide_real_encoders = false;
    LifetimeCounts lifetime{0, 0, 0, 0};
    PacketByteCounts packets{0, 0};
};

FaultRegistry& registry() {
    // Never destroyed: a detached thread or a static destructor may still ask.
    static FaultRegistry* registry = new FaultRegistry;
    return *registry;
}

HRESULT fault_for(const char* operation) {
    FaultRegistry& r = registry();
    std::lock_guard guard(r.lock);
    long long call = ++r.calls[operation];
    auto it = r.armed.find(operation);
    if (it == r.armed.end()) return S_OK;
    const ArmedFault& fault = it->second;
    if (call < fault.first_call) return S_OK;
    if (fault.failures > 0 && call >= fault.first_call + fault.failures) return S_OK;
    return fault.status;
}

void count_lifetime(LifetimeEvent event) {
    FaultRegistry& r = registry();
    std::lock_guard guard(r.lock);
    switch (event) {
        case LifetimeEvent::co_initialize: ++r.lifetime.co_initialize; break;
        case LifetimeEvent::co_uninitialize: ++r.lifetime.co_uninitialize; break;
        case LifetimeEvent::mf_startup: ++r.lifetime.mf_startup; break;
        case LifetimeEvent::mf_shutdown: ++r.lifetime.mf_shutdown; break;
    }
}

bool real_encoders_hidden() {
    FaultRegistry& r = registry();
    std::lock_guard guard(r.lock);
    return r.hide_real_encoders;
}

void add_extra_encoders(const GUID& category, std::vector<EncoderEntry>& entries) {
    FaultRegistry& r = registry();
    std::lock_guard guard(r.lock);
    for (const ExtraEncoder& extra : r.extra_encoders) {
        if (extra.category == category) entries.push_back(extra.entry);
    }
}

void count_packet_bytes(PacketBytes how) {
    FaultRegistry& r = registry();
    std::lock_guard guard(r.lock);
    ++(how == PacketBytes::referenced ? r.packets.referenced : r.packets.copied);
}

constexpr FaultHooks test_hooks{fault_for, count_lifetime, real_encoders_hidden, add_extra_encoders,
                                count_packet_bytes};

// Returns the registry, with the hooks installed.
FaultRegistry& installed() {
    installed_fault_hooks.store(&test_hooks, std::memory_order_relaxed);
    return registry();
}

// Calls made before a test arms anything are counted too, as they always were.
[[maybe_unused]] const bool installed_at_start = (installed(), true);

}  // namespace

void inject_fault(const std::string& operation, HRESULT status, long long nth_call, long long failures) {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    long long seen = r.calls[operation];
    r.armed[operation] = ArmedFault{status, seen + (nth_call < 1 ? 1 : nth_call), failures};
}

void clear_faults() {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    r.armed.clear();
    r.calls.clear();
    r.extra_encoders.clear();
    r.hide_real_encoders = false;
    r.packets = {0, 0};
}

long long call_count(const std::string& operation) {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    auto it = r.calls.find(operation);
    return it == r.calls.end() ? 0 : it->second;
}

void add_extra_encoder(const GUID& category, const wchar_t* name, bool has_flags, UINT32 flags) {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    r.extra_encoders.push_back(ExtraEncoder{
        category, EncoderEntry{name != nullptr, name ? std::wstring(name) : std::wstring(), has_flags, flags}});
}

void hide_real_encoders(bool hide) {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    r.hide_real_encoders = hide;
}

LifetimeCounts lifetime_counts() {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    return r.lifetime;
}

PacketByteCounts packet_byte_counts() {
    FaultRegistry& r = installed();
    std::lock_guard guard(r.lock);
    return r.packets;
}

}  // namespace mfx
