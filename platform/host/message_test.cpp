// The message service: catalogue lookup and substitution, the choice of
// stream, the fallbacks, message keys with their "@" encoding, and the
// command's own catalogue.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"
#include "tzn/msg.h"
#include "tzn/xmlapi.h"

namespace {

// Points TAVREN_CATALOGS at folder for the scope's lifetime.
class CatalogFolder {
 public:
  // The destructor undoes this change, so a test keeps the object alive for as long as it looks up
  // messages. Nested objects restore correctly because C++ destroys them in reverse order.
  explicit CatalogFolder(const std::string& folder) {
    const char* old = std::getenv("TAVREN_CATALOGS");
    had_ = old != nullptr;
    // Copied before setenv runs, since the pointer from getenv may stop being valid once the
    // environment changes.
    if (had_) old_ = old;
    setenv("TAVREN_CATALOGS", folder.c_str(), 1);
  }
  ~CatalogFolder() {
    // A variable that was unset is removed again rather than left empty, so later tests find the
    // environment as it was.
    if (had_) {
      setenv("TAVREN_CATALOGS", old_.c_str(), 1);
    } else {
      unsetenv("TAVREN_CATALOGS");
    }
  }
  // A copy would restore the variable a second time, at the end of some other scope.
  CatalogFolder(const CatalogFolder&) = delete;
  CatalogFolder& operator=(const CatalogFolder&) = delete;

 private:
  // Tells a variable that was unset from one set to an empty value; old_ is empty in both cases.
  bool had_ = false;
  std::string old_;
};

// What one call wrote to standard output and to standard error, kept apart so that a test can
// check the choice of stream.
struct Shown {
  std::string out;
  std::string err;
};

// Both streams are captured before show runs and are finished in the reverse order, the inner
// capture first.
template <typename F>
Shown capture(F show) {
  tzntest::StreamCapture out(1);
  tzntest::StreamCapture err(2);
  show();
  Shown s;
  s.err = err.finish();
  s.out = out.finish();
  return s;
}

// Takes params by value because displayMsg wants pointers to writable characters; the copies live
// until the call has returned. With nullArray a null pointer goes in place of the array, while the
// count still comes from params.
Shown showMsg(const std::string& number, std::vector<std::string> params, const char* catalog,
              bool nullArray = false) {
  std::vector<char*> array;
  // The loop variable is a reference, so each pointer leads into params itself. Params must not
  // change after this, or the pointers would dangle.
  for (std::string& p : params) array.push_back(&p[0]);
  return capture([&] {
    displayMsg(number.c_str(), nullArray ? nullptr : array.data(), catalog, 1,
               static_cast<int>(params.size()), false);
  });
}

// Wraps message and usage elements in the XML declaration and the catalog root element, so each
// test writes only the entries it is about.
std::string catalogText(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<catalog name=\"t\">\n" + body + "</catalog>\n";
}

// Checks whole lines on both streams, so a message that goes to the wrong stream or appears on
// both fails as well.
TEST(DisplayMsgTest, SubstitutesFoldsAndChoosesTheStream) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("t.xml"), catalogText(R"(
  <message number="100I">Copied %1 to
      %2.</message>
  <message number="101E">Second %2, first %1, 100%% sure.</message>
  <message number="102I">Only %1 placed.</message>
  <message number="103I">  No parameters.  </message>
  <message number="104I">Beyond %3 stays.</message>
  <message number="105I">Escaped &lt;ok&gt; &amp; <![CDATA[<raw>]]></message>
  <message number="100I">A second 100I is ignored.</message>
)"));
  CatalogFolder folder(dir.path());
  struct Case {
    const char* number;
    std::vector<std::string> params;
    bool nullArray;
    const char* out;
    const char* err;
  };
  const std::vector<Case> cases = {
      {"100I", {"a", "b"}, false, "100I Copied a to b.\n", ""},
      {"101E", {"x", "y"}, false, "", "101E Second y, first x, 100% sure.\n"},
      {"102I", {"a", "b", "c"}, false, "102I Only a placed. b c\n", ""},
      {"103I", {}, true, "103I No parameters.\n", ""},
      {"104I", {"a"}, false, "104I Beyond %3 stays. a\n", ""},
      {"105I", {}, true, "105I Escaped <ok> & <raw>\n", ""},
      {"999E", {"p", "q"}, false, "", "999E p q\n"},  // number not in the catalogue
      // A parameter's control characters are escaped, in the text and in
      // the fallback alike; the catalogue's own line breaks are folded.
      {"100I", {"\x1b[31mred", "a\nb"}, false, "100I Copied \\x1b[31mred to a\\x0ab.\n", ""},
      {"997E", {"\x1b]0;title\x07"}, false, "", "997E \\x1b]0;title\\x07\n"},
      {"998I", {}, true, "998I\n", ""},
  };
  for (const Case& c : cases) {
    const Shown s = showMsg(c.number, c.params, "t.xml", c.nullArray);
    EXPECT_EQ(s.out, c.out) << c.number;
    EXPECT_EQ(s.err, c.err) << c.number;
  }
  // The text machine output carries keeps the exact bytes.
  std::string raw = "\x1b[31mred";
  // Named strings give the array writable characters to point at, as params holds plain char
  // pointers.
  std::string other = "b";
  char* params[] = {&raw[0], &other[0]};
  // Unlike the displayed line, the returned text holds the escape byte itself and has no line
  // break at the end.
  EXPECT_EQ("100I Copied \x1b[31mred to b.", tznMessageText("100I", params, "t.xml", 2));

