// The Date header's text: IMF-fixdate for any second, from the epoch to the end of the century.
#include "http/protocol/date.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

TEST(date, ImfFixdate) {
  struct {
    std::time_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  http::date_cache d;
  for (auto c : cases) {
    d.Set(c.t);
    EXPECT_EQ(d.Text(), c.text);
  }
}

}  // namespace
