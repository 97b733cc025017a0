// Corvane Tools Setup: installs a kit of local tools into the desktop host as plugins.
#include "app/startup.h"
#include "platform/os.h"

namespace corvane {
extern const char* const COLLECTION_SHA256;  // generated from the kit the program is built for
}

int main(int argc, char** argv) {
  corvane::os::init_process();
  corvane::run_setup(corvane::os::command_line_arguments(argc, argv), corvane::COLLECTION_SHA256);
}
