// The environment file's location, line store, lookups and write-back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "configfile/configfile.h"
#include "tests/support/testsupport.h"
#include "tzn/msg.h"

namespace {

// Drives the line store through tables of small texts: a text is parsed into an array of lines,
// keys are looked up in it, lines are changed or removed, and the array is written to a file and
// read back. Most tests build the array with store() and flatten it with toVector(), so that gtest
// can compare and print whole stores. The plain scan over the lines is the reference, and a
// KeyLineIndex built from the same lines must match it in result, value, line number and trace.
// Output arguments start with marker values, which shows whether a failed call wrote to them.
std::vector<std::string> toVector(const TZN::Array<TZN::String>& lines) {
  std::vector<std::string> out;
  for (unsigned int i = 0; i < lines.getSize(); ++i) out.push_back(lines[i].str());
  return out;
}

// The parse appends to the array it is given, so a fresh array per call makes the result hold the
// lines of this text alone.
TZN::Array<TZN::String> store(const std::string& contents) {
  TZN::Array<TZN::String> lines;
  parseFileContentsIntoArray(TZN::String(contents), lines);
  return lines;
}

// Sets or removes TAVRENHOME for one scope.
class HomeVariable {
 public:
  // The old value is copied into a string before the variable changes, because setenv and unsetenv
  // may invalidate the pointer that getenv returned.
  explicit HomeVariable(const char* value) {
    const char* old = std::getenv("TAVRENHOME");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value != nullptr) {
      setenv("TAVRENHOME", value, 1);
    } else {
      unsetenv("TAVRENHOME");
    }
  }
  // Puts back the state the constructor found. A variable that was set but empty is set to empty
  // again, not removed.
  ~HomeVariable() {
    if (hadOld_) {
      setenv("TAVRENHOME", old_.c_str(), 1);
    } else {
      unsetenv("TAVRENHOME");
    }
  }

 private:
  // Tells an unset variable from an empty one; old_ is empty in both cases.
  bool hadOld_ = false;
  std::string old_;
};

// The path is the directory, or else the home variable, with "/config/vx.ini" put straight behind
// it. Nothing is normalised, so "/opt/x/" gives "/opt/x//config/vx.ini". When both sources are
// empty or unset the call fails with a message key that names the variable.
TEST(ConfigFilePath, BuildsFromDirectoryOrInstallHome) {
  struct Case {
    const char* name;
    const char* directory;
    const char* home;  // nullptr: unset
    int status;
    const char* path;  // nullptr: no path appended
    const char* key;
  };
  const Case cases[] = {
      {"directory wins over home", "/opt/x", "/srv/other", STATUS_OK, "/opt/x/config/vx.ini", ""},
      {"slashes are not checked", "/opt/x/", nullptr, STATUS_OK, "/opt/x//config/vx.ini", ""},
      {"home when no directory", "", "/srv/tav", STATUS_OK, "/srv/tav/config/vx.ini", ""},
      {"home set but empty counts as unset", "", "", STATUS_FAILED, nullptr, "018E@S@1@TAVRENHOME"},
      {"neither", "", nullptr, STATUS_FAILED, nullptr, "018E@S@1@TAVRENHOME"},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the caller's environment is back before the next case
    // sets its own.
    HomeVariable home(c.home);
    TZN::Array<TZN::String> files;
    // An entry that is already there shows that success appends behind it and that failure leaves
    // the array as it was.
    files.append("/earlier/vx.ini");
    // Success must not write to the request buffer, so this text has to survive it; on failure the
    // key replaces it.
    char buffer[TZN_REQUEST_CAPACITY] = "untouched";
    char* request = buffer;
    EXPECT_EQ(c.status, constructConfigFilePath(files, c.directory, &request)) << c.name;
    std::vector<std::string> expected = {"/earlier/vx.ini"};
    if (c.path != nullptr) expected.push_back(c.path);
    EXPECT_EQ(expected, toVector(files)) << c.name;
    EXPECT_STREQ(c.status == STATUS_OK ? "untouched" : c.key, buffer) << c.name;
  }
}

