// The Media Foundation libraries, loaded from the system directory only.
#include "platform/windows/media_libraries.h"

#include <atomic>

#include "platform/os.h"

namespace os {

namespace {

std::atomic<HMODULE> mfplat_module{nullptr};
std::atomic<HMODULE> mfreadwrite_module{nullptr};
std::atomic<HMODULE> mf_module{nullptr};

HMODULE load_system_library(const wchar_t* name) {
    return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace

namespace windows {

HMODULE media_library(MediaLibrary library) {
    struct Slot {
        std::atomic<HMODULE>& module;
        const wchar_t* name;
    };
    const Slot slot = library == MediaLibrary::mfplat        ? Slot{mfplat_module, L"mfplat.dll"}
                      : library == MediaLibrary::mfreadwrite ? Slot{mfreadwrite_module, L"mfreadwrite.dll"}
                                                             : Slot{mf_module, L"mf.dll"};
    HMODULE module = slot.module.load();
    if (module) return module;
    module = load_system_library(slot.name);
    // Two threads racing here each load once; the module's own count keeps that harmless.
    if (module) slot.module.store(module);
    return module;
}

}  // namespace windows

bool media_foundation_present() {
    HMODULE mfplat = load_system_library(L"mfplat.dll");
    if (!mfplat) return false;
    mfplat_module.store(mfplat);
    HMODULE mfreadwrite = load_system_library(L"mfreadwrite.dll");
    if (!mfreadwrite) return false;
    mfreadwrite_module.store(mfreadwrite);
    return true;
}

}  // namespace os
