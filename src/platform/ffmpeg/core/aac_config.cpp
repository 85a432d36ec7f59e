// Reading the AudioSpecificConfig of ISO/IEC 14496-3 (1.6.2.1) far enough to find
// SBR signalling and the core stream's rate and channels.
#include "platform/ffmpeg/core/aac_config.h"

namespace mfx {

namespace {

// Most significant bit first; reads past the end fail the whole parse.
class BitReader {
public:
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), bits_(size * 8) {}

    std::uint32_t read(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ >= bits_) {
                overrun_ = true;
                return 0;
            }
            value = (value << 1) | ((data_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return value;
    }
    std::size_t left() const { return at_ < bits_ ? bits_ - at_ : 0; }
    bool overrun() const { return overrun_; }

private:
    const std::uint8_t* data_;
    std::size_t bits_;
    std::size_t at_ = 0;
    bool overrun_ = false;
};

constexpr int object_sbr = 5;
constexpr int object_ps = 29;
constexpr std::uint32_t sync_sbr = 0x2b7;

int object_type(BitReader& bits) {
    int type = static_cast<int>(bits.read(5));
    return type == 31 ? 32 + static_cast<int>(bits.read(6)) : type;
}

int sampling_frequency(BitReader& bits) {
    static constexpr int rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    std::uint32_t index = bits.read(4);
    if (index == 15) return static_cast<int>(bits.read(24));
    return index < 13 ? rates[index] : 0;
}

int channels_of(std::uint32_t configuration) {
    static constexpr int counts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 0, 8, 0};
    return counts[configuration & 15];
}

// GASpecificConfig, skipped; false where a program config element would follow.
bool skip_ga_config(BitReader& bits, int type, std::uint32_t configuration) {
    bits.read(1);                     // frameLengthFlag
    if (bits.read(1)) bits.read(14);  // coreCoderDelay
    bool extension = bits.read(1) != 0;
    if (configuration == 0) return false;
    if (type == 6 || type == 20) bits.read(3);  // layerNr
    if (extension) {
        if (type == 22) bits.read(16);
        if (type == 17 || type == 19 || type == 20 || type == 23) bits.read(3);
        bits.read(1);  // extensionFlag3
    }
    return !bits.overrun();
}

bool has_ga_config(int type) {
    return (type >= 1 && type <= 4) || type == 6 || type == 7 || (type >= 17 && type <= 23);
}

}  // namespace

bool aac_core_format(const std::uint8_t* config, std::size_t size, AacCoreFormat& core) {
    if (!config) return false;
    BitReader bits(config, size);
    int type = object_type(bits);
    int rate = sampling_frequency(bits);
    std::uint32_t configuration = bits.read(4);
    bool sbr = type == object_sbr || type == object_ps;  // hierarchical signalling
    if (!sbr && has_ga_config(type) && skip_ga_config(bits, type, configuration) && bits.left() >= 16 &&
        bits.read(11) == sync_sbr && object_type(bits) == object_sbr)
        sbr = bits.read(1) != 0;  // backward-compatible signalling: sbrPresentFlag
    if (!sbr || bits.overrun() || rate <= 0) return false;
    core.sample_rate = rate;
    core.channels = channels_of(configuration);
    return true;
}

}  // namespace mfx
