// The loader: wuxcnmnt's checks of a module record, and loading a module
// folder with each of its failure modes.
#include "tzn/loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace {

// The tests never call this function. They need a non-null address that the loader accepts and
// that can be compared with the one it stored.
int dummyEntry(int, char**, char**, void*, int, int*, char*, char*) { return 0; }

// A record with two commands whose names start with prefix.
struct RecordFixture {
  CNT1_CommandEntry entries[2];
  CNT1_ModuleRecord record;

  // The prefix keeps the command names of different fixtures apart, as in "kept" giving "keptone"
  // and "kepttwo". It must be short, since strcpy does not check the room in commandName.
  explicit RecordFixture(const std::string& prefix) {
    std::memset(&entries, 0, sizeof entries);
    std::memset(&record, 0, sizeof record);
    std::strcpy(record.moduleName, "testmodule");
    std::strcpy(entries[0].commandName, (prefix + "one").c_str());
    std::strcpy(entries[1].commandName, (prefix + "two").c_str());
    entries[0].entry = dummyEntry;
    entries[1].entry = dummyEntry;
    // The record points into this same object, so a copied fixture would still refer to the
    // entries of the one it was copied from. The tests pass fixtures by reference.
    record.entries = entries;
    record.entryCount = 2;
  }
};

TEST(WuxcnmntTest, RefusesBadRecordsAndKeepsNothingOfThem) {
  struct Case {
    const char* name;
    // Changes one thing in an otherwise valid record, so the result code can be put down to that
    // change alone.
    std::function<void(RecordFixture&)> spoil;
    int expected;
  };
  // The unterminated names fill the whole array and leave no zero byte, so a check has to stop at
  // the array's size. The counts 0, -1 and 65 are set while the table still holds two entries, so
  // 65 has to be refused before the entries are walked.
  const std::vector<Case> cases = {
      {"empty module name", [](RecordFixture& f) { f.record.moduleName[0] = '\0'; }, WUX_E_RECORD},
      {"unterminated module name",
       [](RecordFixture& f) { std::memset(f.record.moduleName, 'm', sizeof f.record.moduleName); },
       WUX_E_RECORD},
      {"null entry table", [](RecordFixture& f) { f.record.entries = nullptr; }, WUX_E_RECORD},
      {"no entries", [](RecordFixture& f) { f.record.entryCount = 0; }, WUX_E_RECORD},
      {"negative count", [](RecordFixture& f) { f.record.entryCount = -1; }, WUX_E_RECORD},
      {"65 entries", [](RecordFixture& f) { f.record.entryCount = 65; }, WUX_E_RECORD},
      {"empty command name", [](RecordFixture& f) { f.entries[1].commandName[0] = '\0'; }, WUX_E_RECORD},
      {"unterminated command name",
       [](RecordFixture& f) { std::memset(f.entries[1].commandName, 'c', sizeof f.entries[1].commandName); },
       WUX_E_RECORD},
      {"null entry function", [](RecordFixture& f) { f.entries[1].entry = nullptr; }, WUX_E_RECORD},
      {"same command twice",
       [](RecordFixture& f) { std::strcpy(f.entries[1].commandName, f.entries[0].commandName); },
       WUX_E_DUPLICATE},
  };
  // Gives each case its own names, "refused0one", then "refused1one" and so on, so that a command
  // wrongly kept from one case cannot turn up as a duplicate in the next.
  int n = 0;
  for (const Case& c : cases) {
    RecordFixture f("refused" + std::to_string(n++));
    c.spoil(f);
    EXPECT_EQ(wuxcnmnt(&f.record, 0), c.expected) << c.name;
    // The first entry is valid in every case: it must not have been kept.
    EXPECT_EQ(tzn::findCommand(f.entries[0].commandName), nullptr) << c.name;
  }
  EXPECT_EQ(wuxcnmnt(nullptr, 0), WUX_E_RECORD) << "null record";
}

// The commands registered here are not removed at the end, so another test in the same process
// needs a different prefix.
TEST(WuxcnmntTest, KeepsCopiesAndRefusesACommandRegisteredAlready) {
  RecordFixture f("kept");
  ASSERT_EQ(wuxcnmnt(&f.record, 0), WUX_OK);
  std::strcpy(f.entries[0].commandName, "renamed");  // the loader holds its own copy
  const tzn::CommandInfo* one = tzn::findCommand("keptone");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->moduleName, "testmodule");
  EXPECT_EQ(one->entry, &dummyEntry);
  EXPECT_EQ(tzn::findCommand("renamed"), nullptr);

  RecordFixture again("kept");
  // The new name comes first and the taken one second. A loader that stored entries while still
  // checking them would leave "keptnew" behind.
  std::strcpy(again.entries[0].commandName, "keptnew");
  EXPECT_EQ(wuxcnmnt(&again.record, 0), WUX_E_DUPLICATE);  // "kepttwo" exists
  EXPECT_EQ(tzn::findCommand("keptnew"), nullptr);
}

// The std::string around the macro is needed because two string literals cannot be joined with +.
std::string fixtureFolder(const std::string& name) { return std::string(TZN_FIXTURE_MODULES) + "/" + name; }

