// quelvane-blocklist: turns published block lists into a policy for the
// agent. Reads hosts files, lists of one name per line and the plain adblock
// form ||name^, merges them into one "dns_name" block rule per name, and
// writes the policy's JSON (as the agent echoes it) to standard output, with
// a summary on standard error. With --list it writes instead a list text
// for PUT /lists/{name}: the names as the agent holds them, one per line.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocklist/block_list.hpp"
#include "control/http_server.hpp"
#include "guard/json_writer.hpp"
#include "guard/name_lists.hpp"
#include "guard/policy_reader.hpp"
#include "platform/arguments.hpp"
#include "platform/console.hpp"
#include "platform/durable_file.hpp"

namespace {

using namespace quelvane;
using namespace quelvane::blocklist;

// Prefix of every message that printError writes to standard error.
constexpr std::string_view kProgram = "quelvane-blocklist";

// Written to standard output by -h or --help, after which the program exits with status 0. An
// option seen before it on the command line is still checked first.
constexpr std::string_view kUsage = R"(Usage: quelvane-blocklist [OPTIONS] LIST...

Turns block lists into a quelvane policy: one rule
  {"action":"block","dns_name":NAME,"name":LIST}
per name, which blocks the name and every name below it. The policy's JSON
goes to standard output, ready for POST /policy; a summary of what each list
gave goes to standard error.

Options:
  --mode MODE             the policy's mode: block or monitor (default: the
                          mode of --policy, else monitor, which blocks nothing)
  --default-action ACTION what events no rule matches get: allow, log or
                          block (default: that of --policy, else allow)
  --policy FILE           a policy (as GET /policy gives it) whose rules come
                          first, before the block rules
  -o, --output FILE       write the policy to FILE (replaced only once the
                          whole policy is written) instead of standard output
  --list                  write a list text instead of a policy: the names of
                          all the lists as the agent holds them, one per line,
                          for PUT /lists/NAME and a "dns_list" rule; read in
                          the agent's forms besides those below (dnsmasq
                          address=/server=/local=, unbound local-zone:, RPZ
                          "name CNAME ." with $ORIGIN). Not with --mode,
                          --default-action or --policy.
  -h, --help              this text
Each option's value may also follow an "=" (--mode=block); "--" ends the
options.

A list is a text file of lines in any of these forms:
  0.0.0.0 ads.example.com tracker.example.net   a hosts file line (any address)
  ads.example.com                               one name per line
  *.example.com                                 only the names below example.com
  ||ads.example.com^                            the plain adblock form
  # comment, ! comment                          comments (also after a name)
Names are lower-cased and a final dot is dropped. Skipped and counted: the
host's own names (localhost, localhost.localdomain, localdomain, local,
broadcasthost, localhost4, localhost6 and their .localdomain4/6 forms, ip6-*)
and addresses given as names; invalid names (empty labels, labels over 63
bytes, names over 253, bytes other than letters, digits, "-" and "_";
internationalised names must be in their xn-- form); every other adblock
rule (exceptions, options, paths, cosmetic rules). Repeats and names below
another name of the lists are dropped. The rules come in list order; each
is named for its list's file name.

Exit status: 0 on success, 1 when a list or the policy cannot be read (the
message names the file and line), 2 for a usage error.
)";

// Filled by parseOptions. An empty optional means the option was not given, so blocklistMain can
// fall back to the values of --policy, or else to "monitor" and "allow". The lists keep their
// command-line order, which becomes the order of the rules.
struct Options {
  std::optional<std::string> mode;
  std::optional<std::string> defaultAction;
  std::optional<std::string> policy;
  std::optional<std::string> output;
  bool list = false;
  std::vector<std::string> lists;
};

