/*
 * Takes a parsed request to its answer. The guard runs first, then the token prefix is taken off
 * the target, and only then does the method decide: GET serves page files, the state or the
 * report, while POST reads a JSON body and hands it to answer_action. A request refused at one
 * step goes no further.
 */
#include "server/routes.h"

#include <array>

#include "server/actions.h"
#include "server/guard.h"
#include "server/page_assets.h"
#include "server/request_body.h"
#include "server/response.h"
#include "server/token_prefix.h"
#include "status/state_snapshot.h"
#include "status/support_report.h"
#include "util/json.h"

namespace corvane {
namespace {

struct StaticFile {
  std::string_view route;
  std::string_view file;
  std::string_view content_type;
};

// The requested route is only compared with this table and not used as a file name itself, so a
// page file needs an entry here to be served.
constexpr std::array<StaticFile, 4> kStaticFiles{{
    {"", "index.html", "text/html; charset=utf-8"},
    {"app.js", "app.js", "application/javascript"},
    {"style.css", "style.css", "text/css"},
    {"icon.png", "icon.png", "image/png"},
}};

void answer_get(os::Socket& connection, std::string_view route, SetupContext& context) {
  for (const StaticFile& file : kStaticFiles) {
    if (route != file.route) continue;
    if (auto bytes = page_asset(file.file)) {
      write_response(connection, 200, file.content_type, *bytes);
      return;
    }
    // A listed file without bytes ends in the 404 below, since its route matches neither "state"
    // nor "report".
    break;
  }
  if (route == "state") {
    write_response(connection, 200, CONTENT_TYPE_JSON, compact_text(build_state_snapshot(context)));
    return;
  }
  // The support report as the page copies it, the same text "--report" prints.
  if (route == "report") {
    write_response(connection, 200, "text/plain; charset=utf-8", build_support_report(context));
    return;
  }
  write_text_response(connection, 404, "Not found");
}

void answer_post(os::Socket& connection, const RequestHead& head, std::string& received,
                 std::size_t body_offset, std::string_view route, const SharedContext& context) {
  // Exactly the media type: no parameters, letter case significant (the value is trimmed).
  if (header_value(head, "content-type") != "application/json") {
    // Refused before the body is read. A missing header also compares unequal and ends here.
    write_text_response(connection, 415, "JSON required");
    return;
  }
  auto body = read_request_body(connection, head, received, body_offset);
  if (!body) return;  // answered 413, or to be closed unanswered
  auto document = parse_json(*body);
  if (!document) {
    write_text_response(connection, 400, "Invalid JSON");
    return;
  }
  // The route is not checked before this point, so an unknown action is refused only after its
  // body has been read and parsed.
  answer_action(connection, route, *document, context);
}

}  // namespace

void handle_request(os::Socket& connection, const RequestHead& head, std::string& received,
                    std::size_t body_offset, std::string_view access_token,
                    std::string_view origin, const SharedContext& context) {
  // Ahead of the token test, so a request from a foreign page gets 403 whether or not its token is
  // right.
  if (!guard_request(head, origin)) {
    write_text_response(connection, 403, "Local setup access only");
    return;
  }
  const auto route = route_after_prefix(head.target, access_token);
  if (!route) {
    // The same answer as for an unknown GET route under the right token.
    write_text_response(connection, 404, "Not found");
    return;
  }
  // GET needs the context only during the call, but POST passes the shared pointer on, because a
  // job thread keeps its own copy after this request has ended.
  if (head.method == "GET") answer_get(connection, *route, *context);
  else if (head.method == "POST") answer_post(connection, head, received, body_offset, *route, context);
  else write_text_response(connection, 405, "Unsupported method");
}

}  // namespace corvane
