// quelvane: watches the host's ICMP traffic and DNS queries, judges each
// packet against the policy a client installs over the local HTTP API, and
// in block mode drops what the policy blocks.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture/divert_engine.hpp"
#include "control/event_file.hpp"
#include "control/http_server.hpp"
#include "control/list_folder.hpp"
#include "control/list_store.hpp"
#include "control/log.hpp"
#include "control/options.hpp"
#include "control/policy_file.hpp"
#include "control/policy_watch.hpp"
#include "control/routes.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"
#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/local_addresses.hpp"
#include "platform/open_files.hpp"
#include "platform/service.hpp"
#include "platform/signals.hpp"

namespace {

using namespace quelvane;

// A thread the agent cannot run without: when the system cannot start one
// (out of threads, or of memory for its stack), the agent says so and ends.
template <class F>
std::thread startThread(F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    logLine(std::string("server error: cannot start a thread: ") + e.what());
    endProcess(1);
  }
}

// The process ends through endProcess, without running destructors: the
// capture thread may still be inside a blocking receive, using the state and
// the engine, which therefore live until the process is gone.
int agentMain(int argc, char** argv) {
  if (runningAsService()) {
    if (std::FILE* log = openServiceLog()) setLogFile(log);
  } else {
    prepareStandardStreams();
  }

  const std::string program = argc > 0 ? argv[0] : "quelvane";
  const OptionsResult parsed = parseOptions(program, std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (parsed.exitCode) {
    logText(parsed.output);
    endProcess(*parsed.exitCode);
  }
  const Options& options = parsed.options;
  // Every connection takes a descriptor: as many as the administrator
  // allows, so that a crowd of clients meets the server's own limits first.
  if (const std::string why = raiseOpenFileLimit(); !why.empty()) logLine("open file limit: " + why);

  // Everything below lives for the whole process (see endProcess).
  auto* run = new RunContext;
  WinDivertEngine* engine = NewWinDivertEngine().release();
  engine->setLog([](std::string_view line) { logLine(line); });
  const StartTime started = StartTime::now();
  auto* state =
      new State(options.mode, options.listen, started, localAddressSet(interfaceAddresses()), engine);
  if (const std::string& error = state->trafficStats().threadError(); !error.empty()) {
    logLine("server error: cannot start a thread: " + error);
    endProcess(1);
  }
  // The saved policy is in force before the capture opens, so that it
  // judges the very first packet.
  // A service keeps it in a file of its own unless its environment says
  // otherwise (an empty value: in memory only).
  PolicyFile* policyFile = nullptr;
  if (const std::string path = environmentValue("QUELVANE_POLICY_FILE").value_or(servicePolicyFile());
      !path.empty()) {
    policyFile = new PolicyFile(path);
    const PolicyFile::Loaded loaded = policyFile->load(*state);
    if (!loaded.line.empty()) logLine(loaded.line);
    if (loaded.failed) endProcess(1);
  }
  // The block lists too: those kept beside the policy file, then the list
  // folder's, which win over kept ones of the same name.
  auto* lists =
      new ListStore(*state, policyFile ? ListStore::keepFolderFor(policyFile->path()) : std::string());
  const ListStore::Loaded keptLists = lists->loadKept();
  for (const std::string& line : keptLists.lines) logLine(line);
  if (keptLists.failed) endProcess(1);
  ListFolder* listFolder = nullptr;
  if (const std::string folder = environmentVariable("QUELVANE_LIST_DIR"); !folder.empty()) {
    listFolder = ListFolder::start(*lists, folder);
  }
  // Events for log shippers, from the first one the capture records.
  EventFile* eventFile = nullptr;
  std::string eventFileWarning;
  if (const auto fileOptions = eventFileOptions(serviceEventFile(), eventFileWarning)) {
    if (!eventFileWarning.empty()) logLine(eventFileWarning);
    eventFile = new EventFile(*state, *fileOptions);
  }
  // A hang-up asks for the event file to be reopened (log rotation sends
  // it); without one there is nothing to reopen, and the signal, which
  // would otherwise end the agent, is only logged.
  if (const std::string error = watchReopenSignal([eventFile] {
        if (eventFile) {
          eventFile->reopen();
        } else {
          logLine("hang-up signal ignored: no event file to reopen");
        }
      });
      !error.empty()) {
    logLine("server error: cannot start a thread: " + error);
    endProcess(1);
  }
  PolicyWatch* policyWatch = policyFile ? PolicyWatch::start(*state, *policyFile) : nullptr;
  if (wantsCapture(options.mode)) {
    const CaptureStatus st = engine->Start(*run, *state);
    logLine("capture status provider=" + st.Provider + " enabled=" + (st.Enabled ? "true" : "false") +
            " driver=" + (st.DriverLevel ? "true" : "false") + " err=" + st.LastError);
  }

  // From the environment, not an option, so that it shows in no process
  // listing; it is never logged.
  const std::string apiToken = environmentVariable("QUELVANE_API_TOKEN");
  auto* control = new ControlContext{*state, *run, {}, policyFile, policyWatch, eventFile, lists, listFolder};
  auto* server = new HttpServer(options.listen, makeRoutes(*control), apiToken);
  control->shutdownServer = [server](std::chrono::milliseconds limit) { server->shutdown(limit); };

  // Watch for Ctrl+C before the port opens, so that a supervisor that stops
  // the agent as soon as it answers always gets the orderly shutdown.
  watchShutdownSignals();
  std::thread serving = startThread([server, listen = options.listen, mode = options.mode,
                                     withToken = !apiToken.empty()] {
    logLine("quelvane listening on http://" + listen + " mode=" + mode);
    std::string error = server->bind();
    if (error.empty() && !withToken && !server->loopbackOnly()) {
      logLine("warning: listening on " + (listen.empty() ? std::string(":80") : listen) +
              ", not a loopback address, without QUELVANE_API_TOKEN: anyone who can reach this address can "
              "change the policy and stop the agent");
    }
    if (error.empty()) {
      reportServing();
      error = server->listenAndServe();
    }
    if (!error.empty()) {
      logLine("server error: " + error);
      endProcess(1);
    }
  });

  waitForShutdownSignal();
  run->cancel();
  // End with the server quiet: a process that ends while a socket operation
  // is still completing on another thread may not end cleanly (seen under
  // wine, whose server then kills it).
  if (server->shutdown(std::chrono::seconds(3))) {
    serving.join();
  } else {
    serving.detach();
  }
  if (eventFile) eventFile->stopWithin(std::chrono::seconds(1));
  endProcess(0);
}

}  // namespace

// Started by the Windows service control manager, the agent runs as a
// service; otherwise, and always on Linux, as a console program.
int main(int argc, char** argv) { return quelvane::runAgent(agentMain, argc, argv); }
