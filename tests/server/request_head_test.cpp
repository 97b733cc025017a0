/*
 * Follows a request head from received bytes to looked-up headers. scan_head_end finds where the
 * head ends or asks for more, parse_request_head then splits it into request line and headers, and
 * header_value reads one header by its lowercase name. split_request_line and parse_header_line
 * are the steps for a single line and are also tested alone. The scan is strict about CRLF CRLF,
 * while the parser accepts bare line feeds between lines.
 */
#include "server/request_head.h"

#include <gtest/gtest.h>

#include <string>

#include "server/http_limits.h"

namespace corvane {
namespace {

TEST(ScanHeadEnd, FindsTheFirstBlankLineAndCountsItIntoTheHead) {
  auto scan = scan_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\n");
  EXPECT_EQ(scan.state, HeadScan::complete);
  // 14 bytes of request line, 2 for its CRLF, 4 for "A: b" and 4 for the closing CRLF CRLF make
  // 24; the body and its own blank line are not counted.
  EXPECT_EQ(scan.head_length, 24u);

  EXPECT_EQ(scan_head_end("\r\n\r").state, HeadScan::need_more);
  EXPECT_EQ(scan_head_end("GET / HTTP/1.1\n\n").state, HeadScan::need_more);  // bare LFs do not end it
  EXPECT_EQ(scan_head_end("\r\n\r\n").head_length, 4u);
}

TEST(ScanHeadEnd, ResumedSearchFindsASequenceSplitAcrossReads) {
  const std::string received = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Whichever read brought the last bytes of the sequence, the resumed search finds it.
  for (std::size_t searched = 0; searched < received.size(); ++searched) {
    // The second argument is how much was searched before. With 26 of the 27 bytes searched, the
    // sequence still starts at 23, so the search must step back three bytes or miss it.
    auto scan = scan_head_end(received, searched);
    EXPECT_EQ(scan.state, HeadScan::complete) << searched;
    EXPECT_EQ(scan.head_length, received.size()) << searched;
  }
}

TEST(ScanHeadEnd, LimitIsOnEverythingReceivedAndTestedBeforeTheSearch) {
  std::string exactly(MAX_HEAD_BYTES - 4, 'a');
  exactly += "\r\n\r\n";
  ASSERT_EQ(exactly.size(), 32768u);
  EXPECT_EQ(scan_head_end(exactly).state, HeadScan::complete);

  // The blank line is there, but one byte more has been received in total.
  EXPECT_EQ(scan_head_end(exactly + "x").state, HeadScan::too_large);
  // A head that ended early is still refused once the read brought too much.
  std::string early = "GET / HTTP/1.1\r\n\r\n" + std::string(MAX_HEAD_BYTES, 'b');
  EXPECT_EQ(scan_head_end(early).state, HeadScan::too_large);
  // Exactly the limit without a blank line still asks for more; only a byte beyond it is too
  // large.
  EXPECT_EQ(scan_head_end(std::string(MAX_HEAD_BYTES, 'c')).state, HeadScan::need_more);
}

TEST(SplitRequestLine, CountsPiecesAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string line;
    std::vector<std::string> pieces;
  };
  // Blanks at either end and runs of them give no empty pieces, so an empty line has none at all.
  const Case cases[] = {
      {"GET /t/ HTTP/1.1", {"GET", "/t/", "HTTP/1.1"}},
      {"GET  /t/   HTTP/1.1", {"GET", "/t/", "HTTP/1.1"}},
      {"GET\t/t/\tHTTP/1.1", {"GET", "/t/", "HTTP/1.1"}},
      {"  GET /t/ HTTP/1.1 ", {"GET", "/t/", "HTTP/1.1"}},
      {"GET\xC2\xA0/t/\xE3\x80\x80HTTP/1.1", {"GET", "/t/", "HTTP/1.1"}},  // no-break and ideographic space
      {"GET /t/a b HTTP/1.1", {"GET", "/t/a", "b", "HTTP/1.1"}},
      {"GET /t/", {"GET", "/t/"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_request_line(c.line), c.pieces) << c.line;
}

// A blank inside the target makes a fourth piece, so such a request is refused rather than cut
// short.
TEST(ParseRequestHead, RequiresExactlyThreePiecesOnTheRequestLine) {
  EXPECT_TRUE(parse_request_head("GET  /t/\tHTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(parse_request_head("GET\xE2\x80\x83/t/ HTTP/1.1\r\n\r\n"));  // em space
  EXPECT_FALSE(parse_request_head("GET /t/a b HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(parse_request_head("GET /t/\r\n\r\n"));
  EXPECT_FALSE(parse_request_head("\r\n\r\n"));
  EXPECT_FALSE(parse_request_head("\r\nGET /t/ HTTP/1.1\r\n\r\n"));  // the first line counts
}

TEST(ParseRequestHead, KeepsMethodAndTargetAsSentAndHeadersInOrder) {
  auto head = parse_request_head(
      "get /t/state?x=%41 HTTP/1.1\r\n"
      "Host: 127.0.0.1:80\r\n"
      "X-Dup: one\r\n"
      "no colon here\r\n"
      "X-DUP:two\r\n"
      "\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "get");
  EXPECT_EQ(head->target, "/t/state?x=%41");
  // The line without a colon is dropped without failing the head, and repeated names stay as
  // separate entries in the order sent.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"host", "127.0.0.1:80"}, {"x-dup", "one"}, {"x-dup", "two"}};
  EXPECT_EQ(head->headers, expected);
  EXPECT_EQ(header_value(*head, "x-dup"), "one");  // the first counts
  EXPECT_EQ(header_value(*head, "X-Dup"), std::nullopt);  // lookups use the lowercase name
  EXPECT_EQ(header_value(*head, "missing"), std::nullopt);
}

TEST(ParseRequestHead, LinesEndAtLineFeedsWithOrWithoutCarriageReturn) {
  auto head = parse_request_head("POST /t/ HTTP/1.1\nContent-Type: application/json\r\nA: 1\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(header_value(*head, "content-type"), "application/json");
  EXPECT_EQ(header_value(*head, "a"), "1");
}

// The stray FF and the cut-off C3 each become one U+FFFD, EF BF BD in UTF-8, and the head still
// parses.
TEST(ParseRequestHead, InvalidUtf8BecomesReplacementCharacters) {
  auto head = parse_request_head("GET /t/\xFF HTTP/1.1\r\nX: \xC3\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->target, "/t/\xEF\xBF\xBD");
  EXPECT_EQ(header_value(*head, "x"), "\xEF\xBF\xBD");
}

TEST(ParseHeaderLine, LowercasesAsciiNamesTrimsValuesOnly) {
  struct Case {
    std::string line;
    std::string name;
    std::string value;
  };
  // Values lose Unicode white space at both ends, such as the no-break space, but keep inner runs.
  // Names are not trimmed, so a blank before the colon or at the start makes a name that lookups
  // miss.
  const Case cases[] = {
      {"Content-Length: 5", "content-length", "5"},
      {"CONTENT-TYPE:\tapplication/json  ", "content-type", "application/json"},
      {"Content-Length : 5", "content-length ", "5"},  // the blank stays part of the name
      {" Host: a", " host", "a"},
      {"X-\xC3\x84: v", "x-\xC3\x84", "v"},  // only A to Z change
      {"Origin: http://a:1", "origin", "http://a:1"},  // first colon splits
      {"Empty:", "empty", ""},
      {"Spaces:  \xC2\xA0 inner  value \xE2\x80\x83", "spaces", "inner  value"},
  };
  for (const Case& c : cases) {
    auto header = parse_header_line(c.line);
    ASSERT_TRUE(header) << c.line;
    EXPECT_EQ(header->first, c.name) << c.line;
    EXPECT_EQ(header->second, c.value) << c.line;
  }
  // No colon means no header at all, unlike "Empty:", which is a header with an empty value.
  EXPECT_FALSE(parse_header_line("no colon"));
  EXPECT_FALSE(parse_header_line(""));
}

}  // namespace
}  // namespace corvane
