#pragma once
// How one tool of the work list ended: complete or failed, with the sentence the page shows.
#include <string>
#include <string_view>

#include "core/job_record.h"

namespace corvane {

struct ToolResult {
  bool failed = false;
  std::string message;

  static ToolResult complete(std::string text) { return {false, std::move(text)}; }
  static ToolResult failure(std::string text) { return {true, std::move(text)}; }
  std::string_view status() const { return failed ? EVENT_FAILED : EVENT_COMPLETE; }
};

}  // namespace corvane
