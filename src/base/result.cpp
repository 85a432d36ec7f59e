#include "base/result.h"

#include <cstdio>

#include "base/progress.h"
#include "platform/os.h"

void write_result_line(std::string_view document) {
    // The progress lines come before the answer, as far as standard error is read.
    finish_progress_lines();
    std::fwrite(document.data(), 1, document.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int report_failure(std::string_view message) {
    const std::string stop = os::stop_requested() ? os::stop_message() : std::string();
    std::string document = "{\"ok\": false, \"error\": \"";
    document += json_escape(stop.empty() ? message : stop);
    document += "\"}";
    write_result_line(document);
    return 1;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case 0x22: out += "\\\""; break;
            case 0x5C: out += "\\\\"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0D: out += "\\r"; break;
            case 0x09: out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

std::string hresult_text(std::int32_t status) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(static_cast<std::uint32_t>(status)));
    return text;
}

std::string failure_with_status(std::string_view text, std::int32_t status) {
    std::string message(text);
    message += " (";
    message += hresult_text(status);
    message += ")";
    message += status_note(status);
    return message;
}

std::string_view memory_note(std::int32_t status) {
    constexpr std::uint32_t e_outofmemory = 0x8007000Eu;
    return static_cast<std::uint32_t>(status) == e_outofmemory ? ": out of memory" : "";
}

std::string_view status_note(std::int32_t status) {
    switch (static_cast<std::uint32_t>(status)) {
        case 0x80070070u:
        case 0x80070027u: return ": the disk is full";
        case 0x800700DFu: return ": the file is too large for its volume";
        case 0x80070718u: return ": the disk quota is exceeded";
        default: return memory_note(status);
    }
}