  // Parsed once: a later change of the file is not seen by this process.
  tzntest::writeWholeFile(dir.file("t.xml"), catalogText("<message number=\"100I\">New</message>"));
  // The file now says "New", yet the old text must appear. A test that needs different contents
  // therefore has to use a different catalogue name.
  EXPECT_EQ(showMsg("100I", {"a", "b"}, "t.xml").out, "100I Copied a to b.\n");
}

// Whatever is wrong with the catalogue, the line falls back to the number, a blank and the
// parameter.
TEST(DisplayMsgTest, UnusableCataloguesStillShowNumberAndParameters) {
  tzntest::TempDir dir;
  // The message element is never closed, so this is not well-formed XML.
  tzntest::writeWholeFile(dir.file("broken.xml"), "<catalog><message number=\"020E\">x</catalog>");
  // Well-formed, and it does hold an 020E, but under a root element other than catalog. Its text
  // "x" must not be shown.
  tzntest::writeWholeFile(dir.file("other.xml"),
                          "<?xml version=\"1.0\"?><messages><message number=\"020E\">x</message>"
                          "</messages>");
  tzntest::writeWholeFile(dir.file("empty.xml"), "");
  CatalogFolder folder(dir.path());
  for (const char* catalog : {"absent.xml", "broken.xml", "other.xml", "empty.xml", ""}) {
    // The whole of standard error is compared, so one extra line from a parser would fail the
    // test.
    const Shown s = showMsg("020E", {"/x/config/vx.ini"}, catalog);
    EXPECT_EQ(s.err, "020E /x/config/vx.ini\n") << catalog;  // and no parser complaints
    EXPECT_EQ(s.out, "") << catalog;
  }
}

// The document type declares one entity that names a file and one that holds plain text. Neither
// may contribute anything to the message.
TEST(DisplayMsgTest, CatalogueCannotPullInFilesOrExpandEntities) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("secret.txt"), "SECRETTEXT");
  tzntest::writeWholeFile(dir.file("evil.xml"),
                          "<?xml version=\"1.0\"?>\n<!DOCTYPE catalog [\n"
                          "  <!ENTITY file SYSTEM \"file://" +
                              dir.file("secret.txt") +
                              "\">\n"
                              "  <!ENTITY word \"EXPANDED\">\n]>\n"
                              "<catalog><message number=\"050I\">a &file; &word; b %1</message></catalog>\n");
  CatalogFolder folder(dir.path());
  // With both references gone, the text has three blanks between "a" and "b"; folding leaves one,
  // which gives "a b p". Neither "SECRETTEXT" nor "EXPANDED" may appear, and nothing is reported
  // on standard error.
  const Shown s = showMsg("050I", {"p"}, "evil.xml");
  EXPECT_EQ(s.out, "050I a b p\n");
  EXPECT_EQ(s.err, "");
}

