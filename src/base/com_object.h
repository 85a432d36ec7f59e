// The reference count and IUnknown of a COM-style object the program makes itself (a
// byte stream, a callback, what an asynchronous result carries): `Derived` implements
// `Interface` and is handed out by QueryInterface for IUnknown and `interface_id`. It
// starts with the one reference its maker owns and deletes itself at the last Release.
#pragma once

#include <atomic>

#include "base/media_foundation.h"

template <class Derived, class Interface, const IID& interface_id>
class ComObject : public Interface {
public:
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG left = --count_;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != interface_id) return E_NOINTERFACE;
        *object = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }

private:
    std::atomic<ULONG> count_{1};
};
