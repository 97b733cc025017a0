#include "server/actions.h"

#include <functional>
#include <system_error>
#include <thread>

#include "install/job_kinds.h"
#include "install/job_selection.h"
#include "server/response.h"
#include "server/selection.h"
#include "status/probe.h"
#include "status/recovery.h"

namespace corvane {
namespace {

void answer_result(os::Socket& connection, const Result<Json>& result) {
  if (result) write_response(connection, 200, CONTENT_TYPE_JSON, compact_text(*result));
  else write_error_response(connection, result.error());
}

// The test of `busy` and the close decision are one step: stop claims `busy` itself and never
// gives it back, so an install can be accepted either before (and stop refuses) or not at all.
// The flag that ends the process is set only after the answer has left and the connection is
// closed, so the page always receives its answer.
void answer_stop(os::Socket& connection, SetupContext& context) {
  auto claim = BusyClaim::try_claim(context.busy);
  if (!claim) {
    write_error_response(connection, "Wait for setup to finish before closing");
    return;
  }
  claim->hold_forever();
  write_response(connection, 200, CONTENT_TYPE_JSON, R"({"closed":true})");
  connection.close();
  context.stop_requested.store(true);
}

// Every job kind shares the check, the claim and the start. The page removes one tool at a time
// and never the directory tool (it goes only with the whole kit).
void answer_job(os::Socket& connection, const Json& body, const SharedContext& context, const JobKind& kind) {
  // The selection is checked before `busy` is claimed, so a bad one never touches the flag.
  auto selection = check_selection(kind, context->collection, parse_selection(body), false);
  if (!selection) {
    write_error_response(connection, selection.error());
    return;
  }
  auto claim = BusyClaim::try_claim(context->busy);
  if (!claim) {
    write_error_response(connection, "Setup is already working");
    return;
  }
  try {
    // The job thread owns the claim from here and releases it as its very last step.
    std::thread(run_job_thread, context, std::cref(kind), std::move(*selection), std::move(*claim)).detach();
  } catch (const std::system_error&) {
    // No job runs: the claim went with the thread's arguments, so `busy` is clear again.
    write_error_response(connection, std::string(kind.start_failure));
    return;
  }
  write_response(connection, 200, CONTENT_TYPE_JSON, R"({"started":true})");
}

void answer_probe(os::Socket& connection, const Json& body, SetupContext& context) {
  if (context.busy.load()) {
    write_error_response(connection, "Wait for setup to finish");
    return;
  }
  const Json& id = member(body, "id");
  const std::string tool_id = id.is_string() ? id.get<std::string>() : std::string();
  auto checked = check_tool_connection(context, tool_id);
  if (checked) {
    write_response(connection, 200, CONTENT_TYPE_JSON, compact_text(*checked));
  } else if (checked.error().needs_repair) {
    // The page offers the repair for a copy that no longer matches the kit.
    write_response(connection, 400, CONTENT_TYPE_JSON,
                   compact_text(Json{{"error", checked.error().message}, {"needsRepair", true}}));
  } else {
    write_error_response(connection, checked.error().message);
  }
}

}  // namespace

void answer_action(os::Socket& connection, std::string_view route, const Json& body,
                   const SharedContext& context) {
  if (const JobKind* kind = find_job_kind(route)) answer_job(connection, body, context, *kind);
  else if (route == "probe") answer_probe(connection, body, *context);
  else if (route == "recover") answer_result(connection, recover_interrupted_lock(*context));
  else if (route == "stop") answer_stop(connection, *context);
  else write_error_response(connection, "Unknown action");
}

}  // namespace corvane
