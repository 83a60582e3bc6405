#include "capture/dns_question.hpp"

#include <algorithm>
#include <charconv>

#include "guard/dns_name.hpp"

namespace quelvane {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxWireName = 255;
// The longest presentation form: each of the 254 bytes of a name before its
// root byte is written as at most four characters (a label's length byte
// as a dot, its other bytes as \DDD at worst).
constexpr size_t kMaxText = 4 * (kMaxWireName - 1);

uint16_t be16(std::span<const uint8_t> p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }

// Writes byte `c` of a label in presentation form at `out`; returns the
// position after it.
char* putNameByte(char* out, uint8_t c) {
  if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
    *out++ = static_cast<char>(c);
  } else if (c == '.') {
    *out++ = '\\';
    *out++ = '.';
  } else {
    *out++ = '\\';
    *out++ = static_cast<char>('0' + c / 100);
    *out++ = static_cast<char>('0' + c / 10 % 10);
    *out++ = static_cast<char>('0' + c % 10);
  }
  return out;
}

}  // namespace

bool readDnsQuestion(std::span<const uint8_t> message, DnsQuestion& question, std::string& name) {
  name.clear();
  if (message.size() < kHeader) return false;
  const uint8_t flags = message[2];
  const bool response = flags & 0x80;
  const unsigned opcode = flags >> 3 & 0x0f;
  if (response || opcode != 0 || be16(message, 4) == 0) return false;

  // The name, label by label, into a buffer of the longest form, so that
  // `name` is written once and only grows when its capacity is too small.
  char text[kMaxText];
  char* out = text;
  size_t at = kHeader;
  size_t wire = 1;  // the root's zero byte
  for (;;) {
    if (at >= message.size()) return false;
    const uint8_t length = message[at++];
    if (length == 0) break;
    // Compression pointers (0xC0) and the obsolete extended label types
    // (0x40, 0x80) both have a high bit set; every plain label is shorter.
    if (length > kMaxLabel) return false;
    wire += 1 + length;
    if (wire > kMaxWireName || message.size() - at < length) return false;
    if (out != text) *out++ = '.';
    for (size_t i = 0; i < length; ++i) out = putNameByte(out, message[at + i]);
    at += length;
  }
  if (message.size() - at < 4) return false;

  question.id = be16(message, 0);
  question.recursionDesired = flags & 0x01;
  question.type = be16(message, at);
  question.qclass = be16(message, at + 2);
  question.end = at + 4;
  if (out == text) {
    name.assign(1, '.');
  } else {
    name.assign(text, static_cast<size_t>(out - text));
  }
  return true;
}

std::string_view dnsTypeText(uint16_t type, char (&buffer)[16]) {
  const std::string_view mnemonic = dnsTypeMnemonic(type);
  if (!mnemonic.empty()) return mnemonic;
  std::copy_n("TYPE", 4, buffer);
  const auto end = std::to_chars(buffer + 4, buffer + sizeof buffer, type).ptr;
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace quelvane