TEST(ModuleSetTest, EachFailureHasItsOwnStatusAndNamesItsSubject) {
  tzntest::TempDir tmp;
  const std::string textFolder = tmp.file("text");
  tzntest::makeDirs(textFolder);
  tzntest::writeWholeFile(textFolder + "/x.so", "this is not a shared library\n");

  struct Case {
    const char* name;
    std::string folder;
    int expected;
    // Matched as substrings, so the rest of the wording may change without breaking the test.
    std::vector<std::string> mentions;  // texts the message must hold
  };
  const std::vector<Case> cases = {
      {"missing folder",
       tmp.file("nowhere"),
       tzn::HOST_E_NO_MODULE_FOLDER,
       {tmp.file("nowhere"), "TAVREN_MODULES"}},
      {"folder is a file", textFolder + "/x.so", tzn::HOST_E_NO_MODULE_FOLDER, {"not a folder"}},
      {"text file named .so",
       textFolder,
       tzn::HOST_E_NOT_A_MODULE,
       {textFolder + "/x.so", "not a loadable module", "x.so:"}},
      {"needs a function the host lacks",
       fixtureFolder("unresolved"),
       tzn::HOST_E_NOT_A_MODULE,
       {"unresolved.so", "tznFunctionNoHostHas"}},
      {"refused record",
       fixtureFolder("refused"),
       tzn::HOST_E_REGISTRATION_REFUSED,
       {"refused.so", "result 1", "fixturerefused"}},
  };
  for (const Case& c : cases) {
    // A fresh set for each case, so the size checked below counts only what this case left open.
    tzn::ModuleSet modules;
    std::string error;
    EXPECT_EQ(modules.loadFolder(c.folder, &error), c.expected) << c.name;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(error.find(m), std::string::npos) << c.name << ": [" << error << "] lacks " << m;
    }
    EXPECT_EQ(modules.size(), 0u) << c.name << ": a failed library stays open";
  }

  // A library without cnt1entd is refused by loadFile, and passed over by
  // loadFolder with one warning naming it.
  tzn::ModuleSet modules;
  std::string error;
  const std::string stray = fixtureFolder("noentry") + "/noentry.so";
  EXPECT_EQ(modules.loadFile(stray, &error), tzn::HOST_E_NO_ENTRY_POINT);
  EXPECT_EQ(error, "module '" + stray + "' has no entry point 'cnt1entd'");
  std::vector<std::string> warnings;
  // Clears the text left by loadFile, so a failure of the next check prints only what loadFolder
  // reported.
  error.clear();
  EXPECT_EQ(modules.loadFolder(fixtureFolder("noentry"), &error, &warnings), tzn::HOST_OK) << error;
  // Comparing whole vectors also proves that there is exactly one warning.
  EXPECT_EQ(warnings, std::vector<std::string>{"module '" + stray +
                                               "' has no entry point 'cnt1entd'; it is not a command module and is skipped"});
  EXPECT_EQ(modules.size(), 0u);
}

TEST(ModuleSetTest, LoadsModulesPassesOverOtherEntriesAndForgetsCommandsOnClose) {
  tzntest::TempDir tmp;
  // Copying the library puts it in one folder with the two entries to be passed over, and gives it
  // a path that differs from the fixture's own.
  tzntest::writeWholeFile(tmp.file("good.so"), tzntest::readWholeFile(fixtureFolder("good") + "/good.so"));
  tzntest::writeWholeFile(tmp.file("notes.txt"), "not a module\n");
  tzntest::makeDirs(tmp.file("folder.so"));  // a folder, not a regular file
  {
    // The inner block ends the set's life before the last check, which relies on its destructor to
    // remove the commands.
    tzn::ModuleSet modules;
    std::string error;
    // An ASSERT, because the lookups below mean nothing if the folder did not load.
    ASSERT_EQ(modules.loadFolder(tmp.path(), &error), tzn::HOST_OK) << error;
    EXPECT_EQ(modules.size(), 1u);
    const tzn::CommandInfo* echo = tzn::findCommand("fixtureecho");
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(echo->moduleName, "fixturegood");
    EXPECT_EQ(echo->file, tmp.file("good.so"));
    EXPECT_EQ(tzn::findCommand("fixtureEcho"), nullptr) << "names match exactly";
    const std::vector<std::string> names = tzn::commandNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "fixturethrow"), names.end());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // The same module again: its commands are taken, so the loader refuses
    // it and the first copy's commands stay.
    std::string again;
    EXPECT_EQ(modules.loadFile(fixtureFolder("good") + "/good.so", &again), tzn::HOST_E_REGISTRATION_REFUSED);
    EXPECT_NE(again.find("registered already"), std::string::npos) << again;
    // Undoing the refused load by command name alone would remove the first copy's entry too, and
    // this check would catch it.
    EXPECT_NE(tzn::findCommand("fixtureecho"), nullptr);
  }
  EXPECT_EQ(tzn::findCommand("fixtureecho"), nullptr) << "commands outlive their library";
}

}  // namespace
