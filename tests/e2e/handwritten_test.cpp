// Hand-written environment files through the built tool: line ends of
// Windows editors, a byte order mark, blanks around "=", duplicate keys and
// a list key in the wrong letter case, each run through every command. Each
// case compares the whole file afterwards: the lines the command left alone
// byte for byte, the lines it wrote decrypted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/envfile.h"
#include "tests/support/testsupport.h"

namespace {

using tzntest::ProcessResult;

const char kBom[] = "\xEF\xBB\xBF";

// A line of a fixture. An entry's value is given in the clear and stored
// encrypted; expected lines name a line of the input that must be left
// byte for byte, or give the decrypted text of a line the tool wrote.
struct Line {
  std::string text;
  bool encrypted = false;  // text is KEY=PLAIN, stored as KEY=encrypt(PLAIN)
  int kept = -1;           // expected only: input line `kept`, byte for byte
};
Line plain(const std::string& text) { return {text, false, -1}; }
Line entry(const std::string& key, const std::string& definition) {
  return {key + "=\"" + definition + "\"", true, -1};
}
Line kept(int n) { return {"", false, n}; }

struct Style {
  const char* name;
  bool bom;
  const char* eol;
};

// The bytes of one line as written with the style (the mark only before
// the first line).
std::string encode(const Line& line, const Style& style, bool first) {
  std::string text = line.text;
  if (line.encrypted) {
    const std::string::size_type eq = text.find('=');
    text = text.substr(0, eq + 1) + tzntest::encrypt(text.substr(eq + 1));
  }
  return (first && style.bom ? kBom : "") + text + style.eol;
}

// The file's lines split at "\n" with their line ends kept.
std::vector<std::string> rawLines(const std::string& contents) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (start < contents.size()) {
    std::string::size_type end = contents.find('\n', start);
    end = end == std::string::npos ? contents.size() : end + 1;
    out.push_back(contents.substr(start, end - start));
    start = end;
  }
  return out;
}

// A written line as it reads: mark and line end taken off and checked, an
// encrypted value decrypted.
std::string decoded(std::string raw, const Style& style, bool first, std::string* problem) {
  if (first && style.bom) {
    if (raw.compare(0, 3, kBom) != 0) *problem += "byte order mark lost; ";
    else raw.erase(0, 3);
  }
  const std::string eol = style.eol;
  if (raw.size() < eol.size() || raw.compare(raw.size() - eol.size(), eol.size(), eol) != 0 ||
      (eol == "\n" && raw.size() >= 2 && raw[raw.size() - 2] == '\r')) {
    *problem += "line end of [" + raw + "] is not the file's; ";
  } else {
    raw.erase(raw.size() - eol.size());
  }
  const std::string::size_type eq = raw.find('=');
  if (eq != std::string::npos && raw.compare(eq + 1, 4, "{AES") == 0) {
    std::string value;
    if (!tzntest::decrypt(raw.substr(eq + 1), &value)) {
      *problem += "[" + raw.substr(0, eq) + "] does not decrypt; ";
      return raw;
    }
    return raw.substr(0, eq + 1) + value;
  }
  return raw;
}

class HandWrittenFileTest : public ::testing::Test {
 protected:
  // This process encrypts fixture entries and decrypts results with the
  // same key store the tool uses.
  static void SetUpTestSuite() { tzntest::SuiteKeystore::open(); }
  static void TearDownTestSuite() { tzntest::SuiteKeystore::close(); }

  ProcessResult tavren(const tzntest::TempDir& home, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {tzntest::tavrenPath(), "configureportalserver"};
    argv.insert(argv.end(), words.begin(), words.end());
    return tzntest::runProcess(argv, "", {{"TAVRENHOME", home.path()}}, 30);
  }

};


struct Command {
  const char* name;
  std::vector<std::string> words;
};
const Command kAdd = {"add", {"-s", "hr", "-p", "UID=hal", "PWD={p;w}", "-f"}};
const Command kUpdate = {"update", {"-s", "sales", "-p", "uid=bob", "-f"}};
const Command kDelete = {"delete a property", {"-s", "sales", "-p", "SRV=", "-f"}};
const Command kView = {"view", {"-s", "sales", "-v"}};
const Command kRemove = {"remove", {"-s", "sales", "-r", "-f"}};

struct Outcome {
  const Command* command;
  int status;
  const char* messages;      // message numbers on standard output and error
  std::vector<Line> result;  // the file afterwards; empty: unchanged
  const char* listed;        // -v only: what standard output starts with
};

struct FileCase {
  const char* name;
  std::vector<Line> input;
  std::vector<Outcome> outcomes;
};

const char* const kSales = "DSN=sales;UID=amy;SRV=db1";

// The well-formed file: the same outcomes in every line-end style.
FileCase wellFormed() {
  return {"well formed",
          {plain("# portal settings"), plain("A=1"), plain("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2"),
           entry("DSUSER1", kSales), plain("B=2")},
          {{&kAdd, 0, "013I",
            {kept(0), kept(1), kept(2), kept(3), entry("DSUSER2", "DSN=hr;UID=hal;PWD={p;w}"), kept(4)}, ""},
           {&kUpdate, 0, "010I",
            {kept(0), kept(1), kept(2), entry("DSUSER1", "DSN=sales;UID=bob;SRV=db1"), kept(4)}, ""},
           {&kDelete, 0, "010I", {kept(0), kept(1), kept(2), entry("DSUSER1", "DSN=sales;UID=amy"), kept(4)}, ""},
           {&kView, 0, "", {}, "\tDSN=sales\n\tUID=amy\n\tSRV=db1\n"},
           {&kRemove, 0, "007I", {kept(0), kept(1), kept(2), kept(4)}, ""}}};
}

