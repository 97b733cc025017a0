#include "server/connection.h"

namespace corvane {

void serve_connection(os::Socket connection, std::string, std::string, SharedContext) {
  connection.close();
}

}  // namespace corvane
