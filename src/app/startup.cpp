#include "app/startup.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/context.h"
#include "collection/manifest.h"
#include "host/discovery.h"
#include "platform/net.h"
#include "platform/os.h"
#include "server/connection.h"
#include "server/connection_table.h"
#include "server/http_limits.h"

namespace corvane {

bool quiet_start_requested(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments)
    if (argument == "--serve" || argument == "--url") return true;
  return false;
}

std::optional<std::filesystem::path> resolve_data_dir() {
  auto local_app_data = os::env_path("LOCALAPPDATA");
  if (!local_app_data) local_app_data = os::fallback_local_app_data();
  return resolve_data_dir_from(os::env_path("CORVANE_SETUP_HOME"), local_app_data);
}

std::optional<std::filesystem::path> resolve_data_dir_from(
    const std::optional<std::filesystem::path>& setup_home,
    const std::optional<std::filesystem::path>& local_app_data) {
  if (setup_home) return *setup_home;
  if (local_app_data) return *local_app_data / "Corvane/ToolsSetup";
  return std::nullopt;
}

void report_fatal(const std::string& message, bool quiet) {
  os::write_stderr(message + "\n");
  if (!quiet) os::show_error_box(message, PROGRAM_TITLE);
  os::exit_process(1);
}

Result<VerifiedKit> load_verified_kit(std::string_view collection_sha256) {
  auto executable = os::running_module_path();
  if (!executable) return fail(executable.error());
  auto kit_dir = executable->parent_path();
  auto collection = load_collection(kit_dir, collection_sha256);
  if (!collection) return fail(collection.error());
  return VerifiedKit{std::move(kit_dir), std::move(*collection)};
}

Result<SharedContext> prepare_context(VerifiedKit kit) {
  auto data_dir = resolve_data_dir();
  if (!data_dir) return fail("Windows LocalAppData is unavailable");
  if (auto made = os::create_directories(*data_dir); !made) return fail(made.error());
  return std::make_shared<SetupContext>(std::move(kit.kit_dir), *data_dir, find_host_program(),
                                        std::move(kit.collection));
}

void run_setup(const std::vector<std::string>& arguments, std::string_view collection_sha256) {
  const bool quiet = quiet_start_requested(arguments);
  auto fatal = [quiet](const std::string& message) { report_fatal(message, quiet); };

  auto kit = load_verified_kit(collection_sha256);
  if (!kit) fatal(kit.error());
  auto prepared = prepare_context(std::move(*kit));
  if (!prepared) fatal(prepared.error());
  SharedContext context = std::move(*prepared);

  auto listener = os::Listener::bind_loopback();
  if (!listener) fatal(listener.error());
  if (auto nonblocking = listener->set_nonblocking(); !nonblocking) fatal(nonblocking.error());

  // A generator failure ends the process here, without a message box.
  const std::string token = random_hex();

  auto local = listener->local_address();
  if (!local) fatal(local.error());
  const std::string origin = "http://" + *local;
  const std::string address = origin + "/" + token + "/";
  os::write_stdout(address + "\n");
  if (!quiet) os::open_in_browser(address);

  // The accept loop: a connection is handed to its own thread at once; the wait on the listener
  // is bounded so that a close request is seen within one polling interval.
  auto connections = std::make_shared<ConnectionTable>(connection_capacity(os::open_handle_limit()));
  while (!context->stop_requested.load()) {
    auto accepted = listener->accept(POLL_INTERVAL_MS);
    if (!accepted) {
      // The listener itself failed. A running job is never cut short: the end waits for it.
      if (context->busy.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_INTERVAL_MS));
        continue;
      }
      listener->close();
      fatal(accepted.error());
    }
    if (accepted->status == os::AcceptStatus::out_of_resources) {
      // Temporary: the connection that has waited longest for its head gives its handle back,
      // and the waiting one is taken after a short pause.
      connections->make_room();
      std::this_thread::sleep_for(std::chrono::milliseconds(OUT_OF_RESOURCES_PAUSE_MS));
      continue;
    }
    if (accepted->status != os::AcceptStatus::accepted) continue;
    auto entered = TableConnection::enter(connections, std::move(accepted->socket));
    if (!entered) continue;  // every place is taken by a request being answered: closed unanswered
    try {
      std::thread(serve_connection, std::move(*entered), token, origin, context).detach();
    } catch (const std::system_error&) {
      // No thread could be started: the connection is closed unanswered and serving goes on.
    }
  }
  listener->close();
  context.reset();
  os::exit_process(0);
}

}  // namespace corvane
