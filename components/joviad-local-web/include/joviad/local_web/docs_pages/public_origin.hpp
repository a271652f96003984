// The product's public site: the onboarding hand-off sends the host's
// browser there and the documentation's links into the developer portal
// point there. (The cloud bridge talks only to the origin JOVIAD_CLOUD_URL
// names; without one the night is offline.)
// The one place this value is written: the build (public_origin.mjs) reads
// it from here into the documentation, the phone's page and the page
// scripts (web/public_site.js).
#pragma once

#include <string_view>

namespace joviad::local_web {

inline constexpr std::string_view kPublicOrigin = "https://tavelo.app";

}  // namespace joviad::local_web
