/*
 * Packs a tool's file list into one binary value and reads it back, beside a plain walk of the
 * JSON array form. CompactFilesBuilder appends one variable-length record per accepted entry, and
 * finish wraps them under the subtype by which readers recognise the form. The records have no
 * index, so counting and visiting start at the first and hop by each stored path length. A visited
 * ListedFile only points into the tool's JSON; its texts are built when asked for.
 */
#include "collection/listed_files.h"

#include <algorithm>

namespace corvane {
namespace {

// Marks the compact form among binary values. Its bytes are, per file: the digest's 32 bytes,
// the path's length in two bytes (low first), the path.
constexpr std::uint64_t COMPACT_SUBTYPE = 0x46;
constexpr std::size_t DIGEST_SIZE = 32;
constexpr std::size_t MAX_PATH_SIZE = 0xFFFF;
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 2 * DIGEST_SIZE &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Needs a character is_lower_hex_digest accepts: '9' sorts before 'a', so one comparison separates
// the ranges, and 'c' gives 99 - 97 + 10 = 12.
std::uint8_t hex_value(char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

}  // namespace

bool CompactFilesBuilder::add(const Json& entry) {
  const Json& path = member(entry, "path");
  const Json& sha256 = member(entry, "sha256");
  if (!path.is_string() || !sha256.is_string()) return false;
  const std::string& path_text = path.get_ref<const std::string&>();
  const std::string& digest = sha256.get_ref<const std::string&>();
  // Every check precedes the first append, so a refused entry leaves no partial record to shift
  // the later ones.
  if (path_text.size() > MAX_PATH_SIZE || !is_lower_hex_digest(digest)) return false;
  for (std::size_t i = 0; i < digest.size(); i += 2)
    bytes_.push_back(static_cast<std::uint8_t>(hex_value(digest[i]) << 4 | hex_value(digest[i + 1])));
  // A 300-byte path (0x012C) is stored as 0x2C, 0x01.
  bytes_.push_back(static_cast<std::uint8_t>(path_text.size() & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>(path_text.size() >> 8));
  bytes_.insert(bytes_.end(), path_text.begin(), path_text.end());
  return true;
}

Json CompactFilesBuilder::finish() {
  bytes_.shrink_to_fit();
  Json value = Json::binary(std::move(bytes_), COMPACT_SUBTYPE);
  // Assigned afresh so the next list starts empty, whatever the move left behind.
  bytes_ = {};
  return value;
}

Result<std::string> ListedFile::path() const {
  if (entry_) return required_string(*entry_, "path");
  return std::string(path_);
}

Result<std::string> ListedFile::sha256() const {
  if (entry_) return required_string(*entry_, "sha256");
  std::string hex;
  hex.reserve(2 * sha256_.size());
  for (const char byte : sha256_) {
    // A char may be signed; uncast, byte 0xA7 could be negative and index outside HEX_DIGITS. As
    // 167 it gives "a7".
    const auto value = static_cast<std::uint8_t>(byte);
    hex += HEX_DIGITS[value >> 4];
    hex += HEX_DIGITS[value & 0xF];
  }
  return hex;
}

bool is_compact_listed_files(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == COMPACT_SUBTYPE;
}

bool lists_files(const Json& tool) {
  const Json& files = member(tool, "files");
  return files.is_array() || is_compact_listed_files(files);
}

std::size_t listed_file_count(const Json& tool) {
  const Json& files = member(tool, "files");
  if (files.is_array()) return files.size();
  if (!is_compact_listed_files(files)) return 0;
  std::size_t count = 0;
  const auto& bytes = files.get_binary();
  // With 34 bytes left, both length bytes can be read; an empty path takes exactly those 34, a
  // 10-byte path moves on by 44.
  for (std::size_t at = 0; at + DIGEST_SIZE + 2 <= bytes.size(); ++count)
    at += DIGEST_SIZE + 2 + (bytes[at + DIGEST_SIZE] | (std::size_t{bytes[at + DIGEST_SIZE + 1]} << 8));
  return count;
}

Result<void> for_each_listed_file(const Json& tool, const std::function<Result<void>(const ListedFile&)>& visit) {
  const Json& files = member(tool, "files");
  // Refilled for each file, so a visitor that needs a text after its call must copy it out.
  ListedFile file;
  if (files.is_array()) {
    for (const Json& entry : files) {
      file.entry_ = &entry;
      if (auto visited = visit(file); !visited) return visited;
    }
    return {};
  }
  if (!is_compact_listed_files(files)) return {};
  const auto& bytes = files.get_binary();
  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (std::size_t at = 0; at + DIGEST_SIZE + 2 <= bytes.size();) {
    const std::size_t size = bytes[at + DIGEST_SIZE] | (std::size_t{bytes[at + DIGEST_SIZE + 1]} << 8);
    file.sha256_ = std::string_view(data + at, DIGEST_SIZE);
    file.path_ = std::string_view(data + at + DIGEST_SIZE + 2, size);
    at += DIGEST_SIZE + 2 + size;
    if (auto visited = visit(file); !visited) return visited;
  }
  return {};
}

}  // namespace corvane
