// What each built command module exports: its dynamic symbol table (nm -D)
// holds exactly the names other commands and the host may call, nothing
// the compiler or a shared subsystem library would let out besides.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/support/testsupport.h"

namespace {

// The names nm -D --defined-only shows for module, demangled and without
// a function's parameter list.
std::set<std::string> definedDynamicNames(const std::string& module) {
  const tzntest::ProcessResult nm = tzntest::runProcess({TZN_NM, "-D", "--defined-only", "-C", module});
  EXPECT_EQ(nm.status, 0) << module << ": " << nm.err;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "ADDRESS TYPE NAME"
    const std::size_t nameAt = line.find(' ', line.find(' ') + 1);
    if (nameAt == std::string::npos) continue;
    std::string name = line.substr(nameAt + 1);
    name = name.substr(0, name.find('('));
    // AddressSanitizer's marker beside each exported global (its check
    // that no two libraries define the same one) is the sanitizer's.
    if (name.rfind("__odr_asan.", 0) == 0) continue;
    names.insert(name);
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += " " + n;
  return text;
}

struct ModuleExports {
  const char* file;
  std::set<std::string> names;
};

TEST(ModuleExportsTest, EachModuleExportsItsListedNamesAndNothingElse) {
  const ModuleExports modules[] = {
      {TZN_CONFIGURE_MODULE,
       {// registration, entry, build information, the option words
        "cnt1entd", "configureportalserver", "zqbld00", "getCmdLineArgsArray", "getCmdLineArgs",
        "m_propsArray", "m_propsArraySize",
        // messages, prompts, the property listing, the other outputs
        "displayMessage", "displayOneParamMessage", "displayTwoParamMessage", "displayThreeParamMessage",
        "getUserConfirmation", "getPropertiesListForDisplay", "confirmCommandExection",
        "displayDatasourceProperties", "displayUnindentedMessage", "displayDeploymentErrorMessage",
        // the cipher wrappers
        "encryptString", "decryptString",
        // the query utilities and their state
        "m_currentAgentInfo", "m_currentQueryType", "initAgentInfoStruct", "deleteValuesArray",
        "setupGetManagedSystemInfoQuery", "setupGetNodeHostnameQuery", "setupGetAgentManagedSystemInfoQuery",
        "setupGetSystemsManagedByAgent", "appendProductTypesQuery", "createDeployTableQuery",
        "processGetManagedSystemInfoQuery", "processGetManagedOSInfoQuery", "processGetNodeHostnameQuery",
        "processGetAgentManagedSystemInfoQuery", "processGetSystemsManagedByAgent", "isManagedSystemOnline",
        "doesEntityExist", "getHostnameFromHostaddrResponse"}},
      {TZN_PORTALADMIN_MODULE,
       {"cnt1entd", "zqbld00", "listportaldatasources", "testportaldatasource", "rotateportalkey"}},
  };
  for (const ModuleExports& m : modules) {
    const std::set<std::string> found = definedDynamicNames(m.file);
    if (found.empty()) continue;  // nm failed, and said why
    std::set<std::string> extra, missing;
    for (const std::string& n : found) {
      if (m.names.count(n) == 0) extra.insert(n);
    }
    for (const std::string& n : m.names) {
      if (found.count(n) == 0) missing.insert(n);
    }
    EXPECT_TRUE(extra.empty()) << m.file << " also exports:" << joined(extra);
    EXPECT_TRUE(missing.empty()) << m.file << " lacks:" << joined(missing);
  }
}

}  // namespace
