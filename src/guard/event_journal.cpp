#include "guard/event_journal.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "guard/block_recycler.hpp"
#include "guard/prefetch.hpp"

namespace quelvane {

namespace {

// A record: TS as its 8 bytes, the numbers as zigzag varints, the owner's
// pid as a varint, each text as its length (a varint) and its bytes, in the
// order of these tables. The owner's user id is not kept: the stream does
// not show it.
constexpr int64_t Event::*kNumbers[] = {&Event::SrcPort, &Event::DstPort, &Event::Type, &Event::Code};
constexpr std::string Event::*kTexts[] = {&Event::Direction, &Event::Src,      &Event::Dst,  &Event::Protocol,
                                          &Event::Action,    &Event::Provider, &Event::Rule, &Event::DnsName,
                                          &Event::DnsType,   &Event::List,     &Event::Process, &Event::User,
                                          &Event::Service};
constexpr size_t kMaxVarint = 10;
// Texts this short are copied as a whole word pair, their bytes and what
// follows them in the string's own storage (which has room for that many):
// one pair of moves in place of a call. The record that follows overwrites
// the excess.
constexpr size_t kShortText = 16;
// The most a record takes besides the bytes of its texts, with room for the
// excess of a short text's copy.
constexpr size_t kMaxFixed =
    sizeof(double) + (std::size(kNumbers) + 1 + std::size(kTexts)) * kMaxVarint + kShortText;

char* putVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

uint64_t getVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<uint8_t>(*p++);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return v;
  }
}

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

size_t textBytes(const Event& event) {
  size_t n = 0;
  for (const auto text : kTexts) n += (event.*text).size();
  return n;
}

}  // namespace

EventJournal::Block::Block(size_t bytes) : bytes_(new char[bytes]), capacity_(bytes) {}

EventJournal::Block::~Block() = default;

bool EventJournal::Block::write(const Event& event) {
  const size_t n = filled_.load(std::memory_order_relaxed);
  if (n == kBlockEvents || capacity_ - used_ < kMaxFixed + textBytes(event)) return false;
  char* const start = bytes_.get() + used_;
  char* p = start;
  std::memcpy(p, &event.TS, sizeof event.TS);
  p += sizeof event.TS;
  for (const auto number : kNumbers) p = putVarint(p, zigzag(event.*number));
  p = putVarint(p, event.Pid);
  for (const auto text : kTexts) {
    const std::string& s = event.*text;
    p = putVarint(p, s.size());
    if (s.size() < kShortText && s.capacity() + 1 >= kShortText) {
      std::memcpy(p, s.data(), kShortText);
    } else {
      std::memcpy(p, s.data(), s.size());
    }
    p += s.size();
  }
  offsets_[n] = static_cast<uint32_t>(used_);
  used_ += static_cast<size_t>(p - start);
  // Release: a reader that sees the new fill sees the record written.
  filled_.store(n + 1, std::memory_order_release);
  return true;
}

void EventJournal::Block::read(size_t i, Event& out) const {
  const char* p = bytes_.get() + offsets_[i];
  std::memcpy(&out.TS, p, sizeof out.TS);
  p += sizeof out.TS;
  for (const auto number : kNumbers) out.*number = unzigzag(getVarint(p));
  out.Pid = static_cast<uint32_t>(getVarint(p));
  for (const auto text : kTexts) {
    const auto size = static_cast<size_t>(getVarint(p));
    (out.*text).assign(p, size);
    p += size;
  }
}

void EventJournal::Block::read(size_t i, Fields& out) const {
  // In the order of kNumbers and kTexts.
  std::string_view* const texts[] = {&out.Direction, &out.Src,  &out.Dst,     &out.Protocol, &out.Action,
                                     &out.Provider,  &out.Rule, &out.DnsName, &out.DnsType,  &out.List,
                                     &out.Process,   &out.User, &out.Service};
  static_assert(sizeof texts / sizeof texts[0] == std::size(kTexts));
  const char* p = bytes_.get() + offsets_[i];
  std::memcpy(&out.TS, p, sizeof out.TS);
  p += sizeof out.TS;
  out.SrcPort = unzigzag(getVarint(p));
  out.DstPort = unzigzag(getVarint(p));
  out.Type = unzigzag(getVarint(p));
  out.Code = unzigzag(getVarint(p));
  out.Pid = static_cast<uint32_t>(getVarint(p));
  for (std::string_view* text : texts) {
    const auto size = static_cast<size_t>(getVarint(p));
    *text = std::string_view(p, size);
    p += size;
  }
}

EventJournal::EventJournal() : list_(std::make_shared<BlockList>()), recycler_(std::make_shared<Recycler>()) {}

EventJournal::~EventJournal() = default;

void EventJournal::startBlock(size_t bytes) {
  auto next = std::make_shared<BlockList>();
  const auto& blocks = list_->blocks;
  // Every block here is full (or had no room for the next record). The
  // oldest ones go while the others still hold the capacity, and while the
  // blocks, the new one counted, take more than their bytes allow.
  // Records that do not fit an ordinary block get one of their own size.
  const size_t size = std::max(kBlockBytes, bytes);
  bytes_ += size + sizeof(Block);
  size_t from = 0;
  while (from < blocks.size() && (held_ - blocks[from]->filled() >= kCapacity || bytes_ > kMaxBytes)) {
    held_ -= blocks[from]->filled();
    bytes_ -= blocks[from]->footprint();
    ++from;
  }
  next->blocks.reserve(blocks.size() - from + 1);
  next->blocks.assign(blocks.begin() + static_cast<ptrdiff_t>(from), blocks.end());
  last_ = recycler_->take(
      recycler_, [size](const Block& b) { return b.capacity() == size; }, size);
  last_->firstSeq_ = lastSeq_ + 1;
  next->blocks.push_back(last_);
  list_ = std::move(next);
}

uint64_t EventJournal::append(const Event& event) {
  if (!last_ || !last_->write(event)) {
    startBlock(kMaxFixed + textBytes(event));
    last_->write(event);  // the new block has room for it
  }
  ++held_;
  // Where the next record goes, fetched while the caller handles another
  // packet: a reader on another core may have read the line it starts in.
  if (last_->used_ + 128 <= last_->capacity_) prefetchForWrite(last_->bytes_.get() + last_->used_, 128);
  return ++lastSeq_;
}

EventJournal::View EventJournal::view() const {
  View v;
  v.list_ = list_;
  v.count_ = held_;
  v.lastSeq_ = lastSeq_;
  return v;
}

}  // namespace quelvane
