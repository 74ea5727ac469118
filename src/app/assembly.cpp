#include "corvantis/app/assembly.h"

namespace corvantis::app {

Assembly assemble() {
  Assembly assembly;
  // Subsystems register their routes and start-up steps here as they join the build.
  return assembly;
}

}  // namespace corvantis::app
