// The routes of the block lists: GET /lists, and GET, PUT and DELETE
// /lists/{name}.
#pragma once

#include <memory>
#include <vector>

#include "control/http_server.hpp"

namespace quelvane {

class ListStore;
class State;

// `store` must outlive the server.
std::vector<Route> makeListRoutes(State& state, ListStore& store);

}  // namespace quelvane