// Each case takes one text through parsing, the scan with and without an index pointer, the lookup
// through the index, and the write-back. A lookup passes over comments, lines without "=" and
// lines with an empty value, and goes on to the next line with the key.
TEST(LineStore, ReadsLooksUpAndWritesBack) {
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> lines;
    const char* key;
    bool found;
    const char* value;
    // Counts stored lines from 0, not lines of the file. In "A=1\n\n#note\nB=2" the empty line is
    // dropped and the comment is kept, so B is at 2 although it stands on the fourth line.
    int index;
  };
  const Case cases[] = {
      {"empty lines dropped, no final line feed",
       "A=1\n\n#note\nB=2",
       {"A=1", "#note", "B=2"},
       "B",
       true,
       "2",
       2},
      {"comment passed over", "#K=1\nK=2\n", {"#K=1", "K=2"}, "K", true, "2", 1},
      {"blank before # is no comment", " #K=1\n", {" #K=1"}, " #K", true, "1", 0},
      // The lines keep their bytes; a CR before the line feed and a byte
      // order mark before the first key belong to no key or value.
      {"carriage return is the line end", "K=v\r\nL=w\r\n", {"K=v\r", "L=w\r"}, "K", true, "v", 0},
      {"last line of a CR LF file", "K=v\r\nL=w\r\n", {"K=v\r", "L=w\r"}, "L", true, "w", 1},
      {"value of a lone CR never found", "K=\r\nK=2\r\n", {"K=\r", "K=2\r"}, "K", true, "2", 1},
      {"CR inside a value kept", "K=a\rb\n", {"K=a\rb"}, "K", true, "a\rb", 0},
      {"byte order mark before the first key", "\xEF\xBB\xBFK=v\nL=w\n", {"\xEF\xBB\xBFK=v", "L=w"}, "K", true, "v",
       0},
      {"byte order mark and CR LF", "\xEF\xBB\xBFK=v\r\n", {"\xEF\xBB\xBFK=v\r"}, "K", true, "v", 0},
      {"byte order mark before a comment", "\xEF\xBB\xBF#K=1\nK=2\n", {"\xEF\xBB\xBF#K=1", "K=2"}, "K", true, "2", 1},
      {"byte order mark only opens the file", "A=1\n\xEF\xBB\xBFK=v\n", {"A=1", "\xEF\xBB\xBFK=v"}, "K", false, nullptr, 0},
      {"first key wins", "K=1\nK=2\n", {"K=1", "K=2"}, "K", true, "1", 0},
      {"trailing space belongs to the key", "B =x\nB=y\n", {"B =x", "B=y"}, "B", true, "y", 1},
      {"value keeps further =", "K=a=b\n", {"K=a=b"}, "K", true, "a=b", 0},
      {"empty value never found", "K=\n", {"K="}, "K", false, nullptr, 0},
      {"= first never found", "=v\nK\n", {"=v", "K"}, "", false, nullptr, 0},
      {"line without = after a K line", "K=\nK\n", {"K=", "K"}, "K", false, nullptr, 0},
      {"key not present", "A=1\n", {"A=1"}, "B", false, nullptr, 0},
      {"key holding = never found", "A=B=C\n", {"A=B=C"}, "A=B", false, nullptr, 0},
      {"comment key never found", "#K=1\n", {"#K=1"}, "#K", false, nullptr, 0},
      {"later usable line after empty value", "K=\nK=2\n", {"K=", "K=2"}, "K", true, "2", 1},
      {"empty file", "", {}, "A", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    const TZN::Array<TZN::String> lines = store(c.contents);
    EXPECT_EQ(c.lines, toVector(lines)) << c.name;

    // A failed lookup must leave both outputs alone. The index starts at -7, which is neither a
    // line number nor the usual -1, so any write to it shows.
    TZN::String value("before");
    int index = -7;
    EXPECT_EQ(c.found, getKeyValueFromFileLines(lines, c.key, value, &index)) << c.name;
    EXPECT_EQ(c.found ? c.value : "before", value.str()) << c.name;
    EXPECT_EQ(c.found ? c.index : -7, index) << c.name;
    // The index pointer is optional: with null the lookup must still give the same result.
    TZN::String withoutIndex;
    EXPECT_EQ(c.found, getKeyValueFromFileLines(lines, c.key, withoutIndex, nullptr)) << c.name;

    // The index of the store gives the scan's answers.
    const KeyLineIndex keyIndex(lines);
    // Starts from the same markers as the scan's outputs, so the comparisons below also hold for a
    // key that is not found, where both sides stay untouched.
    TZN::String indexed("before");
    int indexedAt = -7;
    EXPECT_EQ(c.found, getKeyValueFromFileLines(keyIndex, c.key, indexed, &indexedAt)) << c.name;
    EXPECT_EQ(value.str(), indexed.str()) << c.name;
    EXPECT_EQ(index, indexedAt) << c.name;

    tzntest::TempDir dir;
    const std::string path = dir.file("vx.ini");
    // Here a nonzero return means the file was written; 0 is the failure.
    EXPECT_NE(0, writeConfigFile(TZN::String(path), lines)) << c.name;
    std::string expected;
    // The write puts one line feed behind every stored line. "A=1\n\n#note\nB=2" therefore comes
    // back as "A=1\n#note\nB=2\n", without the empty line and with a final line feed. A stored CR
    // stays in front of its line feed, which keeps CR LF files in their format.
    for (const std::string& line : c.lines) expected += line + "\n";
    EXPECT_EQ(expected, tzntest::readWholeFile(path)) << c.name;
  }
}

