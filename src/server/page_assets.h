#pragma once
// The page's files, compiled into the program from src/server/page/.
#include <optional>
#include <string_view>

namespace corvane {

// The bytes of the page file `name` ("index.html", "app.js", "style.css", "icon.png").
std::optional<std::string_view> page_asset(std::string_view name);

}  // namespace corvane
