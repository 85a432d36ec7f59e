// The sink writer (MP4 out) and the source reader (media in) of the work-alike.
#pragma once

#include "platform/ffmpeg/sdk/mf_byte_stream.h"
#include "platform/ffmpeg/sdk/mf_transform.h"

extern const IID IID_IMFSinkWriter;
extern const IID IID_IMFSourceReader;
extern const IID IID_IMFMediaSink;

// The sink writer's stream index that names its media sink (GetServiceForStream).
inline constexpr DWORD MF_SINK_WRITER_MEDIASINK = 0xFFFFFFFF;

// Only Shutdown: an unfinished file is closed through it before it is deleted.
struct IMFMediaSink : IUnknown {
    virtual HRESULT Shutdown() = 0;
};

struct IMFSinkWriter : IUnknown {
    virtual HRESULT AddStream(IMFMediaType* target_type, DWORD* stream_index) = 0;
    virtual HRESULT SetInputMediaType(DWORD stream_index, IMFMediaType* input_type,
                                      IMFAttributes* encoding_parameters) = 0;
    virtual HRESULT BeginWriting() = 0;
    virtual HRESULT WriteSample(DWORD stream_index, IMFSample* sample) = 0;
    virtual HRESULT Finalize() = 0;
    virtual HRESULT GetServiceForStream(DWORD stream_index, REFGUID service, REFIID riid, void** object) = 0;
};

HRESULT MFCreateSinkWriterFromURL(LPCWSTR url, IMFByteStream* byte_stream, IMFAttributes* attributes,
                                  IMFSinkWriter** sink_writer);

// A media sink that writes a fragmented MP4 (an empty moov with mvex, then a moof and
// mdat per fragment, each ended before a video key frame) to `byte_stream`, which it
// holds until it is shut down. Its streams are fixed here: the video stream (index 0)
// and the audio stream (index 1), either type null but not both.
HRESULT MFCreateFMPEG4MediaSink(IMFByteStream* byte_stream, IMFMediaType* video_type, IMFMediaType* audio_type,
                                IMFMediaSink** media_sink);
// A sink writer over a media sink of MFCreateFMPEG4MediaSink, with the sink's streams
// (AddStream fails with MF_E_STREAMSINKS_FIXED) and the attributes that
// MFCreateSinkWriterFromURL reads. The writer never shuts the sink down: release the
// writer, then call the sink's Shutdown, which ends the file.
HRESULT MFCreateSinkWriterFromMediaSink(IMFMediaSink* media_sink, IMFAttributes* attributes,
                                        IMFSinkWriter** sink_writer);

inline constexpr DWORD MF_SOURCE_READER_FIRST_VIDEO_STREAM = 0xFFFFFFFC;
inline constexpr DWORD MF_SOURCE_READER_FIRST_AUDIO_STREAM = 0xFFFFFFFD;
inline constexpr DWORD MF_SOURCE_READER_ALL_STREAMS = 0xFFFFFFFE;
inline constexpr DWORD MF_SOURCE_READER_MEDIASOURCE = 0xFFFFFFFF;

enum : DWORD {
    MF_SOURCE_READERF_ERROR = 0x1,
    MF_SOURCE_READERF_ENDOFSTREAM = 0x2,
    MF_SOURCE_READERF_NEWSTREAM = 0x4,
    MF_SOURCE_READERF_NATIVEMEDIATYPECHANGED = 0x10,
    MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED = 0x20,
    MF_SOURCE_READERF_STREAMTICK = 0x100,
};

struct IMFSourceReader : IUnknown {
    virtual HRESULT SetStreamSelection(DWORD stream_index, BOOL selected) = 0;
    virtual HRESULT GetNativeMediaType(DWORD stream_index, DWORD media_type_index, IMFMediaType** media_type) = 0;
    virtual HRESULT GetCurrentMediaType(DWORD stream_index, IMFMediaType** media_type) = 0;
    virtual HRESULT SetCurrentMediaType(DWORD stream_index, DWORD* reserved, IMFMediaType* media_type) = 0;
    virtual HRESULT SetCurrentPosition(REFGUID time_format, REFPROPVARIANT position) = 0;
    virtual HRESULT ReadSample(DWORD stream_index, DWORD control_flags, DWORD* actual_stream_index, DWORD* stream_flags,
                               LONGLONG* timestamp, IMFSample** sample) = 0;
    virtual HRESULT GetPresentationAttribute(DWORD stream_index, REFGUID attribute, PROPVARIANT* value) = 0;
};

// The reader keeps a reference to the byte stream and reads only through it. The media
// source is found as IMFSourceResolver::CreateObjectFromByteStream finds it with no URL
// and no flag but MF_RESOLUTION_MEDIASOURCE: a stream whose name has no extension
// the resolver knows, and which has no content type either, is refused.
HRESULT MFCreateSourceReaderFromByteStream(IMFByteStream* byte_stream, IMFAttributes* attributes,
                                           IMFSourceReader** source_reader);
// A reader on a media source from the resolver. The reader takes the source over and
// shuts it down when it goes; after a failure the caller still holds it.
HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* media_source, IMFAttributes* attributes,
                                            IMFSourceReader** source_reader);
