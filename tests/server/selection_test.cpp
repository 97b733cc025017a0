/*
 * Checks that parse_selection picks the strings out of the body's "ids" array, keeping order and
 * duplicates.
 */
#include "server/selection.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(ParseSelection, TakesTheStringElementsOfIdsInOrder) {
  struct Case {
    const char* body;
    std::vector<std::string> selection;
  };
  // Elements of other types are skipped one by one. A body that is not an object, or whose ids is
  // missing or not an array, gives an empty selection rather than an error.
  const Case cases[] = {
      {R"({"ids":["recipe-box","ledger-lens"]})", {"recipe-box", "ledger-lens"}},
      {R"({"ids":["a","a","b"]})", {"a", "a", "b"}},
      {R"({"ids":[1,"recipe-box",null,["x"],{"id":"y"},true,"z"]})", {"recipe-box", "z"}},
      {R"({"ids":[]})", {}},
      {R"({})", {}},
      {R"({"ids":"recipe-box"})", {}},
      {R"({"ids":{"0":"recipe-box"}})", {}},
      {R"({"ids":null})", {}},
      {R"(["recipe-box"])", {}},
      {R"("recipe-box")", {}},
      {R"(null)", {}},
      {R"({"IDS":["recipe-box"]})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_selection(Json::parse(c.body)), c.selection) << c.body;
}

}  // namespace
}  // namespace corvane
