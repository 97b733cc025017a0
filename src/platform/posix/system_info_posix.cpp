/*
 * Joins uname's system name, release and machine with single spaces, giving "unknown" when uname
 * fails.
 */
#include "platform/system_info.h"

#include <sys/utsname.h>

namespace corvane::os {

std::string operating_system_text() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

void attach_parent_console() {}

}  // namespace corvane::os
