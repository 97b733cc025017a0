#pragma once
// The transaction record: one JSON file per attempt to change one tool in the host, in
// "transactions/{id}-{random}.json" under the data directory. The job writes it before its first
// host command and again when the attempt ends; the support report reads the newest per tool.
// Records are never deleted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_files.h"
#include "util/json.h"

namespace corvane {

// "kind": what the attempt does to the tool.
inline constexpr std::string_view TRANSACTION_INSTALL = "install";
inline constexpr std::string_view TRANSACTION_REMOVE = "remove";
inline constexpr std::string_view TRANSACTION_REPAIR = "repair";

// "state": "prepared" before the first host command; then "installed", "removed" or "repaired"
// when the forward step was confirmed, or "failed" with "error" and "rollback".
inline constexpr std::string_view TRANSACTION_PREPARED = "prepared";
inline constexpr std::string_view TRANSACTION_INSTALLED = "installed";
inline constexpr std::string_view TRANSACTION_REMOVED = "removed";
inline constexpr std::string_view TRANSACTION_REPAIRED = "repaired";
inline constexpr std::string_view TRANSACTION_FAILED = "failed";

struct TransactionRecord {
  std::uint64_t at = 0;
  std::string kind{TRANSACTION_INSTALL};
  std::string id;
  Json selector;                      // the tool's "selector" as the manifest has it
  Json previous;                      // the host's entry before the attempt, or null
  std::optional<std::string> previous_root;  // that entry's marketplace folder
  std::optional<std::string> staged_root;    // the package folder an install or a repair registers
  std::string state{TRANSACTION_PREPARED};
  std::optional<std::string> error;
  std::optional<std::string> rollback;

  // The record's JSON: "at", "error" and "rollback" (only when set), "id", "kind", "previous",
  // "previousMarketplaceRoot", "selector", "stagedRoot" (null when unset), "state".
  Json to_json() const;

  // Reads what a writer of any version left: members of the wrong type read as unset, a record
  // written before records had a kind reads as an install. Never fails.
  static TransactionRecord from_json(const Json& record);
};

}  // namespace corvane
