// The rest of the kernel services on Win32: clocks and text.
#include <windows.h>

#include <climits>
#include <string>

#include "platform/os.h"

namespace os {

// ---- clocks ----

std::uint64_t tick_count_ms() {
    return GetTickCount64();
}

std::int64_t performance_counter() {
    LARGE_INTEGER value{};
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

std::int64_t performance_frequency() {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart;
}

// ---- text ----

std::string utf16_to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0 || length > static_cast<std::size_t>(INT_MAX)) return std::string();
    int units = static_cast<int>(length);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    int written = WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::wstring utf8_to_wide(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::wstring();
    int length = static_cast<int>(bytes.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
    if (units <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    int written = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, out.data(), units);
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::string native_path(const std::wstring& path) {
    return utf16_to_utf8(path.data(), path.size());
}

}  // namespace os
