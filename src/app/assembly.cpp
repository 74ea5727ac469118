#include "corvantis/app/assembly.h"

#include "corvantis/framework/adapter_registry.h"
#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/terminal_routes.h"
#include "corvantis/terminal/websocket_manager.h"

namespace corvantis::app {

Assembly assemble() {
  Assembly assembly;
  // Subsystems register their routes and start-up steps here as they join the build.
  terminal::register_terminal_routes(assembly.routers.terminal, terminal::pty_manager(), terminal::websocket_manager());
  assembly.services.set_terminal_loop = [](boost::asio::any_io_executor loop) {
    terminal::websocket_manager().set_main_loop(std::move(loop));
  };
  assembly.services.terminate_all_sessions = [] { terminal::pty_manager().terminate_all_sessions(); };
  // Start-up hydration reads the keys the framework's secret store exported.
  assembly.services.hydration.secrets_export_lines = [] { return framework::get_adapter()->secrets_export_lines(); };
  return assembly;
}

}  // namespace corvantis::app
