/*
 * Renders the agent's counters and gauges as Prometheus text exposition from one MetricValues
 * snapshot, appending everything to a single string in a fixed order. Each metric family is a HELP
 * and TYPE header followed by one or more sample lines. header writes the two comment lines,
 * sample writes one value line, and metric joins both for a family with a single unlabelled
 * series. Labelled families write their header once and then one sample per label. Their labels
 * are either fixed strings or come from name tables indexed in step with the count arrays.
 * Block-list names and the version are escaped before they go into a label, and the process start
 * time closes the text.
 */
#include "control/metrics.hpp"

#include <charconv>
#include <string_view>

#include "capture/tcp_follower.hpp"

namespace quelvane {

namespace {

// Writes "# HELP <name> <help>" and "# TYPE <name> <type>", each ending in a newline. The help
// text is appended exactly as given, with no escaping, so every help string passed here reaches
// the output unchanged.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  out += help;
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type;
  out.push_back('\n');
}

// One sample line: the name, then the labels pasted straight after it (either empty or a complete
// {key="value"} block), a space and the decimal value. For example, name x, labels {a="b"} and
// value 7 give the line x{a="b"} 7.
void sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out += name;
  out += labels;
  out.push_back(' ');
  out += std::to_string(value);
  out.push_back('\n');
}

// For families with exactly one series: the header, then a single sample with no labels.
void metric(std::string& out, std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
  header(out, name, type, help);
  sample(out, name, {}, value);
}

