#pragma once
// The program's entry: verify the kit, prepare the context, serve the page until closed.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

inline constexpr const char* PROGRAM_TITLE = "Corvane Tools Setup";
inline constexpr unsigned POLL_INTERVAL_MS = 40;

// Whether any argument is exactly "--serve" or "--url" (no browser, no message box).
bool quiet_start_requested(const std::vector<std::string>& arguments);

// CORVANE_SETUP_HOME unchanged when set; else LOCALAPPDATA (on POSIX, when unset, the user's
// data folder) joined with "Corvane/ToolsSetup"; none when neither is known.
std::optional<std::filesystem::path> resolve_data_dir();
std::optional<std::filesystem::path> resolve_data_dir_from(
    const std::optional<std::filesystem::path>& setup_home,
    const std::optional<std::filesystem::path>& local_app_data);

// Writes the message and a line feed to standard error, shows it in an error box unless the
// start is quiet, and ends the process with status 1.
[[noreturn]] void report_fatal(const std::string& message, bool quiet);

// The kit this executable belongs to: its folder and its manifest, verified against the digest
// built in.
struct VerifiedKit {
  std::filesystem::path kit_dir;
  Json collection;
};

// The first start-up steps: the running executable's folder and its verified manifest, or the
// start-up message (the system error text, or load_collection's message). Writes nothing.
Result<VerifiedKit> load_verified_kit(std::string_view collection_sha256);

// The next start-up steps: the data directory resolved and created ("Windows LocalAppData is
// unavailable", or the system error text), the host program searched once, and the context
// built. Runs no host command.
Result<SharedContext> prepare_context(VerifiedKit kit);

// Runs the start-up sequence and the accept loop; returns only by ending the process (0 after a
// close request, 1 after a fatal error). `collection_sha256` is the manifest digest built in.
[[noreturn]] void run_setup(const std::vector<std::string>& arguments, std::string_view collection_sha256);

}  // namespace corvane
