// Text: UTF-16 and UTF-8, and the bytes a file system call takes for a wide path.
#pragma once

#include <cstddef>
#include <string>

namespace os {

// WideCharToMultiByte(CP_UTF8, 0, ...), measured first and then converted. On POSIX
// wide text holds code points; U+DC80..U+DCFF stand for single raw bytes.
std::string utf16_to_utf8(const wchar_t* text, std::size_t length);
// UTF-8 bytes to wide text; a byte that is not part of valid UTF-8 becomes
// U+DC80 + byte, so that native_path gives the bytes back exactly.
std::wstring utf8_to_wide(const std::string& bytes);
// The bytes a POSIX file system call takes for a wide path (the reverse of
// utf8_to_wide). On Windows: UTF-8.
std::string native_path(const std::wstring& path);

}  // namespace os
