// ICodecAPI and IMFTransform of the sink writer's encoded streams.
#include "platform/ffmpeg/writer/encoder_services.h"

#include <new>
#include <string>

#include "platform/ffmpeg/core/com_object.h"
#include "platform/ffmpeg/writer/rate_control.h"
#include "platform/os.h"

namespace mfx {

namespace {

// Larger values are refused, as Windows' encoders refuse them.
constexpr UINT32 max_quality_vs_speed = 100;
constexpr UINT32 max_rate_control_mode = 7;
constexpr UINT32 max_quality = 100;
// CODECAPI_AVEncVideoEncodeQP: the QP in bits 0-15, 0-51.
constexpr UINT64 max_qp = 51;

// Whether the encoder takes `value` for `api` at all.
bool acceptable(const GUID& api, UINT32 value) {
    if (api == CODECAPI_AVEncCommonQualityVsSpeed) return value <= max_quality_vs_speed;
    if (api == CODECAPI_AVEncCommonRateControlMode) return value <= max_rate_control_mode;
    if (api == CODECAPI_AVEncCommonQuality) return value <= max_quality;
    return true;
}

// Where a setting is recorded; null for one the encoder does not know.
std::optional<UINT32>* setting_slot(CodecApiValues& settings, const GUID& api) {
    if (api == CODECAPI_AVEncCommonRateControlMode) return &settings.rate_control;
    if (api == CODECAPI_AVEncCommonMeanBitRate) return &settings.mean_bit_rate;
    if (api == CODECAPI_AVEncMPVGOPSize) return &settings.gop_size;
    if (api == CODECAPI_AVEncCommonQualityVsSpeed) return &settings.quality_vs_speed;
    if (api == CODECAPI_AVEncNumWorkerThreads) return &settings.worker_threads;
    if (api == CODECAPI_AVEncVideoForceKeyFrame) return &settings.force_key_frame;
    if (api == CODECAPI_AVEncMPVDefaultBPictureCount) return &settings.b_picture_count;
    if (api == CODECAPI_AVEncCommonQuality) return &settings.quality;
    if (api == CODECAPI_AVEncCommonMaxBitRate) return &settings.max_bit_rate;
    if (api == CODECAPI_AVEncCommonBufferSize) return &settings.buffer_size;
    return nullptr;
}

// Settings fixed once the output type is set.
bool fixed_by_the_output_type(const GUID& api) {
    return api == CODECAPI_AVEncCommonRateControlMode || api == CODECAPI_AVEncMPVGOPSize ||
           api == CODECAPI_AVEncMPVDefaultBPictureCount;
}

// Whether `codec` has the property at all: the quality either as a level or as a QP.
bool has_property(const AVCodec* codec, const GUID& api, CodecApiValues& scratch) {
    if (api == CODECAPI_AVEncVideoEncodeQP) return quality_as_qp(codec);
    if (api == CODECAPI_AVEncCommonQuality)
        return has_rate_control(codec, eAVEncCommonRateControlMode_Quality) && !quality_as_qp(codec);
    return setting_slot(scratch, api) != nullptr;
}

class CodecApi final : public RefCounted<ICodecAPI> {
public:
    CodecApi(std::shared_ptr<CodecApiValues> settings, const AVCodec* codec)
        : settings_(std::move(settings)), codec_(codec) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT IsSupported(const GUID* api) override;
    HRESULT GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) override;
    HRESULT SetValue(const GUID* api, VARIANT* value) override;

private:
    HRESULT set_qp(VARIANT* value);
    std::shared_ptr<CodecApiValues> settings_;
    const AVCodec* codec_;
};

HRESULT CodecApi::IsSupported(const GUID* api) {
    if (!api) return E_POINTER;
    CodecApiValues scratch;
    return has_property(codec_, *api, scratch) ? S_OK : E_NOTIMPL;
}

// Only the rate-control mode has a list of values: the modes of this encoder.
HRESULT CodecApi::GetParameterValues(const GUID* api, VARIANT** values, ULONG* count) {
    if (!api || !values || !count) return E_POINTER;
    *values = nullptr;
    *count = 0;
    if (HRESULT hr = injected_fault("ICodecAPI::GetParameterValues"); FAILED(hr)) return hr;
    if (*api != CODECAPI_AVEncCommonRateControlMode) return E_NOTIMPL;
    const std::vector<UINT32> modes = rate_control_modes(codec_);
    auto* array = static_cast<VARIANT*>(CoTaskMemAlloc(modes.size() * sizeof(VARIANT)));
    if (!array) return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < modes.size(); ++i) {
        VariantInit(&array[i]);
        array[i].vt = VT_UI4;
        array[i].ulVal = modes[i];
    }
    *values = array;
    *count = static_cast<ULONG>(modes.size());
    return S_OK;
}

