// The price listing, written through a fake response writer.
#include "catalogue/database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using catalogue::database;
using catalogue::dollars;

// Each test fills a database, has ServeHTTP write it to a fake writer that keeps every Write as
// its own string, and then checks those strings. Nothing is joined, so the number of writes can be
// checked as well as their text.
class fake_writer final : public http::response_writer {
 public:
  explicit fake_writer(bool fail = false) : fail_(fail) {}
  bool Write(std::string_view bytes) override {
    // Records the bytes before reporting failure, so refused writes are counted too.
    writes.emplace_back(bytes);
    return !fail_;
  }
  void SetContentType(std::string_view) override { typed = true; }

  std::vector<std::string> writes;
  bool typed = false;

 private:
  bool fail_;
};

http::request Any() { return {"GET", "/", 1, 1}; }

TEST(database, ListsEveryItemOnceAsOneWriteEach) {
  database db;
  db.Set("shoes", dollars(50));
  db.Set("socks", dollars(5));
  fake_writer w;
  db.ServeHTTP(w, Any());
  // Sorted in a copy, so the test holds whatever order the walk takes.
  std::vector<std::string> lines = w.writes;
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"shoes: $50.00\n", "socks: $5.00\n"}));
  std::size_t total = 0;
  for (auto& l : w.writes) total += l.size();
  // 14 bytes for the shoes line and 13 for the socks line, line feeds included.
  EXPECT_EQ(total, 27u);
  EXPECT_FALSE(w.typed);  // the handler leaves the type to the server
}

TEST(database, EmptyCatalogueWritesNothing) {
  database db;
  fake_writer w;
  db.ServeHTTP(w, Any());
  EXPECT_TRUE(w.writes.empty());
}

TEST(database, NamesAreWrittenAsStored) {
  database db;
  // The explicit length keeps the inner NUL, where a plain literal would end after six characters;
  // the ninth is the literal's own terminator.
  std::string odd("a%s\x01\xff\n\0z", 9);
  db.Set(odd, dollars(0.125f));
  fake_writer w;
  db.ServeHTTP(w, Any());
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0], odd + ": $0.12\n");
}

TEST(database, FailingWritesDoNotStopTheWalk) {
  database db;
  for (int i = 0; i < 10; ++i) db.Set("item" + std::to_string(i), dollars(static_cast<float>(i)));
  fake_writer w(/*fail=*/true);
  db.ServeHTTP(w, Any());
  // Ten means the walk went on after the first false.
  EXPECT_EQ(w.writes.size(), 10u);
}

TEST(database, RequestMakesNoDifference) {
  database db;
  db.Set("shoes", dollars(50));
  fake_writer a, b;
  db.ServeHTTP(a, {"GET", "/", 1, 1});
  db.ServeHTTP(b, {"DELETE", "/anything?x=1", 1, 0});
  // Compared unsorted, so both walks must also give the same order.
  EXPECT_EQ(a.writes, b.writes);
}

}  // namespace
