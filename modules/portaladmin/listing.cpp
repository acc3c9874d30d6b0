// listportaldatasources: every entry of the file with its state, as a table
// or as one JSON object.
//
// The table has one row per name of ZEL_ODBC_DSN_LIST, in list order, then
// (under its own heading) one per DSUSERn line the list leaves out:
//
//   ENTRY    LINE  STATE    DATA SOURCE  DEFINITION
//   DSUSER1  3     defined  sales        DSN=sales;UID=amy;PWD={AES256:...}
//   DSUSER2  -     free     -            -
//
// A defined entry's definition shows its password encrypted afresh, as -v of
// configureportalserver does; a damaged one says why it cannot be used.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "foundation/nodump.h"
#include "portaladmin/portaladmin.h"
#include "tzn/tznstring.h"

namespace padmin {

namespace {

const char* stateName(EntryState state) {
  switch (state) {
    case EntryState::Defined:
      return "defined";
    case EntryState::Free:
      return "free";
    case EntryState::Damaged:
      return "damaged";
  }
  return "damaged";
}

struct Row {
  std::string cells[5];
};

// The cells come from the file: their control characters are escaped for
// the terminal (the JSON keeps the exact bytes).
Row rowOf(const Entry& e) {
  Row r;
  r.cells[0] = TZN::terminalSafe(e.key);
  r.cells[1] = e.line > 0 ? std::to_string(e.line) : "-";
  // Readable all the same; the file's next write puts it under the current
  // key.
  r.cells[2] = e.state == EntryState::Defined && e.underRetiredKey ? "under a retired key" : stateName(e.state);
  r.cells[3] = e.state == EntryState::Defined ? TZN::terminalSafe(e.datasource) : "-";
  r.cells[4] = e.state == EntryState::Defined   ? TZN::terminalSafe(e.shown)
               : e.state == EntryState::Damaged ? TZN::terminalSafe(e.why)
                                                : "-";
  return r;
}

std::string formatRow(const Row& r, const std::size_t* widths) {
  std::string line;
  for (int c = 0; c < 4; ++c) {
    line += r.cells[c];
    line.append(widths[c] - r.cells[c].size() + 2, ' ');
  }
  line += r.cells[4];
  return line + "\n";
}

struct Counts {
  int defined = 0;
  int free = 0;
  int damaged = 0;
};

Counts countOf(const std::vector<Entry>& entries) {
  Counts n;
  for (const Entry& e : entries) {
    if (e.state == EntryState::Defined) ++n.defined;
    if (e.state == EntryState::Free) ++n.free;
    if (e.state == EntryState::Damaged) ++n.damaged;
  }
  return n;
}

nlohmann::ordered_json entryJson(const Entry& e) {
  const bool defined = e.state == EntryState::Defined;
  nlohmann::ordered_json j;
  j["entry"] = e.key;
  j["line"] = e.line > 0 ? nlohmann::ordered_json(e.line) : nlohmann::ordered_json();
  j["listed"] = e.listed;
  j["state"] = stateName(e.state);
  j["datasource"] = defined ? nlohmann::ordered_json(e.datasource) : nlohmann::ordered_json();
  j["definition"] = defined ? nlohmann::ordered_json(e.masked) : nlohmann::ordered_json();
  j["definition_pairs"] = defined ? definitionPairs(TZN::String(e.masked)) : nlohmann::ordered_json();
  j["under_retired_key"] = defined ? nlohmann::ordered_json(e.underRetiredKey) : nlohmann::ordered_json();
  j["reason"] = e.state == EntryState::Damaged ? nlohmann::ordered_json(e.why) : nlohmann::ordered_json();
  return j;
}

}  // namespace

std::string renderTable(const Inventory& inventory) {
  const Row head = {{"ENTRY", "LINE", "STATE", "DATA SOURCE", "DEFINITION"}};
  std::vector<Row> listed;
  std::vector<Row> unlisted;
  for (const Entry& e : inventory.listed) listed.push_back(rowOf(e));
  for (const Entry& e : inventory.unlisted) unlisted.push_back(rowOf(e));
  // One set of widths for both parts, so their columns line up.
  std::size_t widths[4] = {0, 0, 0, 0};
  for (const std::vector<Row>* rows : {&listed, &unlisted}) {
    for (const Row& r : *rows) {
      for (int c = 0; c < 4; ++c) widths[c] = std::max(widths[c], r.cells[c].size());
    }
  }
  for (int c = 0; c < 4; ++c) widths[c] = std::max(widths[c], head.cells[c].size());

  std::string out = "Data sources of " + TZN::terminalSafe(inventory.path) + "\n";
  if (inventory.hasList) {
    out += "ZEL_ODBC_DSN_LIST=" + TZN::terminalSafe(inventory.list) + "\n\n";
    out += formatRow(head, widths);
    for (const Row& r : listed) out += formatRow(r, widths);
    if (listed.empty()) out += "(the list names no DSUSER entry)\n";
  } else {
    out += "(the file has no ZEL_ODBC_DSN_LIST line)\n";
  }
  if (!unlisted.empty()) {
    out += "\nNot named in ZEL_ODBC_DSN_LIST (the portal server ignores them):\n";
    out += formatRow(head, widths);
    for (const Row& r : unlisted) out += formatRow(r, widths);
  }
  return out;
}

int listDatasources(const std::vector<std::string>& words, char** pSelectRequest) {
  // The run decrypts every definition: no core file may hold them.
  tzn::refuseCoreDumps();
  AdminOptions options;
  Message error;
  int status = parseAdminWords(words, TAKES_DIRECTORY | TAKES_JSON, options, &error);
  Reporter reporter(kListCatalog, options.json);
  Inventory inventory;
  if (status != STATUS_OK) {
    reporter.say(error);
  } else {
    status = readInventory(options.directory, !options.json, inventory, pSelectRequest);
    reporter.sayKey(pSelectRequest);
  }

  if (status == STATUS_OK) {
    if (!options.json) {
      std::fputs(renderTable(inventory).c_str(), stdout);
      std::fflush(stdout);
    }
    const Counts n = countOf(inventory.listed);
    if (!inventory.hasList) {
      reporter.say(inventory.noList);
      status = STATUS_FAILED;
    } else {
      // The count is the outcome unless a damaged entry makes the run fail.
      reporter.say({"100I",
                    {inventory.path, std::to_string(inventory.listed.size()), std::to_string(n.defined),
                     std::to_string(n.free), std::to_string(n.damaged)}},
                   n.damaged == 0);
    }
    if (!inventory.unlisted.empty()) {
      reporter.say({"103I", {std::to_string(inventory.unlisted.size()), inventory.path}});
    }
    for (const Entry& e : inventory.listed) {
      if (e.state != EntryState::Damaged) continue;
      reporter.say({"101E", {e.key, std::to_string(e.line), inventory.path, e.why}});
      status = STATUS_FAILED;
    }
  }

  if (options.json) {
    nlohmann::ordered_json j = machineObject(kListCommand, status, reporter.outcome(status), false, false,
                                             inventory.path, reporter.said());
    j["list"] = inventory.hasList ? nlohmann::ordered_json(inventory.list) : nlohmann::ordered_json();
    j["entries"] = nlohmann::ordered_json::array();
    for (const Entry& e : inventory.listed) j["entries"].push_back(entryJson(e));
    j["unlisted"] = nlohmann::ordered_json::array();
    for (const Entry& e : inventory.unlisted) j["unlisted"].push_back(entryJson(e));
    Reporter::printJson(j);
  }
  return status;
}

}  // namespace padmin