// A message key is split at "@", so an encoded parameter must hold none, and decoding must give
// back exactly what went in.
TEST(KeyParamCodecTest, RoundTripsAndKeepsPlainParametersUnchanged) {
  struct Case {
    const char* param;
    bool plain;  // encoded form equals the parameter
  };
  // "100%" and "%40" stay as they are and must also survive decoding, so "%40" in a plain
  // parameter is not turned into "@". "a@@b%40c" mixes real "@" signs with a literal "%40", and
  // both must come back as written. The parameter that starts with byte 1 has no "@", yet its
  // encoded form must differ from it.
  const std::vector<Case> cases = {
      {"sales", true},
      {"/opt/x/config/vx.ini", true},
      {"100%", true},
      {"%40", true},
      {"bob@corp", false},
      {"@", false},
      {"a@@b%40c", false},
      {"\x01lead", false},
      {"UID=bob@corp;PWD=*", false},
  };
  for (const Case& c : cases) {
    const std::string encoded = tznEncodeKeyParam(c.param);
    // Checked in both directions: a plain parameter must not change, and the others must.
    EXPECT_EQ(encoded == c.param, c.plain) << c.param;
    EXPECT_EQ(encoded.find('@'), std::string::npos) << c.param;
    EXPECT_EQ(tznDecodeKeyParam(encoded), c.param) << c.param;
  }
}

// A key is the number, a second field, a count and then the parameters, joined by "@"; the short
// form has just the first two fields. Each key is tried twice, once shown and once only turned
// into text.
TEST(ShowMessageKeyTest, ChoosesByFieldCountAndDecodesParameters) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("k.xml"), catalogText(R"(
  <message number="003E">No data source.</message>
  <message number="020E">File %1 unreadable.</message>
  <message number="008E">%1 not in %2.</message>
  <message number="010I">Updated %1 in %2 with %3.</message>
)"));
  CatalogFolder folder(dir.path());
  // Two of the three parameters contain "@". Encoding them keeps the key at six fields, so the
  // last case below with a raw "@" is its counterpart.
  const std::string encodedKey =
      "010I@S@3@" + tznEncodeKeyParam("sales@corp") + "@/f@" + tznEncodeKeyParam("UID=bob@corp;PWD=*");
  struct Case {
    std::string key;
    bool shown;
    const char* out;
    const char* err;
  };
  // Accepted keys have two, four, five or six fields once empty ones are dropped.
  // "010I@S@3@sales@/f" has five, so two parameters are passed although its count says 3, and "%3"
  // stays. "020E@@S@1@x@" drops to four fields and is shown, while "020E@S@1@" drops to three and
  // is refused.
  const std::vector<Case> cases = {
      {"003E@S", true, "", "003E No data source.\n"},
      {"020E@S@1@/x/config/vx.ini", true, "", "020E File /x/config/vx.ini unreadable.\n"},
      {"008E@S@2@sales@/f", true, "", "008E sales not in /f.\n"},
      {"010I@S@3@sales@/f@UID=bob", true, "010I Updated sales in /f with UID=bob.\n", ""},
      {"010I@S@3@sales@/f", true, "010I Updated sales in /f with %3.\n", ""},  // count decides
      {"020E@@S@1@x@", true, "", "020E File x unreadable.\n"},                 // empty fields vanish
      {encodedKey, true, "010I Updated sales@corp in /f with UID=bob@corp;PWD=*.\n", ""},
      {"010I@S@3@a@b@bob@corp", false, "", ""},  // an unencoded "@" makes seven fields
      {"020E@S@1@", false, "", ""},
      {"020E", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of the expected result, so the check passes only through the value
    // the call returns.
    bool shown = !c.shown;
    const Shown s = capture([&] { shown = tznShowMessageKey(c.key.c_str(), "k.xml"); });
    EXPECT_EQ(shown, c.shown) << c.key;
    EXPECT_EQ(s.out, c.out) << c.key;
    EXPECT_EQ(s.err, c.err) << c.key;
    // The text for machine output is the shown line, without showing it.
    std::string text = "untouched";
    const Shown quiet = capture([&] { shown = tznMessageKeyText(c.key.c_str(), "k.xml", &text); });
    EXPECT_EQ(shown, c.shown) << c.key;
    EXPECT_EQ(quiet.out + quiet.err, "") << c.key;
    const std::string line = std::string(c.out) + c.err;
    // At most one of the two expected streams has text, so joining them gives the shown line; its
    // last character, the line break, is cut off. A refused key must leave the caller's string as
    // it was.
    EXPECT_EQ(text, c.shown ? line.substr(0, line.size() - 1) : "untouched") << c.key;
  }
}

