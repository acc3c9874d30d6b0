// Tests of the module record, its registration and the build record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "configure/configure.h"
#include "tzn/cnt1.h"

// The loader, scripted: records what it was handed and answers as told.
namespace {
CNT1_ModuleRecord* g_record = nullptr;
int g_reserved = -1;
int g_answer = WUX_OK;
}  // namespace

extern "C" int wuxcnmnt(CNT1_ModuleRecord* record, int reserved) {
  g_record = record;
  g_reserved = reserved;
  return g_answer;
}

extern "C" int wuxcnt1h(void) { return 0; }

// The entry table links the entry function; the run behind it is not under
// test here.
int runConfigure(RunState& state, char** pSelectRequest) {
  (void)pSelectRequest;
  return state.retVal;
}

namespace {

// True when name fills the start of field and every later byte is NUL.
bool nulPadded(const char* field, std::size_t width, const char* name) {
  const std::size_t n = std::strlen(name);
  if (std::memcmp(field, name, n) != 0) return false;
  for (std::size_t i = n; i < width; ++i) {
    if (field[i] != '\0') return false;
  }
  return true;
}

TEST(ModuleTest, RecordNamesTheOneCommandAndItsEntry) {
  EXPECT_TRUE(nulPadded(moduleData.moduleName, sizeof moduleData.moduleName, "configureportalserver"));
  EXPECT_EQ(256u, sizeof moduleData.moduleName);
  EXPECT_EQ(CNT1_entryList, moduleData.entries);
  ASSERT_EQ(1, moduleData.entryCount);
  EXPECT_TRUE(nulPadded(CNT1_entryList[0].commandName, sizeof CNT1_entryList[0].commandName,
                        "configureportalserver"));
  EXPECT_EQ(40u, sizeof CNT1_entryList[0].commandName);
  EXPECT_EQ(&configureportalserver, CNT1_entryList[0].entry);
  EXPECT_EQ(reinterpret_cast<void*>(&wuxcnt1h), CNT1_ContentsHeader);
}

TEST(ModuleTest, RegistrationHandsTheRecordOverAndReturnsTheLoadersAnswer) {
  for (int answer : {WUX_OK, WUX_E_RECORD, WUX_E_DUPLICATE}) {
    SCOPED_TRACE("loader answers " + std::to_string(answer));
    g_record = nullptr;
    g_reserved = -1;
    g_answer = answer;
    EXPECT_EQ(answer, cnt1entd());
    EXPECT_EQ(&moduleData, g_record);
    EXPECT_EQ(0, g_reserved);
  }
}

TEST(ModuleTest, BuildRecordHoldsEighteenAndEightTexts) {
  void* out = nullptr;
  zqbld00(&out);
  ASSERT_NE(nullptr, out);
  const values_list* info = static_cast<const values_list*>(out);
  ASSERT_EQ(18, info->infoCount);
  ASSERT_EQ(8, info->commentCount);
  std::string infoText;
  for (int i = 0; i < info->infoCount; ++i) {
    ASSERT_NE(nullptr, info->info_strings[i]) << i;
    EXPECT_NE('\0', info->info_strings[i][0]) << i;
    infoText += std::string(info->info_strings[i]) + "\n";
  }
  EXPECT_EQ(nullptr, info->info_strings[info->infoCount]);
  for (int i = 0; i < info->commentCount; ++i) {
    ASSERT_NE(nullptr, info->comment_strings[i]) << i;
    EXPECT_NE('\0', info->comment_strings[i][0]) << i;
  }
  EXPECT_EQ(nullptr, info->comment_strings[info->commentCount]);

  for (const char* expected : {"module: configureportalserver\n", "command: configureportalserver\n",
                               "compiler version: " __VERSION__ "\n"}) {
    EXPECT_NE(std::string::npos, infoText.find(expected)) << expected << "\n" << infoText;
  }
  // Version and commit come from the build system, never empty.
  for (const char* field : {"\nversion: ", "\ncommit: "}) {
    const std::string::size_type at = infoText.find(field);
    ASSERT_NE(std::string::npos, at) << field << "\n" << infoText;
    EXPECT_NE('\n', infoText[at + std::strlen(field)]) << field;
  }
  EXPECT_EQ(std::string::npos, infoText.find("version: unknown")) << infoText;

  zqbld00(nullptr);  // no crash
}

}  // namespace