// Many keys, so that hash slots collide and probe runs form: every key and
// some absent ones get the scan's answer from the index. An index of chosen
// keys gives the same answers for those and none for the others.
TEST(LineStore, IndexAnswersAsTheScanOnALargeStore) {
  const std::string longKey(70, 'L');  // longer than the quick length check covers
  const std::string accented = "\xC3\xA9K";   // a first byte above 127
  // The first line behind a byte order mark: its key starts after the mark.
  std::string contents = "\xEF\xBB\xBF" + longKey + "=long\n" + accented + "=accent\n";
  std::vector<std::string> keys = {"", "=", "DSUSER", "absent", "K1=v", longKey, accented};
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "K" + std::to_string(i % 1000);
    keys.push_back(key);
    switch (i % 7) {
      case 0: contents += "#" + key + "=comment\n"; break;
      case 1: contents += key + "=\n"; break;
      case 2: contents += key + "\n"; break;
      default: contents += key + "=v" + std::to_string(i) + "\n"; break;
    }
  }
  const TZN::Array<TZN::String> lines = store(contents);
  const KeyLineIndex keyIndex(lines);
  for (const std::string& key : keys) {
    TZN::String scanned("none");
    TZN::String indexed("none");
    int scannedAt = -1;
    int indexedAt = -1;
    const bool found = getKeyValueFromFileLines(lines, TZN::String(key), scanned, &scannedAt);
    EXPECT_EQ(found, getKeyValueFromFileLines(keyIndex, TZN::String(key), indexed, &indexedAt)) << key;
    EXPECT_EQ(scanned.str(), indexed.str()) << key;
    EXPECT_EQ(scannedAt, indexedAt) << key;
  }

  // Every third key, a repeated one, blanks, an unusable name and the long
  // key are wanted.
  std::string list = "  K3 K3 K1=v " + longKey + " " + accented;
  std::set<std::string> wanted = {"K3", longKey, accented};
  for (int i = 0; i < 1000; i += 3) {
    list += "  K" + std::to_string(i);
    wanted.insert("K" + std::to_string(i));
  }
  // The list is split at blanks, and repeated blanks or names must do no harm. K1 is not among the
  // multiples of three, so the word K1=v must not let K1 in.
  const KeyLineIndex chosen(lines, TZN::String(list.c_str()));
  for (const std::string& key : keys) {
    TZN::String scanned("none");
    int scannedAt = -1;
    const bool found = getKeyValueFromFileLines(lines, TZN::String(key), scanned, &scannedAt);
    const bool isWanted = wanted.count(key) != 0;
    // The answer -1 covers both a key that was not asked for and one without a usable line. K9 is
    // wanted, but its three lines are one without "=", one with an empty value and a comment, so
    // -1 is expected for it too.
    EXPECT_EQ(chosen.lineOf(TZN::String(key)), isWanted && found ? scannedAt : -1) << key;
  }
}

