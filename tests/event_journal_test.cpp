#include "guard/event_journal.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quelvane {
namespace {

// Event number n: its number in SrcPort, and texts and numbers that vary in
// length from one event to the next.
Event numbered(int64_t n) {
  Event e;
  e.TS = 1.7e9 + static_cast<double>(n) / 8;
  e.Direction = n % 2 ? "inbound" : "outbound";
  e.Src = "192.0.2." + std::to_string(n % 256);
  e.Dst = "2001:db8:aaaa:bbbb:cccc:dddd:eeee:" + std::to_string(n % 10000);
  e.Protocol = n % 3 ? "udp" : "";
  e.SrcPort = n;
  e.DstPort = n % 3 ? 53 : 0;
  e.Type = 8;
  e.Action = "allow";
  e.Provider = "windivert";
  e.Rule = n % 5 ? "" : "rule-" + std::to_string(n);
  e.DnsName = n % 3 ? "host" + std::to_string(n) + ".example.org" : "";
  e.DnsType = n % 3 ? "AAAA" : "";
  return e;
}

// (seq, event) of the events above `after`.
std::vector<std::pair<uint64_t, Event>> after(const EventJournal::View& view, uint64_t seq) {
  std::vector<std::pair<uint64_t, Event>> out;
  view.forEachAfter(seq, [&out](const Event& e, uint64_t s) { out.emplace_back(s, e); });
  return out;
}

// Every field comes back as written, whatever its length: empty and long
// texts (lengths of one and several varint bytes, a record larger than a
// block), the extremes of the numbers, bytes that are not text.
TEST(EventJournal, RecordsComeBackExactly) {
  Event wide = numbered(1);
  wide.TS = -0.0;
  wide.SrcPort = std::numeric_limits<int64_t>::min();
  wide.DstPort = std::numeric_limits<int64_t>::max();
  wide.Type = -1;
  wide.Code = 127;
  wide.Rule = std::string(127, 'r') + std::string(1, '\0') + "\xff";
  wide.Pid = std::numeric_limits<uint32_t>::max();
  wide.Process = "C:\\Program Files\\\u00e9diteur\\app.exe";
  wide.User = "HOST\\alice";
  wide.Service = "Dnscache";
  Event owned = numbered(4);
  owned.Pid = 1;
  owned.Process = "/usr/bin/dig";
  owned.User = "65534";
  Event huge = numbered(2);
  huge.Rule = std::string(EventJournal::kBlockBytes * 2, 'x');
  Event empty;
  const std::vector<Event> events = {wide, numbered(3), huge, empty, owned, numbered(5)};

  EventJournal journal;
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(journal.append(events[i]), i + 1);
  const auto got = after(journal.view(), 0);
  ASSERT_EQ(got.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(got[i].first, i + 1);
    EXPECT_EQ(got[i].second, events[i]) << i;
  }
  EXPECT_TRUE(std::signbit(got[0].second.TS));

  // Read in place, the same fields.
  size_t i = 0;
  journal.view().forEachAfter<EventJournal::Fields>(0, [&](const EventJournal::Fields& f, uint64_t) {
    Event e;
    e.TS = f.TS;
    e.SrcPort = f.SrcPort, e.DstPort = f.DstPort, e.Type = f.Type, e.Code = f.Code, e.Pid = f.Pid;
    for (const auto& [to, from] : {std::pair{&e.Direction, f.Direction},
                                   {&e.Src, f.Src},
                                   {&e.Dst, f.Dst},
                                   {&e.Protocol, f.Protocol},
                                   {&e.Action, f.Action},
                                   {&e.Provider, f.Provider},
                                   {&e.Rule, f.Rule},
                                   {&e.DnsName, f.DnsName},
                                   {&e.DnsType, f.DnsType},
                                   {&e.List, f.List},
                                   {&e.Process, f.Process},
                                   {&e.User, f.User},
                                   {&e.Service, f.Service}}) {
      to->assign(from);
    }
    ASSERT_LT(i, events.size());
    EXPECT_EQ(e, events[i]) << i;
    ++i;
  });
  EXPECT_EQ(i, events.size());
}

// Past the capacity the journal keeps at least the newest kCapacity, seqs
// without gaps, and forEachAfter starts exactly above any seq it is given.
TEST(EventJournal, HoldsTheNewestCapacityAndResumesAnywhere) {
  constexpr uint64_t kTotal = EventJournal::kCapacity + 3 * EventJournal::kBlockEvents + 17;
  EventJournal journal;
  EXPECT_EQ(journal.view().size(), 0u);
  EXPECT_TRUE(after(journal.view(), 0).empty());
  for (uint64_t n = 1; n <= kTotal; ++n) journal.append(numbered(static_cast<int64_t>(n)));

  const EventJournal::View view = journal.view();
  EXPECT_EQ(view.lastSeq(), kTotal);
  EXPECT_GE(view.size(), EventJournal::kCapacity);
  EXPECT_LE(view.size(), EventJournal::kCapacity + 2 * EventJournal::kBlockEvents);
  EXPECT_EQ(view.firstSeq(), kTotal - view.size() + 1);

  uint64_t expected = view.firstSeq();
  bool same = true;
  view.forEach([&](const Event& e) { same = same && e == numbered(static_cast<int64_t>(expected++)); });
  EXPECT_TRUE(same);
  EXPECT_EQ(expected, kTotal + 1);

  for (const uint64_t from : {uint64_t{0}, view.firstSeq() - 1, view.firstSeq(), kTotal - 1500,
                              kTotal - EventJournal::kBlockEvents, kTotal - 1, kTotal, kTotal + 5}) {
    SCOPED_TRACE(from);
    const uint64_t first = std::max(from + 1, view.firstSeq());
    uint64_t next = first, count = 0;
    bool inOrder = true;
    Event front;
    view.forEachAfter(from, [&](const Event& e, uint64_t seq) {
      if (count++ == 0) front = e;
      inOrder = inOrder && seq == next++;
    });
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(count, kTotal >= first ? kTotal - first + 1 : 0);
    if (count) {
      EXPECT_EQ(front, numbered(static_cast<int64_t>(first)));
    }
  }
}

// A view keeps what the journal held when it was taken while the journal
// goes on far past it (its blocks must not be reused under it).
TEST(EventJournal, ViewsStayUnchanged) {
  EventJournal journal;
  for (int64_t n = 1; n <= 3000; ++n) journal.append(numbered(n));
  const EventJournal::View early = journal.view();
  for (int64_t n = 3001; n <= static_cast<int64_t>(2 * EventJournal::kCapacity); ++n) journal.append(numbered(n));
  const auto got = after(early, 2990);
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].second, numbered(2991 + static_cast<int64_t>(i)));
  EXPECT_EQ(early.lastSeq(), 3000u);
  EXPECT_EQ(early.firstSeq(), 1u);
}

