#include "platform/ffmpeg/core/av_errors.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/ffmpeg/sdk/mf.h"

namespace mfx {

HRESULT hresult_from_averror(int error) {
    if (error >= 0) return S_OK;
    if (error == AVERROR(ENOMEM)) return E_OUTOFMEMORY;
    if (error == AVERROR(ENOSPC)) return HRESULT_DISK_FULL;
    if (error == AVERROR(EDQUOT)) return HRESULT_DISK_QUOTA_EXCEEDED;
    if (error == AVERROR(EFBIG)) return HRESULT_FILE_TOO_LARGE;  // past the file size limit
    if (error == AVERROR(EACCES) || error == AVERROR(EPERM)) return HRESULT_ACCESS_DENIED;
    if (error == AVERROR(EINVAL)) return E_INVALIDARG;
    if (error == AVERROR_ENCODER_NOT_FOUND) return MF_E_TOPO_CODEC_NOT_FOUND;
    if (error == AVERROR_EXIT) return HRESULT_OPERATION_ABORTED;  // a stop ended the work
    return E_FAIL;
}

int averror_from_hresult(HRESULT hr) {
    if (SUCCEEDED(hr)) return 0;
    if (hr == E_OUTOFMEMORY) return AVERROR(ENOMEM);
    if (hr == HRESULT_DISK_FULL) return AVERROR(ENOSPC);
    if (hr == HRESULT_FILE_TOO_LARGE) return AVERROR(EFBIG);
    if (hr == HRESULT_ACCESS_DENIED) return AVERROR(EACCES);
    if (hr == E_INVALIDARG) return AVERROR(EINVAL);
    if (hr == HRESULT_OPERATION_ABORTED) return AVERROR_EXIT;
    return AVERROR(EIO);
}

}  // namespace mfx