// A lookup through the index leaves the scan's trace lines (without the
// time stamp, process and source line).
TEST(LineStore, IndexedLookupTracesAsTheScan) {
  const TZN::Array<TZN::String> lines = store("A=1\nB=2\n");
  const KeyLineIndex keyIndex(lines);
  // Runs the lookups under a trace capture and cuts each line down to the function name, the level
  // and the text, the parts that must agree between the two kinds of lookup.
  auto traceOf = [](const std::function<void()>& lookups) {
    const tzntest::TraceCapture capture("ALL");
    lookups();
    std::string out;
    std::istringstream in(capture.text());
    for (std::string line; std::getline(in, line);) {
      // The name runs from behind "] " to the next colon, and the source line number from there to
      // the next blank. "[x] f:12 DETAIL: m" becomes "f DETAIL: m". A trace line without these
      // marks would make substr throw.
      const std::size_t name = line.find("] ");
      const std::size_t level = line.find(' ', line.find(':', name));
      out += line.substr(name + 2, line.find(':', name) - name - 2) + line.substr(level) + "\n";
    }
    return out;
  };
  TZN::String value;
  // One key that is present and one that is absent, so that the traces of both outcomes are
  // compared.
  const std::string scanned = traceOf([&] {
    getKeyValueFromFileLines(lines, "B", value, nullptr);
    getKeyValueFromFileLines(lines, "C", value, nullptr);
  });
  const std::string indexed = traceOf([&] {
    getKeyValueFromFileLines(keyIndex, "B", value, nullptr);
    getKeyValueFromFileLines(keyIndex, "C", value, nullptr);
  });
  // Makes sure the capture holds real lookup lines; otherwise two empty traces would compare equal
  // and prove nothing.
  EXPECT_NE(std::string::npos, scanned.find("getKeyValueFromFileLines DETAIL: searching for keyname C")) << scanned;
  EXPECT_EQ(scanned, indexed);
}

TEST(LineStore, AppendsToWhatTheStoreHolds) {
  TZN::Array<TZN::String> lines;
  lines.append("FIRST=1");
  parseFileContentsIntoArray("A=1\nB=2\n", lines);
  EXPECT_EQ((std::vector<std::string>{"FIRST=1", "A=1", "B=2"}), toVector(lines));
}

// A text handed over is left empty whether or not it holds any line, and
// whether it lives in the string itself or in a block.
TEST(LineStore, TakenOverTextIsLeftEmpty) {
  const std::string longLine(40, 'v');
  struct Case {
    const char* name;
    std::string contents;
    std::vector<std::string> lines;
  } cases[] = {
      {"short, line feeds only", "\n\n", {}},
      {"long, line feeds only", std::string(40, '\n'), {}},
      {"short lines", "A=1\n\nB=2", {"A=1", "B=2"}},
      {"long line", "\nK=" + longLine + "\n", {"K=" + longLine}},
  };
  for (const Case& c : cases) {
    // A copy, so that the case keeps its contents while the parse takes this string over.
    TZN::String text(c.contents);
    TZN::Array<TZN::String> lines;
    parseFileContentsIntoArray(std::move(text), lines);
    EXPECT_EQ(c.lines, toVector(lines)) << c.name;
    // Reading a moved-from string is meant here: being empty is what the parse promises. The cases
    // of line feeds only matter most, since no line is taken out of the text there.
    EXPECT_TRUE(text.empty()) << c.name;  // NOLINT: taken over
  }
}

TEST(LineStore, TakesOneBlockForALargeFile) {
  std::string contents;
  for (int i = 0; i < 100; ++i) contents += "K" + std::to_string(i) + "=v\n";
  TZN::Array<TZN::String> lines;
  parseFileContentsIntoArray(TZN::String(contents), lines);
  EXPECT_EQ(100u, lines.getSize());
  // Capacity equal to the size shows that the array was sized for the number of lines beforehand.
  // A store of two lines still gets room for 8.
  EXPECT_EQ(100u, lines.getCapacity());
  EXPECT_EQ(8u, store("A=1\nB=2\n").getCapacity());
}

