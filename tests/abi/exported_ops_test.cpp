// SPDX-License-Identifier: Apache-2.0
// The table of exported functions (tests/support/exported_ops.h) against
// fcp.h and the shared library: the same functions, once each, every one
// exported at the symbol version its row gives.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "exported_ops.h"

namespace {

// The functions fcp.h declares, read as the exports check reads them: a
// return type at the start of a line, then fcpName(.
std::set<std::string> declaredInHeader() {
  std::ifstream in(FCP_HEADER);
  EXPECT_TRUE(in) << FCP_HEADER;
  const std::regex declaration("^[a-z].*[ *](fcp[A-Za-z0-9_]*)\\(");
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, declaration)) {
      names.insert(m[1]);
    }
  }
  return names;
}

TEST(ExportedOps, TableHoldsEveryFunctionOfTheHeaderOnce) {
  std::set<std::string> rows;
  for (size_t i = 0; i < fcp_op_count; ++i) {
    EXPECT_TRUE(rows.insert(fcp_ops[i].name).second) << "two rows for " << fcp_ops[i].name;
  }
  std::set<std::string> declared = declaredInHeader();
  ASSERT_FALSE(declared.empty());
  for (const std::string &name : declared) {
    EXPECT_EQ(rows.count(name), 1u) << name << " is declared in fcp.h but has no row";
  }
  for (const std::string &name : rows) {
    EXPECT_EQ(declared.count(name), 1u) << name << " has a row but fcp.h does not declare it";
  }
}

TEST(ExportedOps, EachIsExportedAtItsVersion) {
  for (size_t i = 0; i < fcp_op_count; ++i) {
    const fcp_op &op = fcp_ops[i];
    EXPECT_NE(dlvsym(RTLD_DEFAULT, op.name, op.version), nullptr)
        << op.name << " is not exported at " << op.version;
  }
}

}  // namespace
