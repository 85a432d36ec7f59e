// The program's entry proper: hardening, the version query, the availability probe,
// COM and Media Foundation around exactly one command of the command table.
#include <string>

#include "base/media_foundation.h"
#include "base/options.h"
#include "base/out_of_memory.h"
#include "base/result.h"
#include "main/commands.h"
#include "platform/os.h"

int program_entry(const std::vector<std::wstring>& arguments) {
    os::harden_process();
    const ArgList& args = arguments;

    if (args.empty() || args[0] == L"--version") {
        write_result_line(std::string("{\"ok\": true, \"version\": \"") + program_version + "\"}");
        return 0;
    }

    if (!os::media_foundation_present()) {
#ifdef _WIN32
        return report_failure(
            "Media Foundation is not available on this Windows (mfplat.dll / mfreadwrite.dll not in System32); "
            "Windows N editions need the Media Feature Pack");
#else
        // The work-alike library, looked for beside the program and in its library folder.
        return report_failure(
            "Media Foundation is not available on this system (libquillmere-mfenc-mf.so or the FFmpeg libraries "
            "it links could not be loaded)");
#endif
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
                                          : guard_out_of_memory([&] { return run_command(args); }, constant_line);

    MFShutdown();
    CoUninitialize();
    return code;
}