HRESULT CodecApi::set_qp(VARIANT* value) {
    if (!quality_as_qp(codec_)) return E_NOTIMPL;
    if (value->vt != VT_UI8 || (value->ullVal & 0xffff) > max_qp) return E_INVALIDARG;
    settings_->encode_qp = value->ullVal & 0xffff;
    return S_OK;
}

HRESULT CodecApi::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_ICodecAPI});
}

HRESULT CodecApi::SetValue(const GUID* api, VARIANT* value) {
    if (!api || !value) return E_POINTER;
    if (HRESULT hr = injected_fault("ICodecAPI::SetValue"); FAILED(hr)) return hr;
    if (*api == CODECAPI_AVEncVideoEncodeQP) return set_qp(value);
    std::optional<UINT32>* held = setting_slot(*settings_, *api);
    if (!held || !has_property(codec_, *api, *settings_)) return E_NOTIMPL;
    if (value->vt != VT_UI4 || !acceptable(*api, value->ulVal)) return E_INVALIDARG;
    if (fixed_by_the_output_type(*api)) return MF_E_INVALIDREQUEST;
    *held = value->ulVal;
    return S_OK;
}

class Transform final : public RefCounted<IMFTransform> {
public:
    Transform(bool hardware, std::string name) : hardware_(hardware), name_(std::move(name)) {}
    HRESULT QueryInterface(REFIID riid, void** object) override;
    HRESULT GetAttributes(IMFAttributes** attributes) override;

private:
    bool hardware_;
    std::string name_;
};

HRESULT Transform::QueryInterface(REFIID riid, void** object) {
    return query_from(riid, object, {&IID_IMFTransform});
}

// Only a hardware encoder carries a hardware URL, as on Windows.
HRESULT Transform::GetAttributes(IMFAttributes** attributes) {
    if (!attributes) return E_POINTER;
    *attributes = nullptr;
    if (HRESULT hr = injected_fault("IMFTransform::GetAttributes"); FAILED(hr)) return hr;
    auto* store = new (std::nothrow) AttributesObject;
    if (!store) return E_OUTOFMEMORY;
    std::wstring name = os::utf8_to_wide(name_);
    store->SetString(MFT_FRIENDLY_NAME_Attribute, name.c_str());
    if (hardware_) store->SetString(MFT_ENUM_HARDWARE_URL_Attribute, name.c_str());
    *attributes = store;
    return S_OK;
}

}  // namespace

void take_encoding_parameters(IMFAttributes* parameters, CodecApiValues& settings) {
    if (!parameters) return;
    for (const GUID* api :
         {&CODECAPI_AVEncCommonRateControlMode, &CODECAPI_AVEncCommonMeanBitRate, &CODECAPI_AVEncMPVGOPSize,
          &CODECAPI_AVEncCommonQualityVsSpeed, &CODECAPI_AVEncNumWorkerThreads, &CODECAPI_AVEncMPVDefaultBPictureCount,
          &CODECAPI_AVEncCommonQuality, &CODECAPI_AVEncCommonMaxBitRate, &CODECAPI_AVEncCommonBufferSize}) {
        UINT32 value = 0;
        if (read_attribute(parameters, *api, value) && acceptable(*api, value)) *setting_slot(settings, *api) = value;
    }
    UINT64 qp = 0;
    if (read_attribute(parameters, CODECAPI_AVEncVideoEncodeQP, qp) && (qp & 0xffff) <= max_qp)
        settings.encode_qp = qp & 0xffff;
}

HRESULT create_codec_api(std::shared_ptr<CodecApiValues> settings, const AVCodec* codec, void** object) {
    auto* api = new (std::nothrow) CodecApi(std::move(settings), codec);
    if (!api) return E_OUTOFMEMORY;
    *object = static_cast<ICodecAPI*>(api);
    return S_OK;
}

HRESULT create_encoder_transform(const EncoderChoice& choice, void** object) {
    auto* transform = new (std::nothrow) Transform(choice.hardware, choice.friendly_name);
    if (!transform) return E_OUTOFMEMORY;
    *object = static_cast<IMFTransform*>(transform);
    return S_OK;
}

}  // namespace mfx
