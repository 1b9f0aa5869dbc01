// The catalogue of goods on sale, which is also the server's handler: every request is
// answered with the full price listing.
#pragma once

#include <string>
#include <unordered_map>

#include "catalogue/dollars.h"
#include "http/protocol/handler.h"

namespace catalogue {

class database final : public http::handler {
 public:
  using map = std::unordered_map<std::string, dollars>;

  database() = default;
  // One catalogue is built at start-up and everyone works on it, never on a copy.
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Sets the price of `item`, adding it if new. Not safe once serving has begun.
  void Set(std::string item, dollars price) { entries_.insert_or_assign(std::move(item), price); }
  const map& entries() const { return entries_; }

  // Writes one "name: price\n" line per entry, each as one write, in the map's own order.
  // The request is not read, write failures are ignored, and no lock is taken: the entries
  // never change while serving.
  void ServeHTTP(http::response_writer& w, const http::request& req) const override;

 private:
  map entries_;
};

}  // namespace catalogue
