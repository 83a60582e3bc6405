// The routes of the page at the agent's address: GET /stats (the figures,
// for the page and any other tool) and the page's own files, served with a
// content security policy that lets them load nothing but the agent's own
// scripts, styles and API.
#pragma once

#include <string_view>
#include <vector>

#include "control/http_server.hpp"

namespace quelvane {

struct ControlContext;

// The headers every page file is served with.
inline constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// /stats, then / and /ui/<file> for each file of the page.
// `ctx` must outlive the server.
std::vector<Route> makePageRoutes(ControlContext& ctx);

}  // namespace quelvane
