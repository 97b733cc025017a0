#include "install/kit_files.h"

#include "collection/relative_path.h"
#include "install/download.h"
#include "platform/os.h"

namespace corvane {

Result<VerifiedFiles> obtain_verified_files(SetupContext& context, const Json& tool, std::string_view id) {
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());
  auto relative = check_relative_path(*payload);
  if (!relative) return fail(relative.error());
  // The manifest's text is UTF-8; a plain string would be read in the C library's code page.
  if (os::is_directory(context.kit_dir / os::path_from_text(*relative))) return verify_payload(context.kit_dir, tool);
  return download_package(context, tool, id);
}

}  // namespace corvane
