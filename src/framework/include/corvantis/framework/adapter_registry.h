// Selection of the active framework adapter by CORVANTIS_FRAMEWORK ("bmad" when unset or empty, any
// case). The instance is built on the first call and shared until clear_adapter_cache().
//
// Thread-safe. Racing first calls may each build an instance; the first one stored is kept (the
// instances are interchangeable).
#pragma once

#include <memory>

#include "corvantis/framework/framework_adapter.h"

namespace corvantis::framework {

// The active adapter. Throws std::runtime_error (not FrameworkError) naming the value when
// CORVANTIS_FRAMEWORK is unsupported; nothing is cached then.
std::shared_ptr<FrameworkAdapter> get_adapter();

// Forgets the instance, so that the next get_adapter() selects again. Holders of the old instance may
// keep using it.
void clear_adapter_cache();

}  // namespace corvantis::framework