// A label value with the escapes the format asks for.
std::string labelValue(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Backslash and double quote get a leading backslash, and a newline becomes the two characters
    // \n; every other byte passes through. For example, a"b\c becomes a\"b\\c, which keeps the
    // label's closing quote where the parser expects it.
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The order of the calls below is the order of the output. Each family's samples must follow its
// own header directly, so a family's lines cannot be split up or moved apart.
std::string metricsText(const MetricValues& v) {
  std::string out;
  // Reserves an up-front capacity so most appends avoid regrowing the string; output longer than
  // this, for example with many block lists, still grows as needed.
  out.reserve(4500);
  metric(out, "quelvane_packets_captured_total", "counter", "Packets the capture has read.", v.packetsCaptured);
  metric(out, "quelvane_packets_blocked_total", "counter", "Packets judged block while blocking is enforced.",
         v.packetsBlocked);
  metric(out, "quelvane_dns_blocked_total", "counter", "DNS queries judged block while blocking is enforced.",
         v.dnsBlocked);
  header(out, "quelvane_verdicts_total", "counter", "Judged events (captured, synthetic, DNS) by verdict.");
  sample(out, "quelvane_verdicts_total", "{action=\"allow\"}", v.verdictAllow);
  sample(out, "quelvane_verdicts_total", "{action=\"log\"}", v.verdictLog);
  sample(out, "quelvane_verdicts_total", "{action=\"block\"}", v.verdictBlock);
  sample(out, "quelvane_verdicts_total", "{action=\"block-dry-run\"}", v.verdictBlockDryRun);
  metric(out, "quelvane_dns_queries_total", "counter", "Judged DNS queries whose question was read (name and type).",
         v.dnsQueries);
  metric(out, "quelvane_events_recorded_total", "counter",
         "Events recorded in the journal of the event streams; the seq of the newest.", v.eventsRecorded);
  metric(out, "quelvane_stream_skipped_events_total", "counter",
         "Events left out of an event stream whose consumer read too slowly, counted once per stream.",
         v.streamSkippedEvents);
  metric(out, "quelvane_policy_installs_total", "counter",
         "Policies put in force: by POST /policy, or read from the policy file at start or when it changes.",
         v.policyInstalls);
  metric(out, "quelvane_policy_file_errors_total", "counter",
         "Changes of the policy file that were not put in force: no valid policy, or not readable.",
         v.policyFileErrors);
  metric(out, "quelvane_list_file_errors_total", "counter",
         "Files of the list folder not put in force: a name not allowed, not readable, or too large.",
         v.listFileErrors);
  metric(out, "quelvane_event_file_dropped_total", "counter",
         "Events that did not reach the event file: the writer fell behind, or the file could not be written.",
         v.eventFileDropped);
  metric(out, "quelvane_event_file_errors_total", "counter",
         "Failed opens, writes and rotations of the event file.", v.eventFileErrors);
  metric(out, "quelvane_stats_dropped_events_total", "counter",
         "Judged events left out of the figures of GET /stats: their counting fell behind.",
         v.statsDroppedEvents);
  // The two booleans are written as gauges: 1 when true and 0 when false.
  metric(out, "quelvane_capture_enabled", "gauge", "1 while the capture is open and reading packets.",
         v.captureEnabled ? 1 : 0);
  metric(out, "quelvane_capture_driver_level", "gauge", "1 while the capture runs through the packet driver.",
         v.captureDriverLevel ? 1 : 0);
  metric(out, "quelvane_policy_rules", "gauge", "Rules in the installed policy.", v.policyRules);
  metric(out, "quelvane_events_held", "gauge", "Events held in the event list (packets_captured of GET /status).",
         v.eventsHeld);
  header(out, "quelvane_dns_answers_total", "counter",
         "Answers sent at once to blocked DNS queries, by kind (reset: a TCP query's connection reset).");
  // One sample per entry of sent, labelled by kKinds at the same index, so kKinds must have at
  // least as many entries as sent.
  for (size_t i = 0; i < v.dnsAnswers.sent.size(); ++i) {
    sample(out, "quelvane_dns_answers_total", std::string("{answer=\"") + DnsAnswerCounts::kKinds[i] + "\"}",
           v.dnsAnswers.sent[i]);
  }
  metric(out, "quelvane_dns_answer_failures_total", "counter",
         "Answers to blocked DNS queries that could not be built or sent; the queries stayed dropped.",
         v.dnsAnswers.failures);
  metric(out, "quelvane_tcp_connections", "gauge", "TCP connections to port 53 followed now.",
         v.tcp.connections);
  metric(out, "quelvane_tcp_connections_followed_total", "counter",
         "TCP connections to port 53 followed since the start.", v.tcp.connectionsTotal);
  metric(out, "quelvane_tcp_bytes_held", "gauge",
         "Bytes of followed TCP connections held to be judged or compared.", v.tcp.bytesHeld);
  // Computed from two TcpFollower constants rather than read from the snapshot. The first is
  // widened to uint64_t before the multiply so the product is formed in 64 bits.
  metric(out, "quelvane_tcp_bytes_held_limit", "gauge",
         "The most the followed TCP connections may hold: 64 KiB for each of 4096 connections.",
         uint64_t{TcpFollower::kMaxHeld} * TcpFollower::kMaxConnections);
  header(out, "quelvane_tcp_connections_dropped_total", "counter",
         "Followed TCP connections dropped and reset (table_full: to make room for a new one; "
         "unjudged_bytes: over 64 KiB not yet judged).");
  sample(out, "quelvane_tcp_connections_dropped_total", "{reason=\"table_full\"}", v.tcp.droppedTableFull);
  sample(out, "quelvane_tcp_connections_dropped_total", "{reason=\"unjudged_bytes\"}", v.tcp.droppedUnjudged);
  header(
      out, "quelvane_tcp_segments_refused_total", "counter",
      "TCP segments to port 53 not taken, and withheld in block mode (gap: beyond a missing segment; "
      "conflict: repeated bytes that differ from those judged; unfollowed: data on a connection whose start "
      "was not seen; urgent: flagged urgent, the connection dropped and reset).");
  sample(out, "quelvane_tcp_segments_refused_total", "{reason=\"gap\"}", v.tcp.segmentsGap);
  sample(out, "quelvane_tcp_segments_refused_total", "{reason=\"conflict\"}", v.tcp.segmentsConflict);
  sample(out, "quelvane_tcp_segments_refused_total", "{reason=\"unfollowed\"}", v.tcp.segmentsUnfollowed);
  sample(out, "quelvane_tcp_segments_refused_total", "{reason=\"urgent\"}", v.tcp.segmentsUrgent);
  header(out, "quelvane_owner_lookups_total", "counter",
         "Lookups of the program behind a packet, once per socket or flow (found: named; none: no program on "
         "this host sent it; failed: the program could not be told).");
  sample(out, "quelvane_owner_lookups_total", "{result=\"found\"}", v.owners.found);
  sample(out, "quelvane_owner_lookups_total", "{result=\"none\"}", v.owners.none);
  sample(out, "quelvane_owner_lookups_total", "{result=\"failed\"}", v.owners.failed);
  metric(out, "quelvane_owner_bytes", "gauge", "Bytes the kept owners of sockets and flows take.",
         v.owners.bytes);
  metric(out, "quelvane_owner_bytes_limit", "gauge",
         "The most the kept owners of sockets and flows may take.", v.owners.bytesLimit);
  header(
      out, "quelvane_unreadable_packets_total", "counter",
      "Captured packets dropped in block mode because they could not be read as far as the policy's blocking "
      "rules look, by where the reading stopped.");
  // As with the DNS answers, each count is labelled by the reason at its own index, so kReasons
  // must be at least as long as unreadable.
  for (size_t i = 0; i < v.reading.unreadable.size(); ++i) {
    sample(out, "quelvane_unreadable_packets_total",
           std::string("{reason=\"") + CaptureReadCounts::kReasons[i] + "\"}", v.reading.unreadable[i]);
  }
  header(out, "quelvane_reassembly_datagrams_total", "counter",
         "Fragmented IP datagrams put together (whole) or given up, by outcome.");
  // Each outcome label comes from kOutcomes at the index of its count in datagrams.
  for (size_t i = 0; i < v.reading.datagrams.size(); ++i) {
    sample(out, "quelvane_reassembly_datagrams_total",
           std::string("{outcome=\"") + CaptureReadCounts::kOutcomes[i] + "\"}", v.reading.datagrams[i]);
  }
  metric(out, "quelvane_reassembly_duplicate_fragments_total", "counter",
         "IP fragments left out because they lay within a fragment already held.",
         v.reading.duplicateFragments);
  metric(out, "quelvane_reassembly_held_bytes", "gauge",
         "Bytes held for incomplete fragmented datagrams (at most 4 MiB).", v.reading.heldBytes);
  metric(out, "quelvane_reassembly_held_datagrams", "gauge",
         "Incomplete fragmented datagrams held (at most 1024).", v.reading.heldDatagrams);
  header(out, "quelvane_list_names", "gauge", "Names held by each block list in force.");
  // Lists are written in the vector's order. Their names are escaped because a name could hold a
  // quote, a backslash or a newline that would otherwise end the label early.
  for (const MetricValues::List& l : v.lists) {
    sample(out, "quelvane_list_names", "{list=\"" + labelValue(l.name) + "\"}", l.names);
  }
  header(out, "quelvane_list_hits_total", "counter",
         "Judged events whose verdict a rule on a block list decided, by list.");
  // A second pass over the same vector, so each list appears once under list_names and once under
  // list_hits, with the same escaped label.
  for (const MetricValues::List& l : v.lists) {
    sample(out, "quelvane_list_hits_total", "{list=\"" + labelValue(l.name) + "\"}", l.hits);
  }
  header(out, "quelvane_build_info", "gauge", "The agent's version; always 1.");
  // The value is always 1; the version string, escaped like a list name, travels in the label.
  sample(out, "quelvane_build_info", "{version=\"" + labelValue(QUELVANE_VERSION) + "\"}", 1);
  header(out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
  char start[32];
  // Fixed notation with 3 decimals, so 12.5 is written as 12.500. The pointer returned by to_chars
  // marks where the written characters end inside the 32-byte buffer.
  const auto end = std::to_chars(start, start + sizeof start, v.startTimeSeconds, std::chars_format::fixed, 3).ptr;
  out += "process_start_time_seconds ";
  // Appends only the characters to_chars produced; the buffer holds no terminator and needs none.
  out.append(start, end);
  out.push_back('\n');
  return out;
}

}  // namespace quelvane
