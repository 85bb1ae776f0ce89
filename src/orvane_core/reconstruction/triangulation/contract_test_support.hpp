#pragma once

// For the tests of this folder: a call that must stop with a contract message.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane_core_base/numeric/check.hpp"

namespace orvane_core::reconstruction::triangulation::testing {

// `f()` must throw orvane::ContractViolation whose text starts with `message`.
template <class F>
void expect_contract(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "expected the contract stop: " << message;
  } catch (const orvane::ContractViolation& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(message));
  }
}

}  // namespace orvane_core::reconstruction::triangulation::testing