// The message is built into one string and written with a single fwrite, so each error reaches
// standard error as one whole line.
void printError(std::string_view message) {
  std::string line(kProgram);
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Always exits with status 2. Because it is [[noreturn]], callers such as checkedValue need no
// return after calling it.
[[noreturn]] void usageError(std::string_view message) {
  printError(message);
  printError("try 'quelvane-blocklist --help'");
  std::exit(2);
}

// Only the bytes A to Z change. Every other byte, UTF-8 included, passes through unchanged, so
// "BLOCK" becomes "block".
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of `option` lower-cased, when it is one of `allowed`.
std::string checkedValue(std::string_view option, const std::string& value,
                         std::initializer_list<std::string_view> allowed) {
  // Matching the lower-cased value means "--mode=Block" is accepted and stored as "block". A value
  // that matches nothing gives, for example, "invalid value 'x' for --mode (one of: block
  // monitor)".
  const std::string lower = asciiLower(value);
  for (const std::string_view a : allowed) {
    if (lower == a) return lower;
  }
  std::string message = "invalid value '" + value + "' for " + std::string(option) + " (one of:";
  for (const std::string_view a : allowed) {
    message += ' ';
    message += a;
  }
  message += ')';
  usageError(message);
}

// Walks the arguments from left to right. A repeated option overwrites its earlier value, so the
// last one wins. Values are checked only after the loop, once every argument has been seen.
Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is refused only before "--". After "--" it is taken as a file named "-".
    if (arg == "-" && !optionsEnded) usageError("lists are read from files, not from standard input");
    if (optionsEnded || !arg.starts_with("-")) {
      options.lists.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (arg == "--list") {
      options.list = true;
      continue;
    }
    // "--mode=block" splits at the "=" into the name "--mode" and the value "block". Without an
    // "=", the next argument is taken as the value even if it starts with "-". "-o=FILE" splits
    // the same way.
    const size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::optional<std::string>* target = nullptr;
    if (name == "--mode") {
      target = &options.mode;
    } else if (name == "--default-action") {
      target = &options.defaultAction;
    } else if (name == "--policy") {
      target = &options.policy;
    } else if (name == "--output" || name == "-o") {
      target = &options.output;
    } else {
      // usageError does not return, so target is never null below this line.
      usageError("unknown option '" + name + "'");
    }
    if (equals != std::string::npos) {
      *target = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      usageError("option '" + name + "' needs a value");
    }
  }
  // Both values are stored lower-cased, and checkedValue has already turned any value outside the
  // allowed set into a usage error.
  if (options.mode) options.mode = checkedValue("--mode", *options.mode, {"block", "monitor"});
  if (options.defaultAction) {
    options.defaultAction =
        checkedValue("--default-action", *options.defaultAction, {"allow", "log", "block"});
  }
  // This catches a value given as an empty string, such as "--policy=" or "--output=".
  if (options.policy && options.policy->empty()) usageError("option '--policy' needs a file name");
  if (options.output && options.output->empty()) usageError("option '--output' needs a file name");
  if (options.lists.empty()) usageError("no block list given");
  // --list writes no policy, so options that only shape a policy are refused rather than silently
  // ignored.
  if (options.list && (options.mode || options.defaultAction || options.policy)) {
    usageError("--list writes no policy: not with --mode, --default-action or --policy");
  }
  return options;
}

// All of `path`, or the message that says why it cannot be read.
std::optional<std::string> readFile(const std::string& path, std::string& error) {
  // A missing file gets its own message. Any other failure reuses the reader's "<what> <path>:
  // <why>" text with "cannot" in front. Both cases return nothing and leave the reason in error.
  FileRead file = readWholeFile(path);
  switch (file.outcome) {
    case FileRead::Outcome::kRead:
      return std::move(file.contents);
    case FileRead::Outcome::kMissing:
      error = path + ": cannot open: no such file";
      break;
    case FileRead::Outcome::kFailed:
      error = "cannot " + file.error;  // "<what> <path>: <why>"
      break;
  }
  return std::nullopt;
}

// The file name of `path` without its folders: the label of a list's rules.
std::string fileName(const std::string& path) {
  // The bytes of the path are handed to filesystem as UTF-8, so "lists/ads.txt" gives "ads.txt".
  // When the file name comes out empty, as for "dir/", the whole path becomes the label.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  const std::u8string name = p.filename().u8string();
  return name.empty() ? path : std::string(name.begin(), name.end());
}

// Where the output (`what`: the policy or the list) goes. To standard
// output, the text gathered is written once it is large, so that a policy of
// millions of rules is never held twice; a file is replaced whole, so that a
// failed run leaves what it held before.
class Output {
 public:
  Output(std::optional<std::string> path, std::string what)
      : path_(std::move(path)), what_(std::move(what)) {}
  std::string& text() { return text_; }
  // Bytes of the policy so far.
  uint64_t size() const { return written_ + text_.size(); }
  void flushIfLarge() {
    // Only standard output is flushed early, once 1 << 20 = 1,048,576 bytes are held. A file
    // target keeps all of its text, so that replaceFileDurably can write it whole.
    if (!path_ && text_.size() >= (1 << 20)) flush();
  }
  // Empty on success, else why the policy was not written.
  std::string finish() {
    // With a path, the gathered text replaces the file in one step and any error is turned into a
    // message. Without a path, the rest is flushed, and a short write at any earlier point
    // (failed_) or a stream error is reported here.
    if (path_) {
      const FileReplace r = replaceFileDurably(*path_, text_);
      return r.error.empty() ? std::string() : "cannot write the " + what_ + ": " + r.error;
    }
    flush();
    if (std::fflush(stdout) != 0 || failed_ || std::ferror(stdout)) {
      return "cannot write the " + what_ + " to standard output";
    }
    return {};
  }

