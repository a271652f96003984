#include "joviad/local_web/docs_pages.hpp"

#include <algorithm>
#include <array>

#include "joviad/local_web/public_origin.hpp"
#include "local_web_built.hpp"

namespace joviad::local_web::docs_pages {

namespace {

// The pages, in the documentation menu's order.
constexpr std::array<std::string_view, 24> kPages{
    "",          "share",     "playbook", "engines", "lifecycle",     "skiff",       "love",   "bevy",
    "rust",      "godot",     "unity",    "unreal",  "lobbies",       "c",           "other-engines",
    "controllers", "faces",   "phone-screens", "performance", "testing", "publishing", "store-clip",
    "settings",  "protocol"};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::optional<std::string> page(std::string_view name) {
  if (std::ranges::find(kPages, name) == kPages.end()) return std::nullopt;
  auto file = local_web_built::find("docs/" + std::string(name.empty() ? "index" : name) + ".html");
  if (!file) return std::nullopt;
  std::string html(*file);
  replace_all(html, "<body>", R"(<body data-local="true">)");
  replace_all(html, R"(href="/developers)", std::string(R"(href=")") + std::string(kPublicOrigin) + "/developers");
  return html;
}

net::HttpResponse serve_docs(std::string_view name) {
  if (name == "llms.txt" || name == "llms-full.txt") {
    net::HttpResponse response;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.static_body = local_web_built::find("docs/" + std::string(name)).value_or("");
    return response;
  }
  auto html = page(name);
  if (!html) return net::HttpResponse::empty(404);
  return net::HttpResponse::with_body(200, "text/html; charset=utf-8", std::move(*html));
}

}  // namespace joviad::local_web::docs_pages
