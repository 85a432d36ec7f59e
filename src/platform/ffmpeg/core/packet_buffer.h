// Compressed samples that share the demuxer's memory: a buffer over a demuxed
// packet's bytes, and the packet a muxer is handed for a sample, both holding a
// reference to the one packet buffer instead of a copy of it.
#pragma once

#include "platform/ffmpeg/core/av_handles.h"
#include "platform/ffmpeg/core/memory_buffer.h"

namespace mfx {

// A buffer holding a reference to a demuxed packet's buffer; its bytes are the
// packet's, in place.
class PacketBuffer final : public BufferBase {
public:
    // Over `packet`'s bytes; a packet whose bytes are not reference-counted (none that
    // a demuxer hands out) is copied once.
    static HRESULT create(const AVPacket& packet, PacketBuffer** buffer);

    HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override;

    BYTE* data() const { return data_; }
    AVBufferRef* reference() const { return reference_; }

private:
    PacketBuffer(AVBufferRef* reference, BYTE* data, DWORD size)
        : BufferBase(size, size), reference_(reference), data_(data) {}
    ~PacketBuffer() override;

    AVBufferRef* reference_;
    BYTE* data_;
};

// The bytes of a sample as `packet`'s data (its times and flags are left alone): a
// reference to the demuxed packet they came from, or else a copy in a new packet
// buffer for samples made any other way.
HRESULT sample_packet(IMFSample* sample, AVPacket& packet);

}  // namespace mfx
