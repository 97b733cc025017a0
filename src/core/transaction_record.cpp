/*
 * Turns the record of one change attempt into JSON and back. The two directions share their member
 * names, so a key renamed in one must be renamed in the other. Reading replaces each unusable
 * member by itself and keeps the rest.
 */
#include "core/transaction_record.h"

namespace corvane {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::optional<std::string> text_member(const Json& record, const char* key) {
  const Json& value = member(record, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

Json TransactionRecord::to_json() const {
  Json record = {{"at", at},
                 {"id", id},
                 {"kind", kind},
                 {"selector", selector},
                 {"previous", previous},
                 {"previousMarketplaceRoot", optional_text(previous_root)},
                 {"stagedRoot", optional_text(staged_root)},
                 {"state", state}};
  // Left out when unset, while the two roots above are written as null; text_member reads both
  // forms back as unset.
  if (error) record["error"] = *error;
  if (rollback) record["rollback"] = *rollback;
  return record;
}

TransactionRecord TransactionRecord::from_json(const Json& record) {
  TransactionRecord read;
  const Json& at = member(record, "at");
  // A negative, fractional or text time reads as 0.
  read.at = at.is_number_unsigned() ? at.get<std::uint64_t>() : 0;
  read.kind = text_member(record, "kind").value_or(std::string(TRANSACTION_INSTALL));
  read.id = text_member(record, "id").value_or("");
  read.selector = member(record, "selector");
  read.previous = member(record, "previous");
  read.previous_root = text_member(record, "previousMarketplaceRoot");
  read.staged_root = text_member(record, "stagedRoot");
  // A missing state reads as empty, not as the "prepared" that a new record starts with.
  read.state = text_member(record, "state").value_or("");
  read.error = text_member(record, "error");
  read.rollback = text_member(record, "rollback");
  return read;
}



}  // namespace corvane
