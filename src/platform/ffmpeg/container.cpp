// Opening a container for the source reader on libavformat.
#include "platform/ffmpeg/container.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

namespace mfx {

namespace {

HRESULT open_error(int averror) {
    switch (averror) {
        case AVERROR(ENOENT): return HRESULT_FILE_NOT_FOUND;
        case AVERROR(ENOTDIR): return HRESULT_PATH_NOT_FOUND;
        case AVERROR(EACCES):
        case AVERROR(EPERM): return HRESULT_ACCESS_DENIED;
        case AVERROR(ENAMETOOLONG): return HRESULT_INVALID_NAME;
        default: return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    }
}

// The demuxer's way to open further files (segments, external references). A file
// we read never gets to open anything.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

bool container_format_allowed(const char* demuxer_name) {
    return demuxer_name && av_match_list(demuxer_name, allowed_formats, ',') > 0;
}

Container::~Container() {
    avformat_close_input(&format);
    avio_closep(&io);
}

HRESULT open_container(const std::string& native_path, std::unique_ptr<Container>& opened) {
    auto container = std::make_unique<Container>();
    AVDictionary* io_options = nullptr;
    av_dict_set(&io_options, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&container->io, ("file:" + native_path).c_str(), AVIO_FLAG_READ, nullptr, &io_options);
    av_dict_free(&io_options);
    if (rc < 0) return open_error(rc);

    container->format = avformat_alloc_context();
    if (!container->format) return E_OUTOFMEMORY;
    container->format->pb = container->io;
    container->format->flags |= AVFMT_FLAG_CUSTOM_IO;
    container->format->io_open = refuse_nested_open;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", allowed_formats, 0);
    // The MP4 demuxer's external data references stay off, and relative ones
    // could not be resolved anyway.
    av_dict_set(&options, "enable_drefs", "0", 0);
    av_dict_set(&options, "use_absolute_path", "0", 0);
    rc = avformat_open_input(&container->format, nullptr, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;  // the format context is already freed
    if (!container_format_allowed(container->format->iformat->name)) return MF_E_UNSUPPORTED_BYTESTREAM_TYPE;
    // Incomplete stream information is no reason to refuse the file: the streams
    // then simply describe less.
    avformat_find_stream_info(container->format, nullptr);
    opened = std::move(container);
    return S_OK;
}

bool same_streams(const AVFormatContext& a, const AVFormatContext& b) {
    if (a.nb_streams != b.nb_streams) return false;
    for (unsigned i = 0; i < a.nb_streams; ++i) {
        const AVCodecParameters& x = *a.streams[i]->codecpar;
        const AVCodecParameters& y = *b.streams[i]->codecpar;
        if (x.codec_type != y.codec_type || x.codec_id != y.codec_id) return false;
    }
    return true;
}

}  // namespace mfx
