// Micro-benchmarks of the per-request work in user space: parsing request heads of real clients,
// skipping a chunked body, and completing and serialising the listing response.
#include <benchmark/benchmark.h>

#include <string>

#include "catalogue/database.h"
#include "http/protocol/body.h"
#include "http/protocol/date.h"
#include "http/protocol/parser.h"
#include "http/protocol/response.h"

namespace {

// The three heads differ in size and field count, so a parsing cost that grows with either shows
// up between the runs.
const std::string kCurl =
    "GET / HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n";
const std::string kWrk = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n\r\n";
const std::string kBrowser =
    "GET /prices?currency=usd HTTP/1.1\r\n"
    "Host: localhost:8000\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"156\", \"Not-A.Brand\";v=\"24\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br, zstd\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n\r\n";

// One parser serves every iteration, so its construction stays outside the timed loop while Reset
// is part of the measured cost.
void ParseHead(benchmark::State& state, const std::string& head) {
  http::request_parser p;
  for (auto _ : state) {
    p.Reset();
    auto r = p.Parse(head);
    // Keeps the result observable, so the compiler cannot drop the parse as unused work.
    benchmark::DoNotOptimize(r);
  }
  // Total bytes let the library report throughput: the 40-byte kWrk head over 1000 iterations
  // counts as 40000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * head.size()));
}
BENCHMARK_CAPTURE(ParseHead, wrk, kWrk);
BENCHMARK_CAPTURE(ParseHead, curl, kCurl);
BENCHMARK_CAPTURE(ParseHead, browser, kBrowser);

void ChunkedBody(benchmark::State& state) {
  std::string body;
  // Chunk sizes are hexadecimal, so 400 announces the 1024 bytes that follow. With its extension
  // and line ends each chunk takes 1042 bytes, and the whole body 66705.
  for (int i = 0; i < 64; ++i) body += "400;name=value\r\n" + std::string(1024, 'x') + "\r\n";
  body += "0\r\nTrailer: x\r\n\r\n";
  http::body_reader r;
  for (auto _ : state) {
    // A reader that has reached the end of a body consumes nothing more, so without a restart
    // every iteration after the first would measure an empty call.
    r.StartChunked();
    auto res = r.Consume(body);
    benchmark::DoNotOptimize(res);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(ChunkedBody);

// What the server does per request after parsing: call the catalogue, detect the type, write
// the head and the body into the output buffer.
void CompleteListing(benchmark::State& state) {
  catalogue::database db;
  db.Set("shoes", catalogue::dollars(50));
  db.Set("socks", catalogue::dollars(5));
  http::body_writer body;
  http::date_cache dates;
  // Set once before the loop, so the iterations only read the text.
  dates.Set(784111777);
  std::string out;
  out.reserve(4096);
  // The handler ignores the request, so its values do not affect the listing.
  http::request req{"GET", "/", 1, 1};
  for (auto _ : state) {
    out.clear();
    body.Clear();
    db.ServeHTTP(body, req);
    // The head can be filled in only after the handler has run, since type and length come from
    // the finished body. Here that is "shoes: $50.00\n" and "socks: $5.00\n", 14 + 13 = 27 bytes
    // in either order.
    http::response_head h;
    h.content_type = body.ContentType();
    h.content_length = body.body().size();
    http::AppendResponseHead(out, h, dates.Text());
    out.append(body.body());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(CompleteListing);

}  // namespace