// The second argument of vOutputResourceData picks the stream: 0 gives standard output and 1
// standard error.
TEST(PlainOutputTest, ResourceDataAndCliMessagesReachTheirStreams) {
  std::string text = "plain text";
  std::string ended = "ended\n";
  char* one[] = {&text[0]};
  char* two[] = {&ended[0]};
  // The function takes the address of an array of strings, so each array needs a pointer variable
  // whose address can be passed.
  char** texts = one;
  char** endedTexts = two;
  char** fill = one;
  char** none = nullptr;
  const Shown s = capture([&] {
    vOutputResourceData(&texts, 0, 1, 1, &fill, 0);
    // This text already ends in a line break, and no second one may follow. "plain text" above has
    // none and gets one.
    vOutputResourceData(&endedTexts, 1, 1, 1, &fill, 0);
    // Neither a null array nor, in the next call, a null address prints anything; the exact
    // comparisons below would show a stray line break.
    vOutputResourceData(&none, 0, 1, 1, &fill, 0);
    vOutputResourceData(nullptr, 0, 1, 1, &fill, 0);
  });
  EXPECT_EQ(s.out, "plain text\n");
  EXPECT_EQ(s.err, "ended\n");

  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("c.xml"),
                          catalogText("<message number=\"KDY1E\">Failed on %1.</message>"));
  CatalogFolder folder(dir.path());
  std::string host = "hostA";
  char* params[] = {&host[0]};
  const Shown m = capture([&] { displayCliXmlMsg("KDY1E", params, "c.xml", 1); });
  EXPECT_EQ(m.err, "KDY1E Failed on hostA.\n");
}

TEST(CatalogFolderTest, EnvironmentFirstThenBesideTheExecutable) {
  {
    CatalogFolder folder("/somewhere/catalogs");
    EXPECT_EQ(tznCatalogFolder(), "/somewhere/catalogs");
  }
  const char* old = std::getenv("TAVREN_CATALOGS");
  // Copied before unsetenv, after which the pointer may no longer be valid.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("TAVREN_CATALOGS");
  const std::string folder = tznCatalogFolder();
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // would otherwise leave the variable unset for later tests.
  if (old != nullptr) setenv("TAVREN_CATALOGS", saved.c_str(), 1);
  // The build tree's folder (the tests run from it), named without "..".
  const std::string tail = "/share/tavren/catalogs";
  // Guards the subtraction below, which would wrap round for a folder name shorter than the tail.
  ASSERT_GE(folder.size(), tail.size());
  EXPECT_EQ(folder.substr(folder.size() - tail.size()), tail);
  EXPECT_EQ(folder.find("/.."), std::string::npos) << folder;
  // The folder lies beside the one that holds the executables: with /b/bin as binDir,
  // /b/share/tavren/catalogs is expected.
  EXPECT_EQ(folder, tzntest::binDir().substr(0, tzntest::binDir().rfind('/')) + tail);
}

