// The program entry: builds the catalogue, serves it on localhost:8000, and ends with one fatal
// log line if serving ever stops.
#include "catalogue/database.h"
#include "http/server.h"
#include "log/log.h"

int main() {
  catalogue::database db;
  db.Set("shoes", catalogue::dollars(50));
  db.Set("socks", catalogue::dollars(5));

  http::server server("localhost:8000", db);
  http::net_error err = server.ListenAndServe();
  stdlog::Fatal(err.Text());
}
