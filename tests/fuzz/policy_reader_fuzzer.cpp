// Fuzz target: any bytes as the body of POST /policy. The reader either
// refuses the body with a one-line message (the 400 answer) or gives a
// stored policy whose text is the writer's encoding of what it holds and
// reads back to the same policy.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "guard/json_writer.hpp"
#include "guard/policy.hpp"
#include "guard/policy_reader.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "policy reader: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The stored policy's text reads back to a policy written the same way, and
// the record it stands for is written to the same text.
void expectRoundTrip(const quelvane::PolicySnapshot& policy) {
  const std::string written(policy.json());
  if (quelvane::toJson(quelvane::policyRecord(policy)) != written) fail("the stored text is not the writer's", written);
  const quelvane::PolicyReadResult back = quelvane::readPolicy(written);
  if (!back.policy) fail("the written policy is refused", back.error + " in " + written);
  if (back.policy->json() != written) fail("the written policy reads back different", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const quelvane::PolicyReadResult read = quelvane::readPolicy(body);
  if (!read.policy) {
    if (read.error.empty()) fail("refused without a message", body);
    if (read.error.find_first_of("\r\n") != std::string::npos) fail("message of more than one line", read.error);
    return 0;
  }
  if (!read.error.empty()) fail("a policy together with an error", read.error);
  expectRoundTrip(*read.policy);
  return 0;
}