// A compiled catalogue is taken only when it was compiled from the XML as
// it stands; anything else about it sends the reader back to the XML. The
// compiled files here have "XML" changed to "CAT" (same length), so the
// output tells which of the two was read.
TEST(CompiledCatalogTest, TakenOnlyWhenCompiledFromTheCurrentXml) {
  tzntest::TempDir dir;
  CatalogFolder folder(dir.path());
  // The word "XML" stands in both the message and the usage text, so each lookup reveals its
  // source separately.
  const std::string xml = catalogText(
      "<message number=\"100I\">From XML %1</message>\n<usage command=\"cmd\">XML usage</usage>\n");
  // The search goes on after the inserted text, so a replacement that contains the searched text
  // cannot loop for ever. The searched text must not be empty.
  auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
    for (std::string::size_type at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    const char* name;
    // Run after the catalogue has been compiled and marked; an empty function leaves both files
    // alone.
    std::function<void(const std::string& xmlPath, const std::string& catPath)> change;
    const char* shown;
    const char* usage;
  };
  const std::vector<Case> cases = {
      {"compiled from the current XML", nullptr, "100I From CAT a\n", "CAT usage"},
      {"no compiled file", [](const std::string&, const std::string& cat) { std::remove(cat.c_str()); },
       "100I From XML a\n", "XML usage"},
      {"XML edited after compiling",
       [&](const std::string& x, const std::string&) {
         // The edited XML has the same length as before, so a comparison of sizes alone would miss
         // the change. Only the message changes, hence the unchanged "XML usage".
         tzntest::writeWholeFile(x, replaceAll(xml, "From XML", "From NEW"));
       },
       "100I From NEW a\n", "XML usage"},
      {"compiled file cut short",
       [](const std::string&, const std::string& cat) {
         const std::string c = tzntest::readWholeFile(cat);
         // Drops the last five bytes; the entries before the cut must not be used either, so the
         // message also comes from the XML.
         tzntest::writeWholeFile(cat, c.substr(0, c.size() - 5));
       },
       "100I From XML a\n", "XML usage"},
      {"unknown format version",
       [&](const std::string&, const std::string& cat) {
         tzntest::writeWholeFile(
             cat, replaceAll(tzntest::readWholeFile(cat), "tavren-catalog 1", "tavren-catalog 9"));
       },
       "100I From XML a\n", "XML usage"},
      {"entry length past the end",
       [&](const std::string&, const std::string& cat) {
         // The two numbers match the lengths of "100I" (4) and "From XML %1" (11). With 999 the
         // text would run beyond the end of the file.
         tzntest::writeWholeFile(cat, replaceAll(tzntest::readWholeFile(cat), "m 4 11\n", "m 4 999\n"));
       },
       "100I From XML a\n", "XML usage"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new name per case: a process reads each catalogue once.
    const std::string stem = "c" + std::to_string(++n);
    const std::string xmlPath = dir.file(stem + ".xml");
    const std::string catPath = dir.file(stem + ".cat");
    tzntest::writeWholeFile(xmlPath, xml);
    std::string why;
    ASSERT_TRUE(tznCompileCatalog(xmlPath, catPath, &why)) << c.name << ": " << why;
    // Marks the compiled file only after compiling, while the XML keeps its text. Equal lengths
    // matter here, because the entries record how long their texts are.
    tzntest::writeWholeFile(catPath, replaceAll(tzntest::readWholeFile(catPath), "XML", "CAT"));
    if (c.change) c.change(xmlPath, catPath);
    EXPECT_EQ(showMsg("100I", {"a"}, (stem + ".xml").c_str()).out, c.shown) << c.name;
    std::string usage;
    EXPECT_TRUE(tznCatalogUsage((stem + ".xml").c_str(), "cmd", &usage)) << c.name;
    EXPECT_EQ(usage, c.usage) << c.name;
  }
}

// One input is not well-formed and the other does not exist. Both must fail with a reason that
// names the input, and leave neither the output nor a temporary file.
TEST(CompiledCatalogTest, CompilingABrokenCatalogueFailsAndWritesNothing) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(dir.file("broken.xml"), "<catalog><message number=\"020E\">x</catalog>");
  for (const char* input : {"broken.xml", "absent.xml"}) {
    std::string why;
    EXPECT_FALSE(tznCompileCatalog(dir.file(input), dir.file("out.cat"), &why)) << input;
    EXPECT_NE(why.find(input), std::string::npos) << why;
    EXPECT_FALSE(tzntest::fileExists(dir.file("out.cat"))) << input;
    EXPECT_FALSE(tzntest::fileExists(dir.file("out.cat.tmp"))) << input;
  }
}

// The build's catalogues come compiled: showing the command's messages
// needs no XML parser in the process.
TEST(CompiledCatalogTest, TheBuildsCataloguesLoadNoXmlParser) {
  const char* built = std::getenv("TAVREN_CATALOGS");
  // The test relies on its runner to set the variable to the build's catalogue folder, and stops
  // here if it is unset.
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(tzntest::fileExists(std::string(built) + "/rvbconfigureportalserverErr.cat"));
  // An earlier test in the same process may already have loaded the parser. In that case its
  // presence says nothing about this lookup, and the last check is left out.
  const bool loadedBefore = tzn::xml::loaded();
  const Shown s = showMsg("003E", {}, "rvbconfigureportalserverErr.xml", true);
  // rfind with position 0 matches only at the start of the line, so this is a test for a prefix.
  EXPECT_EQ(s.err.rfind("003E No data source was named.", 0), 0u) << s.err;
  if (!loadedBefore) {
    EXPECT_FALSE(tzn::xml::loaded());
  }
}

TEST(CatalogUsageTest, UsageIsTrimmedAndFoundByCommand) {
  tzntest::TempDir dir;
  tzntest::writeWholeFile(
      dir.file("u.xml"),
      catalogText("<usage command=\"cmd\">\n\n  usage: cmd -x\n\n    -x  the x\n  </usage>\n"));
  CatalogFolder folder(dir.path());
  // A failed lookup, whether the command or the whole catalogue is absent, must leave this value
  // alone.
  std::string usage = "untouched";
  EXPECT_FALSE(tznCatalogUsage("u.xml", "other", &usage));
  EXPECT_FALSE(tznCatalogUsage("missing.xml", "cmd", &usage));
  EXPECT_EQ(usage, "untouched");
  ASSERT_TRUE(tznCatalogUsage("u.xml", "cmd", &usage));
  // Blank lines before and after the text go, but the first line keeps its two-blank indent and
  // the inner blank line stays, so the layout survives.
  EXPECT_EQ(usage, "  usage: cmd -x\n\n    -x  the x");
}

