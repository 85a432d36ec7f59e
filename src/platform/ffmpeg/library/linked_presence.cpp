// The static build of the work-alike (the in-process tests, the fuzz targets, the
// benchmarks) is linked in, so it is always there.
#include "platform/os.h"

namespace os {

bool media_foundation_present() {
    return true;
}

}  // namespace os
