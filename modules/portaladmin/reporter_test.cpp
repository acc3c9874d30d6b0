// The run's messages through a Reporter: where each goes in the table form
// and with --json, what it keeps for the JSON object (also lines the
// message service shows meanwhile), and which message is the run's outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console.h"
#include "foundation/requestbuffer.h"
#include "portaladmin/portaladmin.h"
#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

using padmin::Message;
using padmin::Reporter;

struct Streams {
  std::string out;
  std::string err;
};

std::string numbersOf(const std::vector<TznShownMessage>& said) {
  std::string out;
  for (const TznShownMessage& m : said) out += (out.empty() ? "" : " ") + m.number;
  return out;
}

// Each call of a Reporter, in the table form and with --json: the lines on
// each stream, and what it keeps.
TEST(Reporter, EachCallGoesWhereItsFormSendsIt) {
  const char* catalog = padmin::kRotateCatalog;
  struct Case {
    const char* what;
    bool json;
    void (*call)(Reporter&, char**);
    const char* out;   // the lines' numbers on standard output
    const char* err;   // and on standard error
    const char* kept;  // the numbers the Reporter keeps
  };
  const Case cases[] = {
      {"an information", false, [](Reporter& r, char**) { r.say({"307I", {}}); }, "307I", "", "307I"},
      {"an error", false, [](Reporter& r, char**) { r.say({"308E", {}}); }, "", "308E", "308E"},
      {"a question", false, [](Reporter& r, char**) { r.ask({"300I", {"/x/config/vx.ini"}}); }, "300I", "", "300I"},
      {"a key left in the buffer", false,
       [](Reporter& r, char** request) {
         tzn::writeMessageKey(request, "020E@S@1@", TZN::String("/x/config/vx.ini"));
         r.sayKey(request);
       },
       "", "020E", "020E"},
      {"an empty buffer", false, [](Reporter& r, char** request) { r.sayKey(request); }, "", "", ""},
      {"an information, --json", true, [](Reporter& r, char**) { r.say({"307I", {}}); }, "", "", "307I"},
      {"an error, --json", true, [](Reporter& r, char**) { r.say({"308E", {}}); }, "", "", "308E"},
      // Standard output holds the object alone: the question goes where a
      // person sees it.
      {"a question, --json", true, [](Reporter& r, char**) { r.ask({"300I", {"/x/config/vx.ini"}}); }, "", "300I",
       "300I"},
      {"a key left in the buffer, --json", true,
       [](Reporter& r, char** request) {
         tzn::writeMessageKey(request, "020E@S@1@", TZN::String("/x/config/vx.ini"));
         r.sayKey(request);
       },
       "", "", "020E"},
      // A line the message service shows meanwhile (a prompt's complaint)
      // belongs to the run: shown as ever, and kept with --json in its place.
      {"another's line between two, --json", true,
       [](Reporter& r, char**) {
         r.say({"300I", {"/x/config/vx.ini"}});
         char answer[] = "maybe";
         char* params[] = {answer};
         displayMsg("301E", params, padmin::kRotateCatalog, 1, 1, true);
         r.say({"307I", {}});
       },
       "", "301E", "300I 301E 307I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tzntest::RequestBuffer request;
    Streams s;
    std::vector<TznShownMessage> kept;
    {
      tzntest::StreamCapture out(1);
      tzntest::StreamCapture err(2);
      {
        Reporter reporter(catalog, c.json);
        c.call(reporter, request.req());
        kept = reporter.said();
      }
      s.err = err.finish();
      s.out = out.finish();
    }
    EXPECT_EQ(c.out, tzntest::messageNumbers(s.out)) << s.out;
    EXPECT_EQ(c.err, tzntest::messageNumbers(s.err)) << s.err;
    EXPECT_EQ(c.kept, numbersOf(kept));
    EXPECT_EQ("", request.text()) << "the key is taken from the buffer";
    // What is kept is the line as shown (the catalogue's text with its
    // parameters placed), without its line feed.
    for (const TznShownMessage& m : kept) {
      EXPECT_EQ(0u, m.text.rfind(m.number + " ", 0)) << m.text;
      EXPECT_EQ(std::string::npos, m.text.find('\n')) << m.text;
      EXPECT_EQ(std::string::npos, m.text.find('%')) << m.text;
      if (!c.json) {
        EXPECT_NE(std::string::npos, (s.out + s.err).find(m.text + "\n")) << m.text;
      }
    }
    for (const TznShownMessage& m : kept) {
      if (m.number == "300I" || m.number == "020E") {
        EXPECT_NE(std::string::npos, m.text.find("/x/config/vx.ini")) << m.text;
      }
    }
  }
}

// A --json Reporter keeps the message service's lines only while it
// lives, and then gives them back to whoever kept them before.
TEST(Reporter, AJsonReporterKeepsOthersLinesOnlyWhileItLives) {
  std::vector<TznShownMessage> before;
  std::vector<TznShownMessage>* const outer = tznRecordShownMessages(&before);
  tzntest::StreamCapture err(2);
  {
    Reporter reporter(padmin::kRotateCatalog, true);
    displayMsg("308E", nullptr, padmin::kRotateCatalog, 1, 0, false);
    EXPECT_EQ("308E", numbersOf(reporter.said()));
  }
  char answer[] = "maybe";
  char* params[] = {answer};
  displayMsg("301E", params, padmin::kRotateCatalog, 1, 1, true);
  EXPECT_EQ("301E", numbersOf(before));
  EXPECT_EQ(&before, tznRecordShownMessages(outer));
  EXPECT_EQ("308E 301E", tzntest::messageNumbers(err.finish()));
}

// The run's outcome: the message marked as it; else, for a failure, the
// last error said; else the last message; none when nothing was said.
TEST(Reporter, TheOutcomeIsTheMarkedMessageOrTheLastErrorOfAFailure) {
  struct Said {
    const char* number;
    const char* param;  // told apart by it
    bool outcome;
  };
  struct Case {
    std::vector<Said> said;
    int status;
    const char* outcome;  // its number and param, "" for none
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{}, 8, ""},
      {{{"103I", "a", false}}, 0, "103I a"},
      {{{"103I", "a", false}, {"103I", "b", false}}, 0, "103I b"},
      {{{"101E", "a", false}, {"103I", "b", false}}, 0, "103I b"},  // a success takes the last message
      {{{"103I", "a", false}, {"101E", "b", false}, {"101E", "c", false}, {"103I", "d", false}}, 8, "101E c"},
      {{{"103I", "a", false}, {"103I", "b", false}}, 8, "103I b"},  // a failure that said no error
      {{{"103I", "a", true}, {"101E", "b", false}}, 8, "103I a"},   // marked, though an error followed
      {{{"101E", "a", false}, {"103I", "b", true}, {"103I", "c", false}}, 0, "103I b"},
  };
  for (const Case& c : cases) {
    std::string what = std::to_string(c.status) + ":";
    Reporter reporter(padmin::kListCatalog, true);
    for (const Said& s : c.said) {
      what += std::string(" ") + s.number + (s.outcome ? "*" : "");
      reporter.say({s.number, {s.param, "/x/config/vx.ini", "", ""}}, s.outcome);
    }
    const TznShownMessage* outcome = reporter.outcome(c.status);
    const std::string expected = c.outcome;
    if (expected.empty()) {
      EXPECT_EQ(nullptr, outcome) << what;
      continue;
    }
    ASSERT_NE(nullptr, outcome) << what;
    EXPECT_EQ(expected.substr(0, 4), outcome->number) << what;
    // 103I places its first parameter first, 101E as the entry's name.
    const std::string param = expected.substr(5);
    const std::string start = outcome->number == "103I" ? "103I " + param + " " : "101E The entry " + param + " ";
    EXPECT_EQ(0u, outcome->text.rfind(start, 0)) << what << ": " << outcome->text;
  }
}

// The object is one line on standard output, as machine output writes it.
TEST(Reporter, TheObjectIsOneLineOnStandardOutput) {
  nlohmann::ordered_json object = machineObject(padmin::kRotateCommand, 0, nullptr, false, false, "/x/config/vx.ini", {});
  object["text"] = "two\nlines";
  tzntest::StreamCapture out(1);
  Reporter::printJson(object);
  const std::string line = out.finish();
  EXPECT_EQ(machineJsonLine(object), line);
  EXPECT_EQ(line.size() - 1, line.find('\n')) << line;
  EXPECT_EQ(object, nlohmann::ordered_json::parse(line));
}

}  // namespace
