// The one place that knows every subsystem: it builds their services, their routers and the
// start-up/shutdown steps that reach them.
#pragma once

#include "corvantis/app/application.h"
#include "corvantis/app/lifecycle.h"

namespace corvantis::app {

struct Assembly {
  SubsystemRouters routers;
  LifecycleServices services;
};

Assembly assemble();

}  // namespace corvantis::app
