// testportaldatasource: connects to one data source (-s NAME) or to every
// defined one (--all) and reports what the database or the driver said.
//
// Every definition is decrypted before any connection starts; each
// connection then runs in a child process of its own (ConnectionTests),
// --parallel of them at once for --all, and each result is reported as it
// comes in.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "foundation/definition.h"
#include "foundation/nodump.h"
#include "foundation/trace.h"
#include "portaladmin/portaladmin.h"
#include "tzn/trust.h"

TZN_TRACE_UNIT();

namespace padmin {

namespace {

const char* outcomeName(Outcome o) {
  switch (o) {
    case Outcome::Connected:
      return "connected";
    case Outcome::LoginRefused:
      return "login refused";
    case Outcome::Unreachable:
      return "unreachable";
    case Outcome::NotConnected:
      return "could not connect";
  }
  return "could not connect";
}

struct Tested {
  const Entry* entry;
  ConnectResult result;
};

// The progress line on standard error, while results come in on a terminal.
class Progress {
 public:
  Progress(bool shown, std::size_t total) : shown_(shown), total_(total) {}
  void show(std::size_t done) const {
    if (!shown_) return;
    std::fprintf(stderr, "\rtesting data sources: %zu of %zu done", done, total_);
    std::fflush(stderr);
  }
  void clear() const {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", 60, "");
    std::fflush(stderr);
  }

 private:
  bool shown_;
  std::size_t total_;
};

// A driver's text as one sentence of a message, which is one line: each
// run of blanks and line ends one blank, none at the end, and a full stop
// added unless the text ends a sentence itself (drivers end theirs with
// ".", "?" or "!", or with nothing).
std::string asSentence(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!blank) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return "(the driver gave no text).";
  if (out.back() != '.' && out.back() != '?' && out.back() != '!') out.push_back('.');
  return out;
}

// The message of one result.
Message messageOf(const Tested& t, const std::string& path) {
  const Entry& e = *t.entry;
  const ConnectResult& r = t.result;
  const std::string ms = std::to_string(r.milliseconds);
  if (r.outcome == Outcome::Connected) {
    return {"201I", {e.datasource, e.key, path, r.dbmsName, r.dbmsVersion, ms}};
  }
  Diagnostic first = r.diagnostics.empty() ? Diagnostic{"-----", 0, "the driver gave no diagnostic"}
                                           : r.diagnostics.front();
  const char* number = r.outcome == Outcome::LoginRefused ? "202E"
                       : r.outcome == Outcome::Unreachable ? "203E"
                                                           : "204E";
  return {number,
          {e.datasource, e.key, path, ms, first.sqlstate, std::to_string(first.nativeError), asSentence(first.text)}};
}

nlohmann::ordered_json resultJson(const Tested& t) {
  const Entry& e = *t.entry;
  const ConnectResult& r = t.result;
  nlohmann::ordered_json j;
  j["entry"] = e.key;
  j["line"] = e.line;
  j["datasource"] = e.datasource;
  j["definition"] = e.masked;
  j["definition_pairs"] = definitionPairs(TZN::String(e.masked));
  j["outcome"] = outcomeName(r.outcome);
  j["connected"] = r.outcome == Outcome::Connected;
  j["milliseconds"] = r.milliseconds;
  const bool connected = r.outcome == Outcome::Connected;
  j["dbms"] = connected ? nlohmann::ordered_json(r.dbmsName) : nlohmann::ordered_json();
  j["version"] = connected ? nlohmann::ordered_json(r.dbmsVersion) : nlohmann::ordered_json();
  j["diagnostics"] = nlohmann::ordered_json::array();
  for (const Diagnostic& d : r.diagnostics) {
    j["diagnostics"].push_back({{"sqlstate", d.sqlstate}, {"native", d.nativeError}, {"text", d.text}});
  }
  return j;
}

}  // namespace

