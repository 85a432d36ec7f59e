// The array of activation objects MFTEnumEx returns, owned: every object still in
// it released and the array freed, whichever way the caller leaves.
#pragma once

#include "base/com_ref.h"
#include "base/media_foundation.h"

// Owns the array MFTEnumEx returns and every activation object still in it.
class ActivateArray {
public:
    ActivateArray() = default;
    ActivateArray(const ActivateArray&) = delete;
    ActivateArray& operator=(const ActivateArray&) = delete;
    ~ActivateArray() {
        for (UINT32 i = 0; i < count_; ++i) {
            if (items_[i]) items_[i]->Release();
        }
        CoTaskMemFree(items_);
    }
    IMFActivate*** put_items() { return &items_; }
    UINT32* put_count() { return &count_; }
    UINT32 count() const { return count_; }
    // Hands one object over to the caller, who releases it.
    ComRef<IMFActivate> take(UINT32 i) {
        ComRef<IMFActivate> item(items_[i]);
        items_[i] = nullptr;
        return item;
    }

private:
    IMFActivate** items_ = nullptr;
    UINT32 count_ = 0;
};

