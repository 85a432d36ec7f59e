// Memory buffers (with their pool) and samples of the work-alike.
#include "platform/ffmpeg/core/memory_buffer.h"

#include <mutex>
#include <new>

namespace mfx {

// ---- buffers ----

HRESULT BufferBase::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFMediaBuffer});
}

HRESULT BufferBase::Unlock() {
    return S_OK;
}

HRESULT BufferBase::GetCurrentLength(DWORD* length) {
    if (!length) return E_POINTER;
    *length = length_;
    return S_OK;
}

HRESULT BufferBase::SetCurrentLength(DWORD length) {
    if (length > capacity_) return E_INVALIDARG;
    length_ = length;
    return S_OK;
}

HRESULT BufferBase::locked(BYTE* data, BYTE** out, DWORD* max_length, DWORD* current_length) const {
    *out = data;
    if (max_length) *max_length = capacity_;
    if (current_length) *current_length = length_;
    return S_OK;
}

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

HRESULT MemoryBuffer::Lock(BYTE** data, DWORD* max_length, DWORD* current_length) {
    if (!data) return E_POINTER;
    if (HRESULT hr = injected_fault("IMFMediaBuffer::Lock"); FAILED(hr)) return hr;
    return locked(memory_.get(), data, max_length, current_length);
}

// ---- samples ----

namespace {

HRESULT read_time(const std::optional<LONGLONG>& held, LONGLONG* value, HRESULT missing) {
    if (!value) return E_POINTER;
    if (!held) return missing;
    *value = *held;
    return S_OK;
}

}  // namespace

HRESULT Sample::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFAttributes, &IID_IMFSample});
}

HRESULT Sample::GetSampleTime(LONGLONG* time) {
    return read_time(time_, time, MF_E_NO_SAMPLE_TIMESTAMP);
}

HRESULT Sample::SetSampleTime(LONGLONG time) {
    time_ = time;
    return S_OK;
}

HRESULT Sample::GetSampleDuration(LONGLONG* duration) {
    return read_time(duration_, duration, MF_E_NO_SAMPLE_DURATION);
}

HRESULT Sample::SetSampleDuration(LONGLONG duration) {
    duration_ = duration;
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
        if (HRESULT hr = join_buffers(); FAILED(hr)) return hr;
    }
    *buffer = buffers_.front().get();
    (*buffer)->AddRef();
    return S_OK;
}

// Joins the buffers into one, which then replaces them, as Media Foundation does.
HRESULT Sample::join_buffers() {
    DWORD total = 0;
    GetTotalLength(&total);
    MemoryBuffer* joined = nullptr;
    if (HRESULT hr = MemoryBuffer::create(total, &joined); FAILED(hr)) return hr;
    Owned<IMFMediaBuffer> owned(joined);
    BYTE* to = nullptr;
    if (HRESULT hr = joined->Lock(&to, nullptr, nullptr); FAILED(hr)) return hr;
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

HRESULT sample_bytes(IMFSample* sample, SampleBytes& bytes) {
    DWORD count = 0;
    sample->GetBufferCount(&count);
    IMFMediaBuffer* raw = nullptr;
    HRESULT hr = count == 1 ? sample->GetBufferByIndex(0, &raw) : sample->ConvertToContiguousBuffer(&raw);
    if (FAILED(hr)) return hr;
    bytes.buffer.reset(raw);
    if (auto* own = dynamic_cast<MemoryBuffer*>(raw)) {
        // Our own buffers are read in place; their lock has nothing to guard.
        bytes.data = own->data();
        bytes.length = own->length();
        return S_OK;
    }
    hr = raw->Lock(&bytes.data, nullptr, &bytes.length);
    if (FAILED(hr)) return hr;
    raw->Unlock();  // the reference held keeps the memory
    return S_OK;
}

LONGLONG sample_duration(IMFSample* sample) {
    LONGLONG duration = 0;
    if (FAILED(sample->GetSampleDuration(&duration))) return -1;
    return duration;
}

}  // namespace mfx
