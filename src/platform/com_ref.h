// Owning reference to a COM-style object: Release when the holder goes away, so no
// early return can leak one. Command-neutral: the commands (through base/com_ref.h)
// and the Media Foundation work-alike both hold their objects with it.
#pragma once

#include <cstddef>
#include <utility>

template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(std::nullptr_t) {}
    // Takes over a reference the caller already owns.
    explicit ComRef(T* adopted) : object_(adopted) {}
    ComRef(const ComRef& other) : object_(other.object_) {
        if (object_) object_->AddRef();
    }
    ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ComRef& operator=(ComRef other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~ComRef() { reset(); }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    // For out-parameters: releases what is held and hands out the slot.
    T** put() {
        reset();
        return &object_;
    }
    // For out-parameters typed void**, such as GetServiceForStream.
    void** put_void() { return reinterpret_cast<void**>(put()); }

    void reset() {
        if (T* old = std::exchange(object_, nullptr)) old->Release();
    }
    // Releases what is held and takes over `adopted`, a reference the caller owns.
    void reset(T* adopted) {
        if (T* old = std::exchange(object_, adopted)) old->Release();
    }
    // Hands the reference over to the caller, who then owns it; nothing is released.
    T* release() { return std::exchange(object_, nullptr); }

private:
    T* object_ = nullptr;
};
