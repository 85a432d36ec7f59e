// Base vocabulary of the Media Foundation work-alike: the integer types, HRESULT and
// its codes, GUID, IUnknown-style reference counting and the property values that
// the commands use. Written for this program from what the commands call; it lives
// in the global namespace so that the same command code compiles against the
// Windows SDK and against this work-alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using UINT8 = std::uint8_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using BOOL = int;
using WCHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using HRESULT = std::int32_t;
using VARTYPE = std::uint16_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

constexpr HRESULT make_hresult(std::uint32_t bits) {
    return static_cast<HRESULT>(bits);
}

// Generic COM codes.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = make_hresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = make_hresult(0x80004002u);
inline constexpr HRESULT E_POINTER = make_hresult(0x80004003u);
inline constexpr HRESULT E_ABORT = make_hresult(0x80004004u);
inline constexpr HRESULT E_FAIL = make_hresult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = make_hresult(0x8000FFFFu);
inline constexpr HRESULT E_OUTOFMEMORY = make_hresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = make_hresult(0x80070057u);
// Win32 errors seen through HRESULT_FROM_WIN32: what file creation maps errno onto.
inline constexpr HRESULT HRESULT_FILE_NOT_FOUND = make_hresult(0x80070002u);
inline constexpr HRESULT HRESULT_PATH_NOT_FOUND = make_hresult(0x80070003u);
inline constexpr HRESULT HRESULT_ACCESS_DENIED = make_hresult(0x80070005u);
inline constexpr HRESULT HRESULT_READ_FAULT = make_hresult(0x8007001Eu);
inline constexpr HRESULT HRESULT_DISK_FULL = make_hresult(0x80070070u);
inline constexpr HRESULT HRESULT_FILE_TOO_LARGE = make_hresult(0x800700DFu);
inline constexpr HRESULT HRESULT_DISK_QUOTA_EXCEEDED = make_hresult(0x80070718u);
inline constexpr HRESULT HRESULT_INVALID_NAME = make_hresult(0x8007007Bu);
// ERROR_OPERATION_ABORTED: I/O cancelled from another thread.
inline constexpr HRESULT HRESULT_OPERATION_ABORTED = make_hresult(0x800703E3u);
// Media Foundation codes (facility 0xD, the values Windows uses, so that a host sees
// the same numbers from both builds).
inline constexpr HRESULT MF_E_BUFFERTOOSMALL = make_hresult(0xC00D36B1u);
inline constexpr HRESULT MF_E_INVALIDREQUEST = make_hresult(0xC00D36B2u);
inline constexpr HRESULT MF_E_INVALIDSTREAMNUMBER = make_hresult(0xC00D36B3u);
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = make_hresult(0xC00D36B4u);
inline constexpr HRESULT MF_E_NOT_INITIALIZED = make_hresult(0xC00D36B6u);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = make_hresult(0xC00D36B9u);
inline constexpr HRESULT MF_E_UNSUPPORTED_SERVICE = make_hresult(0xC00D36BAu);
inline constexpr HRESULT MF_E_UNEXPECTED = make_hresult(0xC00D36BBu);
inline constexpr HRESULT MF_E_INVALIDTYPE = make_hresult(0xC00D36BDu);
inline constexpr HRESULT MF_E_INVALID_FILE_FORMAT = make_hresult(0xC00D36BEu);
inline constexpr HRESULT MF_E_UNSUPPORTED_BYTESTREAM_TYPE = make_hresult(0xC00D36C4u);
inline constexpr HRESULT MF_E_NO_SAMPLE_TIMESTAMP = make_hresult(0xC00D36C8u);
inline constexpr HRESULT MF_E_NO_SAMPLE_DURATION = make_hresult(0xC00D36C9u);
inline constexpr HRESULT MF_E_ATTRIBUTENOTFOUND = make_hresult(0xC00D36E6u);
inline constexpr HRESULT MF_E_NOT_FOUND = make_hresult(0xC00D36D5u);
inline constexpr HRESULT MF_E_SHUTDOWN = make_hresult(0xC00D3E85u);
inline constexpr HRESULT MF_E_END_OF_STREAM = make_hresult(0xC00D3E84u);
inline constexpr HRESULT MF_E_TOPO_CODEC_NOT_FOUND = make_hresult(0xC00D5212u);
inline constexpr HRESULT MF_E_SINK_NO_STREAMS = make_hresult(0xC00D4A41u);
// A media sink whose streams were fixed at its creation takes no other.
inline constexpr HRESULT MF_E_STREAMSINKS_FIXED = make_hresult(0xC00D4A3Bu);

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;

inline bool operator==(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    return a == b;
}
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

extern const GUID GUID_NULL;
extern const IID IID_IUnknown;

struct IUnknown {
    virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// Property values: only the members the commands read or write.
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_LPWSTR = 31,
};

union LARGE_INTEGER {
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    ULONGLONG QuadPart;
};

struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        LARGE_INTEGER hVal;
        ULARGE_INTEGER uhVal;
        LPWSTR pwszVal;
    };
};
using REFPROPVARIANT = const PROPVARIANT&;

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        ULONG ulVal;
        LONGLONG llVal;
        ULONGLONG ullVal;
    };
};

void PropVariantInit(PROPVARIANT* value);
HRESULT PropVariantClear(PROPVARIANT* value);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

// COM runtime.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
HRESULT CoInitializeEx(void* reserved, DWORD co_init);
void CoUninitialize();
void* CoTaskMemAlloc(std::size_t bytes);
void CoTaskMemFree(void* memory);
