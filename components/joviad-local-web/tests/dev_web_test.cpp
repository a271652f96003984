/*
 * Checks that a request path maps to a replaceable web file's name and content type, or to
 * nothing, by running a table of paths through one lookup.
 */
#include <gtest/gtest.h>

#include "joviad/local_web/dev_web/dev_web.hpp"

namespace joviad::local_web::dev_web {
namespace {

// The same file is found with or without a leading folder such as /web/ or /assets/, while
// unlisted names, other letter case and bare folders find nothing.
TEST(DevWebAsset, NamesOnlyTheReplaceableFiles) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> name;
    std::string_view type = {};
  };
  const Case cases[] = {
      {"/web/studio.js", "studio.js", "text/javascript"},
      {"/studio.js", "studio.js", "text/javascript"},
      {"//studio.js", "studio.js", "text/javascript"},
      {"/assets/qr-scanner.js", "qr-scanner.js", "text/javascript"},
      {"/assets/jsQR.js", "jsQR.js", "text/javascript"},
      {"/web/marketing.css", "marketing.css", "text/css"},
      {"/favicon.ico", "favicon.ico", "image/x-icon"},
      {"/apple-touch-icon.png", "apple-touch-icon.png", "image/png"},
      {"/web/icon.svg", "icon.svg", "image/svg+xml"},
      {"/web/fonts/Bungee-Regular.ttf", std::nullopt},  // no name holds a folder
      {"/assets/characters/azure", std::nullopt},
      {"/web/Studio.js", std::nullopt},                  // exact case
      {"/web/docs.js", std::nullopt},
      {"/", std::nullopt},
      {"/web/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = asset(c.path);
    // This assertion stops the test on a mismatch, so a found asset below is known to have an
    // expected name to dereference.
    ASSERT_EQ(found.has_value(), c.name.has_value()) << c.path;
    if (found) {
      EXPECT_EQ(found->first, *c.name) << c.path;
      EXPECT_EQ(found->second, c.type) << c.path;
    }
  }
}

}  // namespace
}  // namespace joviad::local_web::dev_web
