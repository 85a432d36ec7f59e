#include "platform/ffmpeg/fault_control.h"

#include "platform/ffmpeg/fault_registry.h"

namespace mfx {

void inject_fault(const std::string& operation, HRESULT status, long long nth_call, long long failures) {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    long long seen = registry.calls[operation];
    registry.armed[operation] = ArmedFault{status, seen + (nth_call < 1 ? 1 : nth_call), failures};
}

void clear_faults() {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    registry.armed.clear();
    registry.calls.clear();
    registry.extra_encoders.clear();
    registry.hide_real_encoders = false;
}

long long call_count(const std::string& operation) {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    auto it = registry.calls.find(operation);
    return it == registry.calls.end() ? 0 : it->second;
}

void add_extra_encoder(const GUID& category, const wchar_t* name, bool has_flags, UINT32 flags) {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    registry.extra_encoders.push_back(
        ExtraEncoder{category, name != nullptr, name ? std::wstring(name) : std::wstring(), has_flags, flags});
}

void hide_real_encoders(bool hide) {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    registry.hide_real_encoders = hide;
}

LifetimeCounts lifetime_counts() {
    FaultRegistry& registry = fault_registry();
    std::lock_guard guard(registry.lock);
    return {registry.co_initialize, registry.co_uninitialize, registry.mf_startup, registry.mf_shutdown};
}

}  // namespace mfx
