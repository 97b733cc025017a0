#pragma once
// Facts about the running system for a support report, and the console of an unattended run.
#include <string>

namespace corvane::os {

// The operating system's name and version, for example "Windows 10.0.19045" or
// "Linux 6.1.0-18-amd64 x86_64"; "unknown" when it cannot be read. Safe from several threads.
std::string operating_system_text();

// For a program started from a console to run one command and end: makes standard output and
// standard error reach that console. A Windows GUI program has no console of its own; it attaches
// to its parent's and reopens each standard stream that the parent did not hand it already
// (a stream redirected to a file or pipe is kept). Nothing on POSIX, whose streams are always
// inherited. Call once, from the main thread, before the first output.
void attach_parent_console();

}  // namespace corvane::os
