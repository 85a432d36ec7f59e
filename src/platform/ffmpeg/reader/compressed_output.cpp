// Compressed samples as stored, sharing the demuxer's packet buffers.
#include "platform/ffmpeg/reader/compressed_output.h"

#include <new>

#include "platform/ffmpeg/core/hns_time.h"
#include "platform/ffmpeg/core/media_types.h"
#include "platform/ffmpeg/core/packet_buffer.h"

namespace mfx {

HRESULT set_compressed(ReaderStream& stream) {
    flush_stream(stream);
    stream.decoder.reset();
    stream.converter.reset();
    stream.output = ReaderOutput::compressed;
    stream.current_type = copy_media_type(stream.native_type.get());
    return stream.current_type ? S_OK : E_OUTOFMEMORY;
}

namespace {

// One frame in the stream's ticks: the packet's duration, else the frame rate's.
int64_t frame_step(const AVPacket& packet, const AVStream& av) {
    if (packet.duration > 0) return packet.duration;
    AVRational rate = frame_rate_of(av);
    if (rate.num <= 0 || rate.den <= 0) return 1;
    return av_rescale_q(1, av_inv_q(rate), av.time_base);
}

}  // namespace

void queue_compressed(ReaderStream& stream, const AVPacket& packet, const AVStream& av) {
    PacketBuffer* created = nullptr;
    if (FAILED(PacketBuffer::create(packet, &created))) {
        stream.error = E_OUTOFMEMORY;
        return;
    }
    Owned<IMFMediaBuffer> buffer(created);
    Owned<IMFSample> sample(new (std::nothrow) Sample);
    if (!sample) {
        stream.error = E_OUTOFMEMORY;
        return;
    }
    sample->AddBuffer(buffer.get());
    const AVRational time_base = av.time_base;
    int64_t pts = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    int64_t dts = stream.decode_times.next(packet.pts, packet.dts, AV_NOPTS_VALUE, frame_step(packet, av),
                                           av.codecpar->video_delay);
    if (pts != AV_NOPTS_VALUE) sample->SetSampleTime(hns_from_ticks(pts, time_base));
    if (packet.duration > 0) sample->SetSampleDuration(hns_from_ticks(packet.duration, time_base));
    if (dts != AV_NOPTS_VALUE)
        sample->SetUINT64(MFSampleExtension_DecodeTimestamp, static_cast<UINT64>(hns_from_ticks(dts, time_base)));
    sample->SetUINT32(MFSampleExtension_CleanPoint, (packet.flags & AV_PKT_FLAG_KEY) ? 1 : 0);
    stream.ready.push_back(ReadySample{std::move(sample), nullptr});
}

}  // namespace mfx
