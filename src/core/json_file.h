#pragma once
// Reading a JSON file whole. Safe from several threads.
#include <filesystem>

#include "util/json.h"

namespace corvane {

// The whole file as one JSON document. A read failure gives "{full path}: {system error text}",
// a parse failure the reader's description.
Result<Json> read_json_file(const std::filesystem::path& path);

}  // namespace corvane