int testDatasources(const std::vector<std::string>& words, char** pSelectRequest) {
  TZN_TRACE_LINES();
  // The run decrypts every definition: no core file may hold them.
  tzn::refuseCoreDumps();
  AdminOptions options;
  Message error;
  int status = parseAdminWords(
      words, TAKES_DIRECTORY | TAKES_JSON | TAKES_DATASOURCE | TAKES_ALL | TAKES_TIMEOUT | TAKES_PARALLEL, options,
      &error);
  Reporter reporter(kTestCatalog, options.json);
  Inventory inventory;
  std::vector<Tested> tests;
  std::vector<const Entry*> damaged;
  if (status != STATUS_OK) {
    reporter.say(error);
  } else {
    status = readInventory(options.directory, false, inventory, pSelectRequest);
    reporter.sayKey(pSelectRequest);
  }

  if (status == STATUS_OK && !inventory.hasList) {
    reporter.say(inventory.noList);
    status = STATUS_FAILED;
  }
  if (status == STATUS_OK) {
    for (const Entry& e : inventory.listed) {
      if (e.state == EntryState::Damaged) damaged.push_back(&e);
    }
    if (options.all) {
      for (const Entry& e : inventory.listed) {
        if (e.state == EntryState::Defined) tests.push_back({&e, {}});
      }
      if (tests.empty() && damaged.empty()) {
        reporter.say({"206E", {inventory.path}});
        status = STATUS_NOT_DEFINED;
      }
    } else if (const Entry* e = findDefined(inventory, options.datasource)) {
      tests.push_back({e, {}});
      damaged.clear();  // found: the damaged entries are not this one
    } else if (damaged.empty()) {
      reporter.say({"205E", {options.datasource, inventory.path}});
      status = STATUS_NOT_DEFINED;
    } else {
      // It may be one of the entries that cannot be read: not "not defined".
      reporter.say({"207E", {options.datasource, inventory.path, std::to_string(damaged.size())}});
      status = STATUS_FAILED;
    }
  }

  // As root, the driver manager would load whatever driver the ODBC
  // configuration names: nothing is tested when somebody other than root
  // could have chosen it.
  for (const Tested& t : tests) {
    std::string driver;
    for (const tzn::DefinitionPart& part : tzn::definitionParts(t.entry->definition)) {
      if (part.hasKey() && driver.empty() && tzn::sameDefinitionKey(part.key(), "DRIVER")) driver = part.value();
    }
    tzn::unbracedValue(driver, &driver);
    const std::string problem = TZN::odbcConfigurationProblem(t.entry->datasource, driver);
    if (!problem.empty()) {
      TZN_TRACE_ERROR("%s", problem.c_str());
      reporter.say({"215E", {t.entry->datasource, problem}});
      tests.clear();
      status = STATUS_FAILED;
      break;
    }
  }

  // The driver manager is loaded only now that a connection is due; when it
  // cannot be, nothing is tested and the message says what to install.
  Message unavailable;
  if (!tests.empty() && !openDriverManager(&unavailable)) {
    TZN_TRACE_ERROR("the ODBC driver manager could not be loaded: %s", unavailable.params.back().c_str());
    reporter.say(unavailable);
    tests.clear();
    status = STATUS_NOT_CONNECTED;
  } else if (!tests.empty()) {
    TZN_TRACE_DETAIL("testing %d data sources, login timeout %d s", static_cast<int>(tests.size()),
                     options.timeoutSeconds);
    const Progress progress(options.all && !options.json && isatty(STDERR_FILENO) != 0, tests.size());
    const std::size_t width = options.all ? static_cast<std::size_t>(options.parallel) : 1;
    ConnectionTests runner(options.timeoutSeconds);
    std::vector<bool> reported(tests.size(), false);
    std::size_t started = 0;
    std::size_t done = 0;
    int failed = 0;
    progress.show(0);
    while (done < tests.size()) {
      while (started < tests.size() && runner.running() < width) {
        runner.start(started, tests[started].entry->definition);
        ++started;
      }
      std::size_t id = 0;
      ConnectResult result;
      if (!runner.next(&id, &result)) break;
      Tested& t = tests[id];
      t.result = result;
      reported[id] = true;
      ++done;
      TZN_TRACE_DETAIL("%s (%s): %s in %ld ms", t.entry->datasource.c_str(), t.entry->key.c_str(),
                       outcomeName(t.result.outcome), t.result.milliseconds);
      progress.clear();
      // Shown as it comes in; the JSON object, printed at the end, keeps
      // the list's order.
      if (!options.json) reporter.say(messageOf(t, inventory.path));
      if (t.result.outcome != Outcome::Connected) ++failed;
      progress.show(done);
    }
    progress.clear();
    for (std::size_t k = 0; options.json && k < tests.size(); ++k) {
      if (reported[k]) reporter.say(messageOf(tests[k], inventory.path));
    }
    // A test whose result never came (the wait itself failed) is a failure.
    for (std::size_t k = 0; k < tests.size(); ++k) {
      if (reported[k]) continue;
      tests[k].result = ConnectionTests::failure("HY000", "the connection test was lost");
      reporter.say(messageOf(tests[k], inventory.path));
      ++failed;
    }
    if (options.all) {
      for (const Entry* e : damaged) reporter.say({"208E", {e->key, std::to_string(e->line), inventory.path, e->why}});
      reporter.say({"209I", {std::to_string(tests.size() - static_cast<std::size_t>(failed)),
                             std::to_string(tests.size()), inventory.path, std::to_string(failed),
                             std::to_string(damaged.size())}},
                   true);
    }
    status = failed > 0 ? STATUS_NOT_CONNECTED : damaged.empty() ? STATUS_OK : STATUS_FAILED;
  } else if (status == STATUS_OK) {
    // --all with only damaged entries: nothing could be tested.
    for (const Entry* e : damaged) reporter.say({"208E", {e->key, std::to_string(e->line), inventory.path, e->why}});
    status = STATUS_FAILED;
  }

  if (options.json) {
    nlohmann::ordered_json j = machineObject(kTestCommand, status, reporter.outcome(status), false, false,
                                             inventory.path, reporter.said());
    // One data source asked for: named at the top, as the other commands' objects do.
    j["datasource"] = options.datasource.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(options.datasource);
    j["entry"] = !options.all && !tests.empty() ? nlohmann::ordered_json(tests.front().entry->key)
                                                : nlohmann::ordered_json();
    j["all"] = options.all;
    j["timeout"] = options.timeoutSeconds;
    j["results"] = nlohmann::ordered_json::array();
    for (const Tested& t : tests) j["results"].push_back(resultJson(t));
    Reporter::printJson(j);
  }
  TZN_RETURN(status);
}

}  // namespace padmin