TEST_F(HandWrittenFileTest, EveryCommandOnEveryKindOfFile) {
  const Style lf = {"LF", false, "\n"};
  const Style crlf = {"CR LF", false, "\r\n"};
  const Style bom = {"BOM", true, "\n"};
  const Style bomCrlf = {"BOM and CR LF", true, "\r\n"};

  struct Run {
    Style style;
    FileCase file;
  };
  std::vector<Run> runs;
  for (const Style& style : {lf, crlf, bom, bomCrlf}) runs.push_back({style, wellFormed()});

  // The entry opens the file: removing it hands the mark on to the next line.
  runs.push_back({bomCrlf,
                  {"entry on the first line",
                   {entry("DSUSER1", kSales), plain("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2")},
                   {{&kUpdate, 0, "010I", {entry("DSUSER1", "DSN=sales;UID=bob;SRV=db1"), kept(1)}, ""},
                    {&kAdd, 0, "013I", {kept(0), entry("DSUSER2", "DSN=hr;UID=hal;PWD={p;w}"), kept(1)}, ""},
                    {&kRemove, 0, "007I", {kept(1)}, ""}}}});

  // "DSUSER1 = ..." is no DSUSER1 line for lookups, but a new DSUSER1 line
  // would sit beside it: adding is refused.
  for (const Style& style : {lf, crlf}) {
    runs.push_back({style,
                    {"blanks around =",
                     {plain("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2"), {"DSUSER1 = \"" + std::string(kSales) + "\"", true}},
                     {{&kAdd, 6, "017E", {}, ""},
                      {&kUpdate, 6, "017E", {}, ""},
                      {&kDelete, 6, "017E", {}, ""},
                      {&kView, 4, "035E", {}, ""},
                      {&kRemove, 4, "008E", {}, ""}}}});
  }

  // A second DSUSER1 line is hidden by the first: the commands work on the
  // first, and removing it, which would bring the second to life, is
  // refused.
  for (const Style& style : {lf, crlf}) {
    runs.push_back({style,
                    {"duplicate keys",
                     {plain("ZEL_ODBC_DSN_LIST=DSUSER1 DSUSER2"), entry("DSUSER1", kSales),
                      entry("DSUSER1", "DSN=ghost;UID=old")},
                     {{&kAdd, 0, "013I", {kept(0), kept(1), entry("DSUSER2", "DSN=hr;UID=hal;PWD={p;w}"), kept(2)},
                       ""},
                      {&kUpdate, 0, "010I", {kept(0), entry("DSUSER1", "DSN=sales;UID=bob;SRV=db1"), kept(2)}, ""},
                      {&kView, 0, "", {}, "\tDSN=sales\n\tUID=amy\n\tSRV=db1\n"},
                      {&kRemove, 8, "023E", {}, ""}}}});
  }

  // The list key in lower case is no list key: nothing is done to the file.
  for (const Style& style : {lf, crlf}) {
    runs.push_back({style,
                    {"list key in lower case",
                     {plain("zel_odbc_dsn_list=DSUSER1"), entry("DSUSER1", kSales)},
                     {{&kAdd, 8, "052E 099E", {}, ""},
                      {&kUpdate, 8, "052E 099E", {}, ""},
                      {&kView, 8, "052E 099E", {}, ""},
                      {&kRemove, 8, "052E 099E", {}, ""}}}});
  }

  for (const Run& run : runs) {
    for (const Outcome& outcome : run.file.outcomes) {
      SCOPED_TRACE(std::string(run.file.name) + ", " + run.style.name + ": " + outcome.command->name);
      tzntest::TempDir home;
      tzntest::makeDirs(home.path() + "/config");
      const std::string ini = home.path() + "/config/vx.ini";
      std::vector<std::string> written;
      std::string contents;
      for (std::size_t i = 0; i < run.file.input.size(); ++i) {
        written.push_back(encode(run.file.input[i], run.style, i == 0));
        contents += written.back();
      }
      tzntest::writeWholeFile(ini, contents, 0600);

      const ProcessResult r = tavren(home, outcome.command->words);
      EXPECT_EQ(outcome.status, r.status) << r.out << r.err;
      EXPECT_EQ(outcome.messages, tzntest::messageNumbers(r.out + r.err)) << r.out << r.err;
      if (outcome.listed[0] != '\0') {
        EXPECT_EQ(0u, r.out.find(outcome.listed)) << r.out;
      }
      const std::string after = tzntest::readWholeFile(ini);
      if (outcome.result.empty()) {
        EXPECT_EQ(contents, after);
        continue;
      }
      const std::vector<std::string> lines = rawLines(after);
      ASSERT_EQ(outcome.result.size(), lines.size()) << after;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& want = outcome.result[i];
        if (want.kept >= 0) {
          // Left alone: the input's bytes, but a byte order mark goes with
          // the file's first line, not with the line it opened.
          std::string bytes = written[static_cast<std::size_t>(want.kept)];
          if (run.style.bom && want.kept == 0 && i != 0) bytes.erase(0, 3);
          if (run.style.bom && want.kept != 0 && i == 0) bytes = kBom + bytes;
          EXPECT_EQ(bytes, lines[i]) << "line " << i;
        } else {
          std::string problem;
          EXPECT_EQ(want.text, decoded(lines[i], run.style, i == 0, &problem)) << "line " << i;
          EXPECT_EQ("", problem) << "line " << i;
        }
      }
    }
  }
}

}  // namespace
