// The one result type: successes, failures and how they convert.
#include "util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumaxo {
namespace {

Result<std::vector<int>> Numbers(bool fail) {
  if (fail) return Fail("no numbers");
  return Ok(std::vector<int>{1, 2});
}

Result<void> Step(bool fail) {
  if (fail) return Fail(Numbers(true));  // passes the inner reason on
  return Ok();
}

TEST(Result, carries_a_value_or_a_reason) {
  const auto good = Numbers(false);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good.value, (std::vector<int>{1, 2}));

  const auto bad = Numbers(true);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error, "no numbers");

  EXPECT_TRUE(Step(false).ok());
  EXPECT_EQ(Step(true).error, "no numbers");
}

TEST(Result, a_failure_without_words_is_still_a_failure) {
  const Result<int> r = Fail("");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error.empty());
}

TEST(Result, moves_a_value_that_cannot_be_copied) {
  Result<std::unique_ptr<int>> r = Ok(std::make_unique<int>(7));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 7);
}

}  // namespace
}  // namespace lumaxo
