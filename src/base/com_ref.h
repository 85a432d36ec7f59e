// The owning COM reference every command uses; it lives below the work-alike too, so
// that both hold COM-style objects the same way.
#pragma once

#include "platform/com_ref.h"
