#include "install/package_preparation.h"

#include "collection/package_copy.h"
#include "install/kit_files.h"
#include "platform/os.h"

namespace corvane {

Result<std::filesystem::path> prepare_package_copy(SetupContext& context, const Json& tool, std::string_view id) {
  // The bytes live only in this scope: a package is not held in memory through the host phase.
  auto files = obtain_verified_files(context, tool, id);
  if (!files) return fail(files.error());
  return ensure_package_copy(context.data_dir, tool, id, *files);
}

bool package_copy_ready(const std::filesystem::path& package_folder) {
  return os::is_directory(package_folder) &&
         os::exists(os::path_from_text(os::path_to_text(package_folder) + COMPLETE_COPY_SUFFIX));
}

Result<std::filesystem::path> ready_package_copy(SetupContext& context, const Json& tool, std::string_view id,
                                                 const std::filesystem::path& package_folder) {
  if (package_copy_ready(package_folder)) return package_folder;
  return prepare_package_copy(context, tool, id);
}

}  // namespace corvane
