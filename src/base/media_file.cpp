#include "base/media_file.h"

#include "platform/os.h"

HRESULT open_media_file(const std::wstring& path, IMFAttributes* attributes, ComRef<IMFSourceReader>& reader) {
    reader.reset();
    if (os::opens_as_non_regular_file(path)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    ComRef<IMFByteStream> stream;
    HRESULT status =
        MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE, path.c_str(), stream.put());
    if (FAILED(status)) return status;
    // The reader holds the stream for as long as it reads.
    return MFCreateSourceReaderFromByteStream(stream.get(), attributes, reader.put());
}
