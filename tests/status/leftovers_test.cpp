// Leftovers are recognised by the very names the writers give them (core/data_files.h), and
// nothing a later run uses is taken for one.
#include "status/leftovers.h"

#include <gtest/gtest.h>

#include "core/data_files.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(Leftovers, AreRecognisedFromTheNamesTheirWritersGive) {
  test::TempDir home;
  const fs::path data = home.path();
  const std::string random = "0a1b2c";
  // What runs leave behind, named as the writers name them.
  const std::vector<fs::path> leftovers = {
      packages_dir(data) / staging_name(random),
      packages_dir(data) / set_aside_name("ledger-lens-1.4.0-0123456789ab", random),
      downloads_dir(data) / staging_name(random),
      downloads_dir(data) / set_aside_name(download_cache_name("ledger-lens", std::string(64, 'f')), random),
      data / record_temporary_name(random),
      data / lock_record_temporary_name(random),
      transactions_dir(data) / record_temporary_name(random),
      recovery_dir(data) / record_temporary_name(random),
      data / "receipt-0a1b.tmp",  // as earlier setups named a receipt being written
  };
  // What later runs use, beside them.
  const std::vector<fs::path> kept = {
      packages_dir(data) / "ledger-lens-1.4.0-0123456789ab",
      packages_dir(data) / (std::string("ledger-lens-1.4.0-0123456789ab") + COMPLETE_COPY_SUFFIX),
      downloads_dir(data) / download_cache_name("ledger-lens", std::string(64, 'f')),
      lock_record_path(data),
      install_lock_file_path(data),
      receipt_path(data, "corvane-tools"),
      shared_receipt_path(data),
      data / recovered_lock_name(random),
      transactions_dir(data) / transaction_record_name("ledger-lens", random),
      recovery_dir(data) / recovery_record_name(random),
      logs_dir(data) / "setup-20261217-033538-7.log",
      kept_setup_dir(data) / "corvane-tools" / "collection.json",
  };
  for (const fs::path& path : leftovers) test::write_file(path, "12345");
  for (const fs::path& path : kept) test::write_file(path, "kept");

  std::vector<fs::path> found;
  for (const Leftover& leftover : find_leftovers(data)) {
    found.push_back(leftover.path);
    EXPECT_EQ(leftover.bytes, 5u) << leftover.name;
    EXPECT_EQ(data / leftover.name, leftover.path);
  }
  std::vector<fs::path> expected = leftovers;
  std::ranges::sort(expected);
  std::ranges::sort(found);
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace corvane
