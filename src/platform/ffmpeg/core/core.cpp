// COM runtime bookkeeping, Media Foundation start-up, property values, attribute
// stores and media types of the work-alike, and the factories of its objects.
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/core/memory_buffer.h"

// The two 32-bit halves of a UINT64 attribute, high first, as the SDK packs sizes
// and ratios.
HRESULT MFSetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32 high, UINT32 low) {
    return attributes->SetUINT64(key, (static_cast<UINT64>(high) << 32) | low);
}

HRESULT MFGetAttribute2UINT32asUINT64(IMFAttributes* attributes, REFGUID key, UINT32* high, UINT32* low) {
    UINT64 packed = 0;
    HRESULT status = attributes->GetUINT64(key, &packed);
    if (FAILED(status)) return status;
    *high = static_cast<UINT32>(packed >> 32);
    *low = static_cast<UINT32>(packed);
    return status;
}

HRESULT MFSetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32 width, UINT32 height) {
    return MFSetAttribute2UINT32asUINT64(attributes, key, width, height);
}

HRESULT MFGetAttributeSize(IMFAttributes* attributes, REFGUID key, UINT32* width, UINT32* height) {
    return MFGetAttribute2UINT32asUINT64(attributes, key, width, height);
}

HRESULT MFSetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32 numerator, UINT32 denominator) {
    return MFSetAttribute2UINT32asUINT64(attributes, key, numerator, denominator);
}

HRESULT MFGetAttributeRatio(IMFAttributes* attributes, REFGUID key, UINT32* numerator, UINT32* denominator) {
    return MFGetAttribute2UINT32asUINT64(attributes, key, numerator, denominator);
}

namespace mfx {

// Null in the program: only the test-only library installs hooks.
constinit std::atomic<const FaultHooks*> installed_fault_hooks{nullptr};

std::vector<UINT8> read_blob(IMFAttributes* store, REFGUID key) {
    std::vector<UINT8> blob;
    UINT32 size = 0;
    if (!store || FAILED(store->GetBlobSize(key, &size))) return blob;
    blob.resize(size);
    if (FAILED(store->GetBlob(key, blob.data(), size, &size))) blob.clear();
    return blob;
}

HRESULT AttributesObject::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFAttributes});
}

HRESULT MediaTypeObject::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFAttributes, &IID_IMFMediaType});
}

}  // namespace mfx

using mfx::injected_fault;
using mfx::LifetimeEvent;
using mfx::note_lifetime;

// ---- COM runtime ----

HRESULT CoInitializeEx(void*, DWORD) {
    if (HRESULT hr = injected_fault("CoInitializeEx"); FAILED(hr)) return hr;
    note_lifetime(LifetimeEvent::co_initialize);
    return S_OK;
}

void CoUninitialize() {
    note_lifetime(LifetimeEvent::co_uninitialize);
}

void* CoTaskMemAlloc(std::size_t bytes) {
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void CoTaskMemFree(void* memory) {
    std::free(memory);
}

void PropVariantInit(PROPVARIANT* value) {
    if (value) std::memset(value, 0, sizeof *value);
}

HRESULT PropVariantClear(PROPVARIANT* value) {
    if (!value) return S_OK;
    if (value->vt == VT_LPWSTR) CoTaskMemFree(value->pwszVal);
    std::memset(value, 0, sizeof *value);
    return S_OK;
}

void VariantInit(VARIANT* value) {
    if (value) std::memset(value, 0, sizeof *value);
}

HRESULT VariantClear(VARIANT* value) {
    if (value) std::memset(value, 0, sizeof *value);
    return S_OK;
}

// ---- Media Foundation ----

HRESULT MFStartup(ULONG, DWORD) {
    if (HRESULT hr = injected_fault("MFStartup"); FAILED(hr)) return hr;
    // SVT-AV1 writes its own log lines to standard error, at a level only the
    // environment sets; the program's standard error is the host's. Set before any
    // thread starts, as setenv must be.
    setenv("SVT_LOG", "-2", 1);
    note_lifetime(LifetimeEvent::mf_startup);
    return S_OK;
}

HRESULT MFShutdown() {
    note_lifetime(LifetimeEvent::mf_shutdown);
    return S_OK;
}

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    if (HRESULT hr = injected_fault("MFCreateAttributes"); FAILED(hr)) return hr;
    *attributes = new (std::nothrow) mfx::AttributesObject;
    return *attributes ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateMediaType(IMFMediaType** media_type) {
    if (!media_type) return E_POINTER;
    *media_type = nullptr;
    if (HRESULT hr = injected_fault("MFCreateMediaType"); FAILED(hr)) return hr;
    *media_type = new (std::nothrow) mfx::MediaTypeObject;
    return *media_type ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateSample(IMFSample** sample) {
    if (!sample) return E_POINTER;
    *sample = nullptr;
    if (HRESULT hr = injected_fault("MFCreateSample"); FAILED(hr)) return hr;
    *sample = new (std::nothrow) mfx::Sample;
    return *sample ? S_OK : E_OUTOFMEMORY;
}

HRESULT MFCreateMemoryBuffer(DWORD max_length, IMFMediaBuffer** buffer) {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    if (HRESULT hr = injected_fault("MFCreateMemoryBuffer"); FAILED(hr)) return hr;
    mfx::MemoryBuffer* created = nullptr;
    HRESULT hr = mfx::MemoryBuffer::create(max_length, &created);
    *buffer = created;
    return hr;
}
