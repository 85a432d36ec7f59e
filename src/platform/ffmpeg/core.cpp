// COM runtime bookkeeping, Media Foundation start-up, property values, attribute
// stores, media types, samples and memory buffers of the work-alike.
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ffmpeg/com_object.h"
#include "platform/ffmpeg/memory_buffer.h"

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

// ---- memory buffers ----

namespace {

// Storage of released buffers, kept for the next buffer of the same capacity: the
// encode loop asks for one frame-sized buffer per frame, and fresh memory costs a
// page fault per page on first touch.
class BufferPool {
public:
    std::unique_ptr<BYTE[]> take(DWORD capacity) {
        std::lock_guard guard(lock_);
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if (it->capacity == capacity) {
                std::unique_ptr<BYTE[]> memory = std::move(it->memory);
                held_bytes_ -= capacity;
                free_.erase(it);
                return memory;
            }
        }
        return nullptr;
    }
    void give(std::unique_ptr<BYTE[]> memory, DWORD capacity) {
        std::lock_guard guard(lock_);
        if (free_.size() >= max_entries || held_bytes_ + capacity > max_bytes) return;
        held_bytes_ += capacity;
        free_.push_back({std::move(memory), capacity});
    }

private:
    struct Entry {
        std::unique_ptr<BYTE[]> memory;
        DWORD capacity;
    };
    static constexpr std::size_t max_entries = 8;
    static constexpr std::size_t max_bytes = 256u << 20;
    std::mutex lock_;
    std::vector<Entry> free_;
    std::size_t held_bytes_ = 0;
};

BufferPool& buffer_pool() {
    static BufferPool* pool = new BufferPool;
    return *pool;
}

}  // namespace

MemoryBuffer::~MemoryBuffer() {
    if (memory_ && capacity_ > 0) buffer_pool().give(std::move(memory_), capacity_);
}

HRESULT MemoryBuffer::create(DWORD capacity, MemoryBuffer** buffer) {
    std::unique_ptr<BYTE[]> memory = buffer_pool().take(capacity);
    if (!memory) {
        memory.reset(new (std::nothrow) BYTE[capacity == 0 ? 1 : capacity]);
        if (!memory) return E_OUTOFMEMORY;
    }
    *buffer = new (std::nothrow) MemoryBuffer(std::move(memory), capacity);
    return *buffer ? S_OK : E_OUTOFMEMORY;
}

HRESULT MemoryBuffer::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFMediaBuffer});
}

HRESULT MemoryBuffer::Lock(BYTE** data, DWORD* max_length, DWORD* current_length) {
    if (!data) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    *data = memory_.get();
    if (max_length) *max_length = capacity_;
    if (current_length) *current_length = length_;
    return S_OK;
}

HRESULT MemoryBuffer::Unlock() {
    return S_OK;
}

HRESULT MemoryBuffer::GetCurrentLength(DWORD* length) {
    if (!length) return E_POINTER;
    *length = length_;
    return S_OK;
}

HRESULT MemoryBuffer::SetCurrentLength(DWORD length) {
    if (length > capacity_) return E_INVALIDARG;
    length_ = length;
    return S_OK;
}

// ---- samples ----

HRESULT Sample::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFAttributes, &IID_IMFSample});
}

HRESULT Sample::GetSampleTime(LONGLONG* time) {
    if (!time) return E_POINTER;
    if (!has_time_) return MF_E_NO_SAMPLE_TIMESTAMP;
    *time = time_;
    return S_OK;
}

HRESULT Sample::SetSampleTime(LONGLONG time) {
    time_ = time;
    has_time_ = true;
    return S_OK;
}

HRESULT Sample::GetSampleDuration(LONGLONG* duration) {
    if (!duration) return E_POINTER;
    if (!has_duration_) return MF_E_NO_SAMPLE_DURATION;
    *duration = duration_;
    return S_OK;
}

HRESULT Sample::SetSampleDuration(LONGLONG duration) {
    duration_ = duration;
    has_duration_ = true;
    return S_OK;
}

HRESULT Sample::GetBufferCount(DWORD* count) {
    if (!count) return E_POINTER;
    *count = static_cast<DWORD>(buffers_.size());
    return S_OK;
}

HRESULT Sample::GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) {
    if (!buffer) return E_POINTER;
    if (index >= buffers_.size()) return E_INVALIDARG;
    *buffer = buffers_[index].get();
    (*buffer)->AddRef();
    return S_OK;
}

HRESULT Sample::ConvertToContiguousBuffer(IMFMediaBuffer** buffer) {
    if (!buffer) return E_POINTER;
    *buffer = nullptr;
    if (HRESULT hr = injected_fault("IMFSample::ConvertToContiguousBuffer"); FAILED(hr)) return hr;
    if (buffers_.empty()) return E_UNEXPECTED;
    if (buffers_.size() > 1) {
        // Join the buffers into one, which then replaces them, as Media Foundation does.
        DWORD total = 0;
        GetTotalLength(&total);
        MemoryBuffer* joined = nullptr;
        if (HRESULT hr = MemoryBuffer::create(total, &joined); FAILED(hr)) return hr;
        Owned<IMFMediaBuffer> owned(joined);
        BYTE* to = nullptr;
        joined->Lock(&to, nullptr, nullptr);
        for (const auto& part : buffers_) {
            BYTE* from = nullptr;
            DWORD length = 0;
            if (SUCCEEDED(part->Lock(&from, nullptr, &length))) {
                if (length) std::memcpy(to, from, length);
                to += length;
                part->Unlock();
            }
        }
        joined->Unlock();
        joined->SetCurrentLength(total);
        buffers_.clear();
        buffers_.push_back(std::move(owned));
    }
    *buffer = buffers_.front().get();
    (*buffer)->AddRef();
    return S_OK;
}

HRESULT Sample::AddBuffer(IMFMediaBuffer* buffer) {
    if (!buffer) return E_POINTER;
    buffer->AddRef();
    buffers_.emplace_back(buffer);
    return S_OK;
}

HRESULT Sample::GetTotalLength(DWORD* length) {
    if (!length) return E_POINTER;
    DWORD total = 0;
    for (const auto& part : buffers_) {
        DWORD one = 0;
        part->GetCurrentLength(&one);
        total += one;
    }
    *length = total;
    return S_OK;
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
