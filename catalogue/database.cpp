// The price listing.
#include "catalogue/database.h"

#include "catalogue/format.h"

namespace catalogue {

void database::ServeHTTP(http::response_writer& w, const http::request&) const {
  // A line of this catalogue fits in the string's own small buffer, so the listing allocates
  // nothing. (A thread_local buffer would register its destructor with the C library on a
  // thread's first request, which aborts the process when memory is short.)
  for (const auto& [item, price] : entries_) {
    std::string line;
    text::Format(line, "%s: %s\n", item, price);
    w.Write(line);
  }
}

}  // namespace catalogue
