// Which console control events stop a run.
#pragma once

#include <windows.h>

namespace os::windows {

// Ctrl+C, Ctrl+Break, a closed console and a shutdown ask the run to stop. A log-off
// does not: "this signal is received only by services", for the log-off of any user,
// and "interactive applications are terminated at logoff" by the system itself
// (https://learn.microsoft.com/en-us/windows/console/handlerroutine).
bool is_stop_event(DWORD event);

}  // namespace os::windows
