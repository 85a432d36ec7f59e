#include "inventory/check.h"

#include <cstdio>
#include <cwchar>

#include "base/activate_array.h"
#include "base/com_ref.h"
#include "base/out_of_memory.h"
#include "base/result.h"
#include "platform/os.h"

namespace {

std::string friendly_name(IMFActivate* activate) {
    std::string name = "?";
    LPWSTR text = nullptr;
    UINT32 length = 0;
    if (SUCCEEDED(activate->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) && text) {
        name = os::utf16_to_utf8(text, std::wcslen(text));
        CoTaskMemFree(text);
    }
    return name;
}

}  // namespace

EncoderList list_encoders(const GUID& category, const GUID& major_type, const GUID& subtype) {
    EncoderList list{"[", 0};
    MFT_REGISTER_TYPE_INFO output_type{major_type, subtype};
    ActivateArray activates;
    HRESULT status =
        MFTEnumEx(category, MFT_ENUM_FLAG_ALL, nullptr, &output_type, activates.put_items(), activates.put_count());
    if (SUCCEEDED(status)) {
        for (UINT32 i = 0; i < activates.count(); ++i) {
            ComRef<IMFActivate> activate = activates.take(i);
            if (!activate) continue;
            std::string name = friendly_name(activate.get());
            UINT32 flags = 0;
            activate->GetUINT32(MF_TRANSFORM_FLAGS_Attribute, &flags);
            bool hardware = (flags & MFT_ENUM_FLAG_HARDWARE) != 0;
            if (list.count > 0) list.array_text += ", ";
            list.array_text += "{\"name\": \"";
            list.array_text += json_escape(name);
            list.array_text += hardware ? "\", \"hardware\": true}" : "\", \"hardware\": false}";
            ++list.count;
        }
    }
    list.array_text += "]";
    return list;
}

namespace {

int check() {
    EncoderList h264 = list_encoders(MFT_CATEGORY_VIDEO_ENCODER, MFMediaType_Video, MFVideoFormat_H264);
    EncoderList aac = list_encoders(MFT_CATEGORY_AUDIO_ENCODER, MFMediaType_Audio, MFAudioFormat_AAC);
    // The other codecs `encode --codec` takes; `ok` still means H.264 and AAC.
    EncoderList hevc = list_encoders(MFT_CATEGORY_VIDEO_ENCODER, MFMediaType_Video, MFVideoFormat_HEVC);
    EncoderList av1 = list_encoders(MFT_CATEGORY_VIDEO_ENCODER, MFMediaType_Video, MFVideoFormat_AV1);
    bool ok = h264.count > 0 && aac.count > 0;

    char head[128];
    std::snprintf(head, sizeof head, "{\"ok\": %s, \"version\": \"%s\", ", ok ? "true" : "false", program_version);
    std::string document = head;
    document += "\"error\": \"";
    if (!ok)
        document +=
            json_escape("Windows has no H.264 / AAC encoder (Windows N edition without the Media Feature Pack?)");
    document += "\", \"h264\": " + h264.array_text + ", \"aac\": " + aac.array_text +
                ", \"hevc\": " + hevc.array_text + ", \"av1\": " + av1.array_text + "}";
    // Opening a hardware encoder's device to list it can take a while.
    if (os::stop_requested()) return report_failure(os::stop_message());
    write_result_line(document);
    return ok ? 0 : 1;
}

}  // namespace

int run_check(const ArgList&, CommonOptions&) {
    return guard_out_of_memory(check, [] { return report_failure(out_of_memory); });
}