TEST(LineStore, WriteFailureIsReported) {
  tzntest::TempDir dir;
  TZN::Array<TZN::String> lines = store("A=1\n");
  // The directory "missing" is never created, so the file cannot be opened for writing.
  EXPECT_EQ(0, writeConfigFile(TZN::String(dir.file("missing/vx.ini")), lines));
  EXPECT_FALSE(tzntest::fileExists(dir.file("missing/vx.ini")));
}

// Without a key before the first "=" the key holder keeps its content but the value holder is
// emptied, so "=v" gives "old" and "", not "v". Unlike a lookup, the split accepts an empty value:
// "K=" gives "K" and "". Blanks stay with their side.
TEST(KeyValuePair, SplitsAtTheFirstEquals) {
  struct Case {
    const char* text;
    const char* key;
    const char* value;
  };
  // The key holder starts as "old" and the value holder as "stale".
  const Case cases[] = {
      {"K=v", "K", "v"}, {"K=a=b", "K", "a=b"}, {"K=", "K", ""},       {"noequals", "old", ""},
      {"=v", "old", ""}, {"", "old", ""},       {"K =v ", "K ", "v "},
  };
  for (const Case& c : cases) {
    TZN::String key("old");
    TZN::String value("stale");
    tokenizeKeyValuePair(c.text, key, value);
    EXPECT_EQ(c.key, key.str()) << c.text;
    EXPECT_EQ(c.value, value.str()) << c.text;
  }
}

TEST(LineStore, ChangesKeepLineEndsAndTheByteOrderMark) {
  // Kept apart from the text that follows it: in one literal, "\xBF" directly before the A of
  // "A=2" would take the A as a further hex digit.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::string contents;
    unsigned int index;
    const char* value;  // nullptr: remove the line
    // Compared only for a new value; the rows that remove a line do not use it.
    bool changed;
    std::vector<std::string> lines;
  };
  // The mark and the CR are stored as part of the line, so a new value must go between them.
  // Removing the first line would take the mark along, so it moves to the line that becomes first,
  // and it goes only when no line is left.
  const Case cases[] = {
      {"value of an LF line", "K=old\nL=1\n", 0, "new", true, {"K=new", "L=1"}},
      {"value of a CR LF line", "K=old\r\nL=1\r\n", 0, "new", true, {"K=new\r", "L=1\r"}},
      {"value after a byte order mark", bom + "K=old\r\n", 0, "new", true, {bom + "K=new\r"}},
      {"value holding =", "K=a=b\n", 0, "c=d", true, {"K=c=d"}},
      {"no key: unchanged", "=x\r\n", 0, "new", false, {"=x\r"}},
      {"remove a line", "A=1\r\nK=2\r\n", 1, nullptr, true, {"A=1\r"}},
      {"remove the first line: the mark moves", bom + "K=1\r\nA=2\r\n", 0, nullptr, true, {bom + "A=2\r"}},
      {"remove the only line", bom + "K=1\n", 0, nullptr, true, {}},
  };
  for (const Case& c : cases) {
    TZN::Array<TZN::String> lines = store(c.contents);
    if (c.value != nullptr) {
      EXPECT_EQ(c.changed, replaceStoreLineValue(lines, c.index, c.value)) << c.name;
    } else {
      removeStoreLine(lines, c.index);
    }
    EXPECT_EQ(c.lines, toVector(lines)) << c.name;
  }
}

TEST(LineStore, FindsTheLineARemovalWouldUncover) {
  struct Case {
    const char* name;
    const char* contents;
    unsigned int index;
    int hidden;
  };
  const Case cases[] = {
      {"second line with the key", "K=1\nA=2\nK=3\n", 0, 2},
      {"CR LF lines", "K=1\r\nK=3\r\n", 0, 1},
      {"no second line", "K=1\nA=2\n", 0, -1},
      {"blanks make another key", "K=1\nK =3\n", 0, -1},
      {"empty value is never found", "K=1\nK=\r\n", 0, -1},
      {"comment is never found", "K=1\n#K=3\n", 0, -1},
      {"only later lines count", "K=1\nK=2\nK=3\n", 1, 2},
      {"line without a key", "junk\nK=1\n", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.hidden, findHiddenDuplicateLine(store(c.contents), c.index)) << c.name;
  }
}

}  // namespace
