// Opening a media file for reading, the one way `probe` and `mux` do it on both
// platforms.
#pragma once

#include <string>

#include "base/com_ref.h"
#include "base/media_foundation.h"

// A source reader on the file at `path`. The file is opened as a byte stream first
// (MFCreateFile), so the text is only ever a path: no URL scheme reaches a scheme
// handler, and nothing but the local file is read. What the file holds decides how it
// is read, whatever its name's extension says or whether it has one. Something that opens as other than
// a regular file (a pipe, a device) is refused with MF_E_UNSUPPORTED_BYTESTREAM_TYPE
// before anything waits on it or reads it. The status of the step that failed, or S_OK.
HRESULT open_media_file(const std::wstring& path, IMFAttributes* attributes, ComRef<IMFSourceReader>& reader);
