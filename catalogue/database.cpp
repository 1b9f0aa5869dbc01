// The price listing.
#include "catalogue/database.h"

#include "catalogue/format.h"

namespace catalogue {

void database::ServeHTTP(http::response_writer& w, const http::request&) const {
  // One line buffer per thread keeps the listing allocation-free once it has grown.
  thread_local std::string line;
  for (const auto& [item, price] : entries_) {
    line.clear();
    text::Format(line, "%s: %s\n", item, price);
    w.Write(line);
  }
}

}  // namespace catalogue
