/*
 * Parses the agent's command line into Options and prints the usage listing. The kOptions table
 * ties each flag name to its help text, its default and the Options member it sets, so parsing and
 * usage walk the same entries. parseOptions reads flags until the first argument that is not a
 * flag or until "--". A value comes either after "=" or as the next argument, and help or an error
 * returns an exit code with the text to print.
 */
#include "control/options.hpp"

#include <string_view>

namespace quelvane {
namespace {

// field is a pointer to a member, so one table entry can store its value into the matching Options
// string without a switch.
struct OptionSpec {
  const char* name;
  const char* help;
  const char* defaultValue;
  std::string Options::*field;
};

// In name order, as the usage listing shows them.
constexpr OptionSpec kOptions[] = {
    {"listen", "HTTP listen address", "127.0.0.1:24873", &Options::listen},
    {"mode", "disabled/mock/monitor/block/synthetic", "monitor", &Options::mode},
};

// Each option takes two lines: "  -name string", then a tab-indented line with its help and quoted
// default. The default shown comes from the table, not from Options.
std::string usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += " string\n    \t";
    out += o.help;
    out += " (default \"";
    out += o.defaultValue;
    out += "\")\n";
  }
  return out;
}

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

OptionsResult parseOptions(const std::string& program, const std::vector<std::string>& args) {
  OptionsResult result;
  const auto fail = [&](const std::string& message) {
    result.exitCode = 2;
    result.output = message + "\n" + usage(program);
    return result;
  };

  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' stops parsing; the arguments after it are
    // left unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends parsing
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Rejects forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    std::optional<std::string> value;
    // "-mode=block" splits into the name mode and the value block; "-mode=" gives an empty value.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const OptionSpec* option = findOption(name);
    if (!option) {
      // -h and -help are checked only after the table lookup finds no option; they answer with
      // exit 0 and the usage text alone.
      if (name == "h" || name == "help") {
        result.exitCode = 0;
        result.output = usage(program);
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      // The next argument is taken as the value even when it begins with '-'.
      if (i >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    // A repeated flag overwrites the earlier value, so the last one given wins.
    result.options.*(option->field) = std::move(*value);
  }
  return result;
}

bool wantsCapture(const std::string& mode) {
  return mode == "monitor" || mode == "block" || mode == "synthetic";
}

}  // namespace quelvane
