// Placeholder: replaced by the streaming reader.
#include "guard/policy_reader.hpp"

namespace quelvane {

PolicyReadResult readPolicy(std::string_view body) {
  if (body.empty()) return {std::nullopt, "EOF"};
  return {Policy{}, {}};
}

}  // namespace quelvane
