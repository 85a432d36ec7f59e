// The program's entry proper: hardening, the version query, the availability probe,
// COM and Media Foundation around exactly one command, and the dispatch.
#include <string>

#include "base/media_foundation.h"
#include "base/options.h"
#include "base/out_of_memory.h"
#include "base/result.h"
#include "encode/encode.h"
#include "inventory/check.h"
#include "mux/mux.h"
#include "platform/os.h"
#include "probe/probe.h"

namespace {

int dispatch(const ArgList& args) {
    const std::wstring& command = args[0];
    if (command == L"check") {
        if (std::string message = check_option_problem(args); !message.empty()) return report_failure(message);
        return run_check();
    }
    if (command == L"encode") return run_encode(args);
    if (command == L"mux") return run_mux(args);
    if (command == L"probe") return run_probe(args);
    return report_failure(usage_line);
}

}  // namespace

int program_entry(const std::vector<std::wstring>& arguments) {
    os::harden_process();
    const ArgList& args = arguments;

    if (args.empty() || args[0] == L"--version") {
        write_result_line(std::string("{\"ok\": true, \"version\": \"") + program_version + "\"}");
        return 0;
    }

    if (!os::media_foundation_present()) {
        return report_failure(
            "Media Foundation is not available on this Windows (mfplat.dll / mfreadwrite.dll not in System32); "
            "Windows N editions need the Media Feature Pack");
    }

    HRESULT status = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(status))
        return report_failure("COM initialisation failed " + hresult_text(status) + std::string(status_note(status)));

    status = MFStartup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(status)) {
        CoUninitialize();
        return report_failure("Media Foundation is not available on this Windows (" + hresult_text(status) +
                              "); Windows N editions need the Media Feature Pack" + std::string(status_note(status)));
    }

    // The last resort: every command guards itself, to clean up; what escapes that
    // (its clean-up running out too) gets a constant line, written without memory.
    auto constant_line = [] {
        write_result_line("{\"ok\": false, \"error\": \"out of memory\"}");
        return 1;
    };
    // A stop that came during the start-up is answered before any work.
    const int code = os::stop_requested() ? report_failure(os::stop_message())
                                          : guard_out_of_memory([&] { return dispatch(args); }, constant_line);

    MFShutdown();
    CoUninitialize();
    return code;
}
