// The one result type: successes, failures and how they convert.
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaxo {
namespace {

Result<std::vector<int>> numbers(bool fail) {
  if (fail) return Fail("no numbers");
  return Ok(std::vector<int>{1, 2});
}

Result<void> step(bool fail) {
  // Fail takes the failed Result itself; the test at 34 checks that its reason reaches a
  // Result<void> unchanged.
  if (fail) return Fail(numbers(true));  // passes the inner reason on
  return Ok();
}

TEST(Result, carries_a_value_or_a_reason) {
  const auto good = numbers(false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value, (std::vector<int>{1, 2}));

  const auto bad = numbers(true);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "no numbers");

  EXPECT_TRUE(step(false).ok());
  EXPECT_EQ(step(true).error, "no numbers");
}

TEST(Result, a_failure_without_words_is_still_a_failure) {
  // An empty reason still gives a failure whose error is not empty, as the checks below require.
  const Result<int> r = Fail("");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

TEST(Result, moves_a_value_that_cannot_be_copied) {
  // A unique_ptr cannot be copied, so this compiles only if Ok and Result move their value.
  Result<std::unique_ptr<int>> r = Ok(std::make_unique<int>(7));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 7);
}

}  // namespace
}  // namespace lumaxo
