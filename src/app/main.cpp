// Corvane Tools Setup: installs a kit of local tools into the desktop host as plugins.
#include "app/command_line.h"
#include "app/startup.h"
#include "app/unattended.h"
#include "platform/os.h"
#include "platform/system_info.h"

namespace corvane {
extern const char* const COLLECTION_SHA256;  // generated from the kit the program is built for
}

int main(int argc, char** argv) {
  corvane::os::init_process();
  const auto arguments = corvane::os::command_line_arguments(argc, argv);
  auto command = corvane::parse_command_line(arguments);
  if (!command || command->mode != corvane::RunMode::page) corvane::os::attach_parent_console();
  if (!command) corvane::end_with_usage_error(command.error(), arguments);
  if (command->mode == corvane::RunMode::help) {
    corvane::os::write_stdout(corvane::usage_text());
    corvane::os::exit_process(corvane::EXIT_DONE);
  }
  if (command->mode == corvane::RunMode::page) corvane::run_setup(arguments, corvane::COLLECTION_SHA256);
  corvane::run_unattended(*command, arguments, corvane::COLLECTION_SHA256);
}
