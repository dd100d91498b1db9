/*
 * Wraps an inner failure in an outer one and checks that the cause's kind and message stay
 * reachable.
 */
#include <gtest/gtest.h>

#include "vz/result.hpp"

namespace {
enum class Inner { Broken };
enum class Outer { Failed };

vz::Result<int> inner(bool fail) {
  if (fail) return vz::Error(Inner::Broken, "socket closed");
  return 4;
}
vz::Result<int> outer(bool fail) {
  auto r = inner(fail);
  if (!r) return r.error().wrap(Outer::Failed, "could not read");
  VZ_TRY(int v, inner(fail));
  return v * 2;
}
}  // namespace

TEST(Result, CauseChainIsSearchable) {
  EXPECT_EQ(*outer(false), 8);
  auto r = outer(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Outer::Failed));
  EXPECT_EQ(r.error().find_kind<Inner>(), Inner::Broken);
  // Only the outermost error counts here, and that is Outer::Failed, whereas find_kind also
  // reaches the wrapped cause.
  EXPECT_FALSE(r.error().kind<Inner>());
  EXPECT_EQ(r.error().chain_text(), "could not read: socket closed");
}
