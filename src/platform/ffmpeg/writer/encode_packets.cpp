// The loop that takes packets out of an encoder and hands them to the muxer.
#include "platform/ffmpeg/writer/encode_packets.h"

#include <cerrno>

#include "platform/ffmpeg/core/av_errors.h"
#include "platform/ffmpeg/writer/mp4_output.h"
#include "platform/ffmpeg/core/stop_check.h"

namespace mfx {

namespace {

// An encoded video packet carries the duration of the frame it came from.
void set_video_duration(WriterStream& s, AVPacket& packet) {
    auto it = s.durations.find(packet.pts);
    if (it != s.durations.end()) {
        packet.duration = it->second;
        s.durations.erase(it);
    } else if (packet.duration <= 0) {
        packet.duration = s.default_duration;
    }
}

}  // namespace

HRESULT encode_frame(WriterStream& s, AVFrame* frame, AVFormatContext* output) {
    AVCodecContext* c = s.encoder.get();
    errno = 0;
    int error = avcodec_send_frame(c, frame);
    if (error < 0) return ran_out_of_memory(error, errno, false) ? E_OUTOFMEMORY : hresult_from_averror(error);
    PacketHandle packet(av_packet_alloc());
    if (!packet) return E_OUTOFMEMORY;
    for (;;) {
        // Draining encodes every frame the encoder still holds, one per packet.
        if (!frame && work_cancelled()) return HRESULT_OPERATION_ABORTED;
        errno = 0;
        error = avcodec_receive_packet(c, packet.get());
        if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return S_OK;
        if (error < 0) return ran_out_of_memory(error, errno, false) ? E_OUTOFMEMORY : hresult_from_averror(error);
        if (s.kind == StreamKind::video_encode) set_video_duration(s, *packet);
        if (HRESULT hr = mux_packet(s, packet.get(), output); FAILED(hr)) return hr;
    }
}

}  // namespace mfx
