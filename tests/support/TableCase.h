// Rows of a case table are known by their labels or names: in failure messages
// (PrintTo) and in the names of the tests that run them (CaseName).
#ifndef VANTLE_TEST_TABLE_CASE_H
#define VANTLE_TEST_TABLE_CASE_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace vantle::test {
// GoogleTest finds PrintTo by argument lookup, that is in the namespace of the
// case type, which is the including file's unnamed one.
namespace {

template <class Case>
  requires requires(const Case& c) { c.label; } || requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) {
  if constexpr (requires { c.label; })
    *out << c.label;
  else
    *out << c.name;
}

}  // namespace

// For INSTANTIATE_TEST_SUITE_P. A row names itself by its `label` where it
// has one (its `name` may then be a database name), else by its `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    if constexpr (requires { info.param.label; })
      return info.param.label;
    else
      return info.param.name;
  }
};

}  // namespace vantle::test

#endif