 private:
  // written_ grows even when the write fell short. failed_, once set, stays set until finish
  // reports it.
  void flush() {
    if (!text_.empty() && std::fwrite(text_.data(), 1, text_.size(), stdout) != text_.size()) failed_ = true;
    written_ += text_.size();
    text_.clear();
  }

  const std::optional<std::string> path_;
  const std::string what_;
  std::string text_;
  uint64_t written_ = 0;  // to standard output
  bool failed_ = false;
};

// Text longer than width is not cut. For example, "12" padded to width 5 on the right gives "
// 12".
std::string padded(std::string_view text, size_t width, bool right) {
  std::string pad(text.size() < width ? width - text.size() : 0, ' ');
  return right ? pad + std::string(text) : std::string(text) + pad;
}

// The counts table of the summary: a row per list under the column heads,
// the label left-aligned and the numbers right-aligned.
class CountsTable {
 public:
  // The heads form the first row, and their count sets the number of columns. Every row added here
  // carries a label plus as many counts as there are remaining heads.
  explicit CountsTable(const std::vector<std::string_view>& heads) {
    rows_.emplace_back(heads.begin(), heads.end());
  }
  void add(std::string label, std::initializer_list<uint64_t> counts) {
    rows_.push_back({std::move(label)});
    for (const uint64_t n : counts) rows_.back().push_back(std::to_string(n));
  }
  // Works in two passes: first the widest cell of each column is found, then each cell is padded
  // to it. Columns after the first are set off by two spaces, so a count of "120" under "names"
  // becomes "    120".
  std::string text() const {
    std::vector<size_t> widths(rows_.front().size(), 0);
    for (const auto& r : rows_) {
      for (size_t i = 0; i < r.size(); ++i) widths[i] = std::max(widths[i], r[i].size());
    }
    std::string text;
    for (const auto& r : rows_) {
      for (size_t i = 0; i < r.size(); ++i) {
        text += i == 0 ? padded(r[i], widths[i], false) : "  " + padded(r[i], widths[i], true);
      }
      text += '\n';
    }
    return text;
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

void printSummary(const BlockListMerger& merger, size_t existingRules, const std::string& policyPath,
                  const std::string& mode, const std::string& defaultAction, uint64_t bytes) {
  // The names column comes from ListCounts::names(), so the total row's names are the sum of its
  // own counts.
  CountsTable table({"list", "names", "rules", "repeats", "covered", "local", "invalid", "adblock"});
  ListCounts total;
  const auto row = [&](std::string label, const ListCounts& c) {
    table.add(std::move(label), {c.names(), c.rules, c.repeats, c.covered, c.local, c.invalid, c.adblock});
  };
  for (size_t i = 0; i < merger.labels().size(); ++i) {
    const ListCounts& c = merger.counts()[i];
    row(merger.labels()[i], c);
    total.rules += c.rules;
    total.repeats += c.repeats;
    total.covered += c.covered;
    total.local += c.local;
    total.invalid += c.invalid;
    total.adblock += c.adblock;
  }
  // The total row appears only for two or more lists, since a single list's row already is the
  // total.
  if (merger.labels().size() > 1) row("total", total);
  std::string text = table.text();
  text += "policy: mode " + mode + ", default action " + defaultAction + ", ";
  if (!policyPath.empty()) {
    text += std::to_string(existingRules) + " rules of " + policyPath + " first, then ";
  }
  text += std::to_string(merger.ruleCount()) + " block rules\n";
  if (bytes > kMaxRequestBody) {
    text += "warning: the policy is " + std::to_string(bytes) + " bytes; the agent takes bodies of up to " +
            std::to_string(kMaxRequestBody) + " (POST /policy answers 413 to a larger one)\n";
  }
  // The mode is lower-cased here because a mode taken from --policy never passed through
  // checkedValue.
  if (asciiLower(mode) != "block") {
    text += "mode " + mode + ": nothing is blocked until the policy's mode is block (--mode block)\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// --list: each list read as the agent reads a list, then their names
// merged as one list.
int writeList(const Options& options) {
  // Each file is read on its own to get its row of counts, and its names are appended one per
  // line. The joined text is then read again as one list, so that repeats and covered names across
  // files are dropped and counted in total.
  CountsTable table({"list", "names", "repeats", "covered", "invalid", "other"});
  std::string merged;
  for (const std::string& path : options.lists) {
    std::string error;
    const std::optional<std::string> contents = readFile(path, error);
    if (!contents) {
      printError(error);
      return 1;
    }
    ListReadCounts c;
    const auto list = readNameList(*contents, c);
    list->forEachName([&](std::string_view name) {
      merged += name;
      merged.push_back('\n');
    });
    table.add(fileName(path), {c.names, c.repeats, c.covered, c.invalid, c.other});
  }
  ListReadCounts total;
  const auto list = readNameList(merged, total);
  // Swapping with an empty string frees merged's buffer before the output is built, whereas
  // clear() would keep its capacity.
  std::string().swap(merged);
  Output out(options.output, "list");
  list->forEachName([&](std::string_view name) {
    out.text() += name;
    out.text().push_back('\n');
    out.flushIfLarge();
  });
  const uint64_t bytes = out.size();
  if (std::string error = out.finish(); !error.empty()) {
    printError(error);
    return 1;
  }
  std::string text = table.text();
  // This count covers only what the second read dropped, which is what was dropped across the
  // files rather than within any one of them.
  text += "list: " + std::to_string(total.names) + " names (" +
          std::to_string(total.repeats + total.covered) +
          " more dropped across the lists as repeats or below another name), " + std::to_string(bytes) +
          " bytes\n";
  if (bytes > kMaxRequestBody) {
    text += "warning: the list is " + std::to_string(bytes) + " bytes; the agent takes bodies of up to " +
            std::to_string(kMaxRequestBody) + " (split it into several lists)\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 0;
}

// Runs in this order: the --list branch, the existing policy, mode and default action, the merge
// of all lists, then the policy's JSON written in pieces. The summary is printed only after the
// output has been written.
int blocklistMain(const std::vector<std::string>& args) {
  const Options options = parseOptions(args);
  if (options.list) return writeList(options);

  // These are the values used when no --policy is given, matching the defaults in the usage text.
  Policy existing{"monitor", "allow", {}};
  if (options.policy) {
    std::string error;
    const std::optional<std::string> body = readFile(*options.policy, error);
    if (!body) {
      printError(error);
      return 1;
    }
    const PolicyReadResult read = readPolicy(*body);
    if (!read.policy) {
      printError(*options.policy + ": not a valid policy: " + read.error);
      return 1;
    }
    existing = policyRecord(*read.policy);
  }
  // A value given on the command line wins over the value from --policy.
  const std::string mode = options.mode.value_or(existing.Mode);
  const std::string defaultAction = options.defaultAction.value_or(existing.DefaultAction);

  BlockListMerger merger;
  for (const std::string& path : options.lists) {
    std::string error;
    const std::optional<std::string> contents = readFile(path, error);
    if (!contents) {
      printError(error);
      return 1;
    }
    if (const std::optional<ListError> e = merger.addList(fileName(path), *contents)) {
      printError(path + (e->line > 0 ? ":" + std::to_string(e->line) : std::string()) + ": " + e->message);
      return 1;
    }
  }
  // Called once, after the last addList, as merge requires.
  merger.merge();

  // Keys in the writer's order (ascending bytes), as the agent echoes a rule.
  Output out(options.output, "policy");
  // This reference stays valid across flushIfLarge, because a flush only clears the string and
  // does not replace it.
  std::string& text = out.text();
  text += "{\"mode\":";
  appendJsonString(text, mode);
  text += ",\"default_action\":";
  appendJsonString(text, defaultAction);
  text += ",\"rules\":[";
  bool first = true;
  // The rules of --policy come first, in their order. An empty rule is written as null, so that
  // every rule keeps its place.
  for (const RuleObject& rule : existing.Rules) {
    if (!first) text.push_back(',');
    first = false;
    if (rule) {
      appendJson(text, *rule);
    } else {
      text += "null";
    }
    // Flushing after each rule keeps what is held for standard output near 1 MiB, plus one rule,
    // whatever the size of the policy.
    out.flushIfLarge();
  }
  merger.forEachRule([&](std::string_view name, std::string_view label) {
    if (!first) text.push_back(',');
    first = false;
    // The keys action, dns_name and name are already in ascending byte order, matching the
    // writer's order.
    text += "{\"action\":\"block\",\"dns_name\":";
    appendJsonString(text, name);
    text += ",\"name\":";
    appendJsonString(text, label);
    text.push_back('}');
    out.flushIfLarge();
  });
  text += "]}\n";
  const uint64_t bytes = out.size();
  if (const std::string error = out.finish(); !error.empty()) {
    printError(error);
    return 1;
  }
  // The count of existing rules is printed only when a policy path was given, since it is empty
  // otherwise.
  printSummary(merger, existing.Rules.size(), options.policy.value_or(""), mode, defaultAction, bytes);
  return 0;
}

}  // namespace

// An exception becomes a one-line message and status 1. Usage errors have already exited with
// status 2 inside parseOptions.
int main(int argc, char** argv) {
  prepareStandardStreams();
  try {
    return blocklistMain(commandLineArguments(argc, argv));
  } catch (const std::bad_alloc&) {
    printError("out of memory");
  } catch (const std::exception& e) {
    printError(e.what());
  }
  return 1;
}
