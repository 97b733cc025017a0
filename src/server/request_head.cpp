/*
 * Finds where a request head ends and splits it into method, target and headers. The scan works on
 * the raw bytes after each read; parsing then runs once, on the length the scan returned. The
 * parsed head owns its strings, while header_value returns views into them that last only as long
 * as the head.
 */
#include "server/request_head.h"

#include "server/http_limits.h"
#include "util/text.h"

namespace corvane {

std::optional<std::string_view> header_value(const RequestHead& head, std::string_view lowercase_name) {
  for (const auto& [name, value] : head.headers)
    if (name == lowercase_name) return std::string_view(value);
  return std::nullopt;
}

HeadScanResult scan_head_end(std::string_view received, std::size_t searched) {
  static constexpr std::string_view kBlankLine = "\r\n\r\n";
  // The size test comes first: a blank line that arrives past the limit does not rescue it.
  if (received.size() > MAX_HEAD_BYTES) return {HeadScan::too_large, 0};
  if (received.size() < kBlankLine.size()) return {HeadScan::need_more, 0};
  // A match could start up to three bytes before the part not yet seen.
  const std::size_t from = searched > 3 ? searched - 3 : 0;
  // If 100 bytes were seen and they end in CR LF CR, the search starts at 97 and matches there
  // once the LF arrives, giving a head length of 101.
  const std::size_t at = received.find(kBlankLine, from);
  if (at == std::string_view::npos) return {HeadScan::need_more, 0};
  return {HeadScan::complete, at + kBlankLine.size()};
}

std::vector<std::string> split_request_line(std::string_view line) {
  return split_unicode_whitespace(line);
}

std::optional<std::pair<std::string, std::string>> parse_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // "Host : x" yields the name "host " with its space, which a lookup of "host" does not match.
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::pair{std::move(name), trim_unicode(line.substr(colon + 1))};
}

std::optional<RequestHead> parse_request_head(std::string_view head_bytes) {
  // Must outlive `lines`, whose views point into it.
  const std::string text = utf8_replace_invalid(head_bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    // Without an LF, `lf` is npos and the whole remainder becomes the last line.
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  }
  if (lines.empty()) return std::nullopt;

  auto pieces = split_request_line(lines.front());
  // The third piece is required but not kept.
  if (pieces.size() != 3) return std::nullopt;
  RequestHead head;
  head.method = std::move(pieces[0]);
  head.target = std::move(pieces[1]);
  // Lines without a colon, such as the blank one that ends the head, are skipped and do not fail
  // the parse.
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (auto header = parse_header_line(lines[i])) head.headers.push_back(std::move(*header));
  return head;
}

}  // namespace corvane
