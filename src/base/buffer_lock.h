// Scoped access to a media buffer's memory: locked on construction, unlocked when the
// holder goes away, so no early return leaves a buffer locked.
#pragma once

#include "base/media_foundation.h"

class BufferLock {
public:
    explicit BufferLock(IMFMediaBuffer* buffer) : buffer_(buffer) {
        status_ = buffer_->Lock(&data_, nullptr, &current_length_);
        if (FAILED(status_)) {
            data_ = nullptr;
            current_length_ = 0;
        }
    }
    ~BufferLock() {
        if (SUCCEEDED(status_)) buffer_->Unlock();
    }
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

    // The Lock result; a failed lock holds no memory.
    HRESULT status() const { return status_; }
    BYTE* data() const { return data_; }
    DWORD current_length() const { return current_length_; }

private:
    IMFMediaBuffer* buffer_;
    HRESULT status_ = E_FAIL;
    BYTE* data_ = nullptr;
    DWORD current_length_ = 0;
};
