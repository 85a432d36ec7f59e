#include "base/media_file.h"

#include "platform/os.h"

// The source resolver is asked directly, with the path as the stream's URL and
// MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE: Windows first tries
// the byte-stream handler registered for the path's extension (so a file named for what
// it holds opens as it always did) and, when there is none or it cannot read the file,
// every registered handler, so that `clip`, `clip.bin` or an MP3 named `.dat` open too.
// A MIME type sniffed from the first bytes would put a format detector of our own in
// front of Windows' handlers, would depend on the MIME types each Windows version
// registers, and on a file byte stream it competes with the name the stream carries
// (MF_BYTESTREAM_ORIGIN_NAME) in an order no documentation gives; the flag is the
// documented way for content that its name does not describe.
HRESULT open_media_file(const std::wstring& path, IMFAttributes* attributes, ComRef<IMFSourceReader>& reader) {
    reader.reset();
    if (os::opens_as_non_regular_file(path)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    ComRef<IMFByteStream> stream;
    HRESULT status = MFCreateFile(MF_ACCESSMODE_READ, MF_OPENMODE_FAIL_IF_NOT_EXIST, MF_FILEFLAGS_NONE,
                                  os::system_path(path).c_str(), stream.put());
    if (FAILED(status)) return status;
    ComRef<IMFSourceResolver> resolver;
    if (FAILED(status = MFCreateSourceResolver(resolver.put()))) return status;
    MF_OBJECT_TYPE type = MF_OBJECT_INVALID;
    ComRef<IUnknown> object;
    status = resolver->CreateObjectFromByteStream(
        stream.get(), path.c_str(),
        MF_RESOLUTION_MEDIASOURCE | MF_RESOLUTION_CONTENT_DOES_NOT_HAVE_TO_MATCH_EXTENSION_OR_MIME_TYPE |
            MF_RESOLUTION_READ,
        nullptr, &type, object.put());
    if (FAILED(status)) return status;
    ComRef<IMFMediaSource> source;
    if (!object || FAILED(object->QueryInterface(IID_IMFMediaSource, source.put_void())) || !source)
        return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    // The reader holds the source (and the source the stream) for as long as it reads,
    // and shuts the source down when it goes; a source no reader took is shut down here.
    status = MFCreateSourceReaderFromMediaSource(source.get(), attributes, reader.put());
    if (FAILED(status)) source->Shutdown();
    return status;
}