// One writer appends while readers take views (under the owner's lock, as
// Names as long as a question can make them (1,000 characters of escapes)
// cost the journal no more memory than its bound: it lets the oldest go
// sooner, and a reader still resumes anywhere in what it holds and is told
// what it missed.
TEST(EventJournal, MemoryIsBoundedWhateverTheNames) {
  std::string name;
  while (name.size() < 1000) name += "\\255";
  name += ".example";
  constexpr uint64_t kTotal = 200'000;
#ifdef __GLIBC__
  const size_t heapBefore = mallinfo2().uordblks;
#endif
  EventJournal journal;
  for (uint64_t n = 1; n <= kTotal; ++n) {
    Event e = numbered(static_cast<int64_t>(n));
    e.DnsName = name;
    journal.append(e);
  }
  EXPECT_LE(journal.bytes(), EventJournal::kMaxBytes);
#ifdef __GLIBC__
  // What the heap really holds, a few spare blocks besides.
  const size_t heapAfter = mallinfo2().uordblks;
  EXPECT_LE(heapAfter - std::min(heapAfter, heapBefore),
            EventJournal::kMaxBytes + 8 * EventJournal::kBlockBytes);
#endif

  const EventJournal::View view = journal.view();
  EXPECT_EQ(view.lastSeq(), kTotal);
  // The bound is used: at least half of it holds records of about 1,100 bytes.
  EXPECT_GT(view.size(), EventJournal::kMaxBytes / 2 / 1100);
  EXPECT_LT(view.size(), EventJournal::kCapacity);
  uint64_t next = view.firstSeq();
  bool exact = true;
  const auto followed = view.follow(1, [&](const Event& e, uint64_t seq) {
    Event want = numbered(static_cast<int64_t>(seq));
    want.DnsName = name;
    exact = exact && seq == next++ && e == want;
  });
  EXPECT_TRUE(exact);
  EXPECT_EQ(next, kTotal + 1);
  EXPECT_EQ(followed.top, kTotal);
  EXPECT_EQ(followed.missed, view.firstSeq() - 2);

  // Ordinary events fill it again up to the capacity, within the bound.
  for (uint64_t n = kTotal + 1; n <= kTotal + 2 * EventJournal::kCapacity; ++n)
    journal.append(numbered(static_cast<int64_t>(n)));
  EXPECT_GE(journal.size(), EventJournal::kCapacity);
  EXPECT_LE(journal.bytes(), EventJournal::kMaxBytes);
}

// State does) and read them without it: each view is a run of consecutive
// events, read back exactly. Run under ThreadSanitizer this also checks the
// handover of blocks between the writer and the readers.
TEST(EventJournal, ReadersSeeConsistentViewsWhileAppending) {
  EventJournal journal;
  std::mutex owner;
  constexpr int64_t kEvents = 3 * EventJournal::kCapacity / 2;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int64_t n = 1; n <= kEvents; ++n) {
      std::lock_guard lock(owner);
      journal.append(numbered(n));
    }
    done = true;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      uint64_t seen = 0;
      for (int round = 0; !done || round < 3; ++round) {
        EventJournal::View view;
        {
          std::lock_guard lock(owner);
          view = journal.view();
        }
        // The newest few hundred, as a stream that follows the journal reads.
        uint64_t next = std::max(view.firstSeq(), view.lastSeq() > 500 ? view.lastSeq() - 500 : 1);
        bool ok = view.lastSeq() >= seen;
        view.forEachAfter(next - 1, [&](const Event& e, uint64_t seq) {
          ok = ok && seq == next++ && e == numbered(static_cast<int64_t>(seq));
        });
        ok = ok && next == view.lastSeq() + 1;
        if (!ok) ++failures;
        seen = view.lastSeq();
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quelvane