// The command's catalogue: every message it shows exists and places each of
// its parameters (an unplaced one would trail after the text).
TEST(CommandCatalogueTest, EveryMessagePlacesItsParameters) {
  CatalogFolder folder(TZN_SOURCE_CATALOGS);
  const char* catalog = "rvbconfigureportalserverErr.xml";
  struct Case {
    const char* number;
    int params;
  };
  const std::vector<Case> cases = {
      {"001E", 0}, {"002E", 0}, {"003E", 0}, {"036E", 0}, {"021E", 1}, {"018E", 1}, {"020E", 1}, {"099E", 0},
      {"008E", 2}, {"035E", 2}, {"022I", 2}, {"017E", 2}, {"007I", 2}, {"019E", 2}, {"010I", 3}, {"011E", 2},
      {"013I", 3}, {"014E", 2}, {"009I", 2}, {"015I", 3}, {"012I", 3}, {"016E", 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> params;
    // Builds "<P1>", "<P2>" and so on. None is part of another, so finding one in the line proves
    // that very parameter arrived.
    for (int i = 1; i <= c.params; ++i) params.push_back("<P" + std::to_string(i) + ">");
    const Shown s = showMsg(c.number, params, catalog, c.params == 0);
    const bool error = std::string(c.number).back() == 'E';
    const std::string line = error ? s.err : s.out;
    EXPECT_EQ(error ? s.out : s.err, "") << c.number << " went to the wrong stream";
    EXPECT_EQ(line.rfind(std::string(c.number) + " ", 0), 0u) << line;
    // A number with only its parameters stays below this limit: "010I <P1> <P2> <P3>" and the line
    // break make 20 characters.
    EXPECT_GT(line.size(), 30u) << c.number << " has no text: " << line;
    // A percent sign left over would be a marker with a higher number than the parameters given.
    EXPECT_EQ(line.find('%'), std::string::npos) << line;
    for (const std::string& p : params) {
      EXPECT_NE(line.find(p), std::string::npos) << c.number << " lacks " << p;
    }
    // "%k" stays as written when fewer than k parameters are given: shown
    // with k-1 of them, the text must still hold "%k", so it places the
    // k-th parameter rather than having it appended.
    for (int k = 1; k <= c.params; ++k) {
      // Takes the first k-1 parameters. For 017E and k = 2 that is "<P1>" alone, and "%2" must
      // still be in the line.
      const std::vector<std::string> fewer(params.begin(), params.begin() + (k - 1));
      const Shown f = showMsg(c.number, fewer, catalog, k == 1);
      const std::string marker = "%" + std::to_string(k);
      EXPECT_NE((error ? f.err : f.out).find(marker), std::string::npos)
          << c.number << " does not place parameter " << k;
    }
  }
  // These messages ask a question, so their line must end with the choice of answers.
  const std::vector<std::pair<const char*, std::vector<std::string>>> prompts = {
      {"009I", {"a", "b"}}, {"015I", {"a", "b", "c"}}, {"012I", {"a", "b", "c"}}};
  for (const auto& prompt : prompts) {
    const std::string line = showMsg(prompt.first, prompt.second, catalog).out;
    EXPECT_NE(line.find("(Y/N)\n"), std::string::npos) << prompt.first << ": " << line;
  }
  // Where the fix is named, it is named exactly.
  EXPECT_NE(showMsg("017E", {"a", "b"}, catalog).err.find("ZEL_ODBC_DSN_LIST"), std::string::npos);
  EXPECT_NE(showMsg("018E", {"TAVRENHOME"}, catalog).err.find("-d DIR"), std::string::npos);

  std::string usage;
  ASSERT_TRUE(tznCatalogUsage(catalog, "configureportalserver", &usage));
  // The usage text has to mention each option in its short and long form, and the connection
  // keywords.
  for (const char* word : {"-d, --directory", "-s, --datasource", "--property, --properties", "-r, --remove",
                           "-v, --view", "-f, --force", "DSN=", "UID=", "PWD=", "KEY=", "examples"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << "usage lacks " << word;
  }
}

}  // namespace
