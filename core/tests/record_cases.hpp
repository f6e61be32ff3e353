#pragma once
// Table-driven reading of records from JSON texts, shared by the record tests.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "movra_hub_core/json/record.hpp"

namespace record_cases {

// One reading case: refused with an error text holding `error`, or accepted and then
// `check` looks at the values.
template <class T>
struct Case {
  Case(std::string in, const char* err) : input(std::move(in)), error(err) {}
  Case(std::string in, std::function<void(const T&)> chk)
      : input(std::move(in)), check(std::move(chk)) {}

  std::string input;
  const char* error = nullptr;
  std::function<void(const T&)> check;
};

template <class T>
void run_cases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = movra_hub_core::json::read<T>(c.input);
    if (c.error != nullptr) {
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error(), ::testing::HasSubstr(c.error));
    } else {
      ASSERT_TRUE(read.has_value()) << read.error();
      c.check(*read);
    }
  }
}

}  // namespace record_cases
