// GET /metrics: the agent's counters and gauges in the Prometheus text
// exposition format, version 0.0.4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guard/capture_engine.hpp"

namespace quelvane {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct MetricValues {
  uint64_t packetsCaptured = 0;  // every packet the capture has read
  uint64_t packetsBlocked = 0;
  uint64_t dnsBlocked = 0;
  // Judged events by verdict: allow, log, block, block-dry-run.
  uint64_t verdictAllow = 0, verdictLog = 0, verdictBlock = 0, verdictBlockDryRun = 0;
  uint64_t dnsQueries = 0;  // judged DNS events whose question was read
  uint64_t eventsRecorded = 0;
  uint64_t streamSkippedEvents = 0;
  uint64_t policyInstalls = 0;
  bool captureEnabled = false;
  bool captureDriverLevel = false;
  uint64_t policyRules = 0;
  uint64_t eventsHeld = 0;
  double startTimeSeconds = 0;  // since the Unix epoch

  // Answers to blocked DNS queries, by the kinds of DnsAnswerCounts.
  DnsAnswerCounts dnsAnswers;
  // The follower of DNS over TCP.
  TcpFollowerCounts tcp;
  // The programs behind packets: lookups, and the room kept owners take.
  OwnerCounts owners;
  // Packets not read far enough, and the reassembly of IP fragments.
  CaptureReadCounts reading;
  // The event file and the policy file's changes from outside.
  uint64_t eventFileDropped = 0;
  uint64_t eventFileErrors = 0;
  uint64_t policyFileErrors = 0;
  // The block lists in force, by name in ascending byte order.
  struct List {
    std::string name;
    uint64_t names = 0;
    uint64_t hits = 0;
  };
  std::vector<List> lists;
  // Files of the list folder that were not put in force.
  uint64_t listFileErrors = 0;
  // Judged events left out of the figures of GET /stats.
  uint64_t statsDroppedEvents = 0;
};

// The exposition text, each metric with its HELP and TYPE lines; the
// build's version in quelvane_build_info.
std::string metricsText(const MetricValues& v);

}  // namespace quelvane
