// Building blocks for the work-alike's objects: reference counting, a typed
// attribute store that any IMFAttributes-derived interface can inherit, and (from
// fault_hook.h) the fault check that every operation with a failure path passes through.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/ffmpeg/core/fault_hook.h"
#include "platform/ffmpeg/sdk/mf.h"

namespace mfx {

struct ReleaseDeleter {
    void operator()(IUnknown* object) const {
        if (object) object->Release();
    }
};
// An owning pointer for the work-alike's own code: Release on scope exit. It is not
// the commands' ComRef: the work-alike includes no command code, and ComRef calls
// AddRef and Release, which on this platform only the work-alike defines, so a home
// below both would have it stand above the objects it holds.
template <class T>
using Owned = std::unique_ptr<T, ReleaseDeleter>;

// Reference counting for one or more COM-style interfaces. Objects are created with
// a count of 1 and delete themselves when it reaches 0.
template <class Interface>
class RefCounted : public Interface {
public:
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

protected:
    // Answers IUnknown and the listed interfaces from this object.
    HRESULT query_from(REFIID riid, void** object, std::initializer_list<const IID*> ids) {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(static_cast<Interface*>(this));
        } else {
            for (const IID* id : ids) {
                if (riid == *id) {
                    *object = static_cast<Interface*>(this);
                    break;
                }
            }
        }
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

using AttributeValue = std::variant<UINT32, UINT64, GUID, std::wstring, std::vector<UINT8>>;
using AttributeMap = std::map<GUID, AttributeValue, GuidLess>;

// IMFAttributes over a map from GUID to a typed value. A Get of a missing key or of
// a value of another type fails and leaves the caller's value untouched.
template <class Interface>
class AttributeStore : public RefCounted<Interface> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override { return this->query_from(riid, object, {}); }
    HRESULT GetUINT32(REFGUID key, UINT32* value) override { return get_as(key, value); }
    HRESULT GetUINT64(REFGUID key, UINT64* value) override { return get_as(key, value); }
    HRESULT GetGUID(REFGUID key, GUID* value) override { return get_as(key, value); }
    HRESULT GetStringLength(REFGUID key, UINT32* length) override {
        const std::wstring* text = find<std::wstring>(key);
        if (!text) return MF_E_ATTRIBUTENOTFOUND;
        if (length) *length = static_cast<UINT32>(text->size());
        return S_OK;
    }
    HRESULT GetAllocatedString(REFGUID key, LPWSTR* value, UINT32* length) override {
        if (!value) return E_POINTER;
        const std::wstring* text = find<std::wstring>(key);
        if (!text) return MF_E_ATTRIBUTENOTFOUND;
        auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text->size() + 1) * sizeof(wchar_t)));
        if (!copy) return E_OUTOFMEMORY;
        std::wmemcpy(copy, text->c_str(), text->size() + 1);
        *value = copy;
        if (length) *length = static_cast<UINT32>(text->size());
        return S_OK;
    }
    HRESULT GetBlobSize(REFGUID key, UINT32* size) override {
        const std::vector<UINT8>* blob = find<std::vector<UINT8>>(key);
        if (!blob) return MF_E_ATTRIBUTENOTFOUND;
        if (size) *size = static_cast<UINT32>(blob->size());
        return S_OK;
    }
    HRESULT GetBlob(REFGUID key, UINT8* buffer, UINT32 buffer_size, UINT32* size) override {
        const std::vector<UINT8>* blob = find<std::vector<UINT8>>(key);
        if (!blob) return MF_E_ATTRIBUTENOTFOUND;
        if (buffer_size < blob->size() || (!buffer && !blob->empty())) return MF_E_BUFFERTOOSMALL;
        if (!blob->empty()) std::memcpy(buffer, blob->data(), blob->size());
        if (size) *size = static_cast<UINT32>(blob->size());
        return S_OK;
    }
    HRESULT SetUINT32(REFGUID key, UINT32 value) override { return set(key, value); }
    HRESULT SetUINT64(REFGUID key, UINT64 value) override { return set(key, value); }
    HRESULT SetGUID(REFGUID key, REFGUID value) override { return set(key, value); }
    HRESULT SetString(REFGUID key, LPCWSTR value) override {
        if (!value) return E_POINTER;
        return set(key, std::wstring(value));
    }
    HRESULT SetBlob(REFGUID key, const UINT8* buffer, UINT32 size) override {
        if (!buffer && size) return E_POINTER;
        return set(key, std::vector<UINT8>(buffer, buffer + size));
    }
    HRESULT DeleteAllItems() override {
        items_.clear();
        return S_OK;
    }
    HRESULT CopyAllItems(IMFAttributes* destination) override {
        if (!destination) return E_POINTER;
        destination->DeleteAllItems();
        // No structured binding here: clang 14 cannot capture one in a lambda.
        for (const auto& item : items_) {
            const auto& key = item.first;
            const auto& value = item.second;
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, UINT32>)
                        destination->SetUINT32(key, v);
                    else if constexpr (std::is_same_v<T, UINT64>)
                        destination->SetUINT64(key, v);
                    else if constexpr (std::is_same_v<T, GUID>)
                        destination->SetGUID(key, v);
                    else if constexpr (std::is_same_v<T, std::wstring>)
                        destination->SetString(key, v.c_str());
                    else if constexpr (std::is_same_v<T, std::vector<UINT8>>)
                        destination->SetBlob(key, v.data(), static_cast<UINT32>(v.size()));
                },
                value);
        }
        return S_OK;
    }

    // Direct access for the work-alike's own code.
    const AttributeMap& items() const { return items_; }
    template <class T>
    const T* find(REFGUID key) const {
        auto it = items_.find(key);
        return it == items_.end() ? nullptr : std::get_if<T>(&it->second);
    }

private:
    template <class T>
    HRESULT get_as(REFGUID key, T* value) {
        const T* found = find<T>(key);
        if (!found) return MF_E_ATTRIBUTENOTFOUND;
        if (!value) return E_POINTER;
        *value = *found;
        return S_OK;
    }
    HRESULT set(REFGUID key, AttributeValue value) {
        items_[key] = std::move(value);
        return S_OK;
    }

    AttributeMap items_;
};

// Reads a typed attribute from any store, for the work-alike's own code.
template <class T>
bool read_attribute(IMFAttributes* store, REFGUID key, T& value);

template <>
inline bool read_attribute<UINT32>(IMFAttributes* store, REFGUID key, UINT32& value) {
    return store && SUCCEEDED(store->GetUINT32(key, &value));
}
template <>
inline bool read_attribute<UINT64>(IMFAttributes* store, REFGUID key, UINT64& value) {
    return store && SUCCEEDED(store->GetUINT64(key, &value));
}
template <>
inline bool read_attribute<GUID>(IMFAttributes* store, REFGUID key, GUID& value) {
    return store && SUCCEEDED(store->GetGUID(key, &value));
}
std::vector<UINT8> read_blob(IMFAttributes* store, REFGUID key);

// Concrete objects, for the work-alike's own code that creates them directly.
class AttributesObject final : public AttributeStore<IMFAttributes> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
};

class MediaTypeObject final : public AttributeStore<IMFMediaType> {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override;
};

}  // namespace mfx
