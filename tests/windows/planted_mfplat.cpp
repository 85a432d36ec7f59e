// A stand-in mfplat.dll that scripts/wine_checks plants beside the program: the
// program must load Media Foundation from the system directory only, so it must
// never see this library's MFStartup.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI MFStartup(ULONG, DWORD) {
    return static_cast<HRESULT>(0x80DEAD01u);
}

// Lets the control run tell that this library, not the system's, was loaded.
extern "C" __declspec(dllexport) int qm_planted_library() {
    return 1;
}
