// The figures the documents print, against the constants they come from. Each figure has one
// home: the manual (dist/pricelist.8) prints what a user sees, docs/limits.md the figures of the
// internals behind the limits. A figure is built here from its constant as its home prints it and
// must stand there in its place; no other document may print it, the README none at all. A changed
// constant fails this test until its home says the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/errors.h"
#include "http/serving/budget.h"
#include "http/serving/connection.h"
#include "http/serving/input.h"
#include "http/serving/loop.h"
#include "http/serving/server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kManual = "dist/pricelist.8";
constexpr const char* kLimits = "docs/limits.md";
constexpr const char* kReadme = "README.md";

fs::path Source(std::string_view relative) { return fs::path(PRICELIST_SOURCE_DIR) / relative; }

std::string Read(std::string_view relative) {
  std::ifstream in(Source(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A size as the documents print it: whole MiB, else whole KiB, else bytes (which no document
// prints, so a size that is no whole unit fails rather than being rounded into agreement).
std::string Size(std::size_t n) {
  if (n != 0 && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// A size that is no whole unit, to the nearest KiB.
std::string About(std::size_t n) { return "about " + std::to_string((n + 512) >> 10) + " KiB"; }

// A pause: whole seconds as "1 s", else milliseconds as "5 ms".
std::string Pause(std::chrono::milliseconds d) {
  if (d.count() != 0 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Milliseconds in words: "2 seconds", else "2500 milliseconds".
std::string Seconds(long long millis) {
  if (millis == 1000) return "1 second";
  if (millis % 1000 == 0) return std::to_string(millis / 1000) + " seconds";
  return std::to_string(millis) + " milliseconds";
}

// Runs of blanks and line breaks as one space: a phrase may be wrapped anywhere.
std::string Flat(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The part of `doc` that a heading line opens, up to the next heading of its kind: a Markdown
// "## Name" up to the next "## " or "# ", a roff ".SH NAME" up to the next ".SH". Empty when the
// heading is not there.
std::string Section(const std::string& doc, const std::string& heading) {
  std::size_t at = doc.rfind(heading + "\n", 0) == 0 ? 0 : doc.find("\n" + heading + "\n");
  if (at == std::string::npos) return "";
  std::size_t from = doc.find('\n', at + 1) + 1;
  std::vector<std::string> next = heading.rfind(".SH", 0) == 0
                                      ? std::vector<std::string>{"\n.SH "}
                                      : std::vector<std::string>{"\n## ", "\n# "};
  std::size_t to = doc.size();
  for (const auto& n : next) to = std::min(to, doc.find(n, from));
  return doc.substr(from, to - from);
}

// Whether `figure` stands in `text` as a figure of its own: not the tail of a longer number
// ("48 MiB" is not in "1.48 MiB" nor in "148 MiB") nor the head of one ("32" is not in "320").
bool Prints(std::string_view text, std::string_view figure) {
  auto digitish = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; };
  for (std::size_t at = text.find(figure); at != std::string_view::npos;
       at = text.find(figure, at + 1)) {
    bool head = at == 0 || !digitish(text[at - 1]);
    std::size_t end = at + figure.size();
    bool tail = end == text.size() || !(text[end] >= '0' && text[end] <= '9');
    if (head && tail) return true;
  }
  return false;
}

struct figure {
  const char* constant;  // where it comes from, for the failure message
  const char* home;      // the one document that prints it
  std::string section;   // the heading that opens its place there
  std::string in_place;  // the text around it, as the home prints it
  std::string alone;     // the figure itself, which no other document may print
};

std::vector<figure> Figures() {
  using namespace http;
  const std::string limits = ".SH LIMITS";
  const std::string diagnostics = ".SH DIAGNOSTICS";
  const std::string linger = Seconds(kLingerMillis) + " or " + Size(kLingerBytes);
  const std::string share = "1/" + std::to_string(kFreeDescriptorShare);
  const std::string batch = std::to_string(kReapBatch) + " more";
  const std::string idle = std::to_string(kIdleConnectionBytes) + "-byte";
  return {
      // The manual: what a user sees. A LIMITS entry's figure is in the line the entry opens with.
      {"kMaxRequestLine", kManual, limits, ".TP Request line: " + Size(kMaxRequestLine) + " ",
       Size(kMaxRequestLine)},
      {"kMaxFieldSection", kManual, limits, ".TP Header section: " + Size(kMaxFieldSection) + " ",
       Size(kMaxFieldSection)},
      {"kMaxTrailerSection", kManual, limits,
       ".TP Trailer section: " + Size(kMaxTrailerSection) + " ", Size(kMaxTrailerSection)},
      {"kMaxChunkExtension", kManual, limits,
       ".TP Chunk extensions: " + Size(kMaxChunkExtension) + " per chunk ",
       Size(kMaxChunkExtension)},
      {"kOutputHighMark", kManual, limits,
       ".TP Queued output: " + Size(kOutputHighMark) + " per connection ", Size(kOutputHighMark)},
      {"kMemoryBudget", kManual, limits,
       ".TP Memory kept between events: " + Size(kMemoryBudget) + " for all connections together ",
       Size(kMemoryBudget)},
      {"kFreeDescriptorShare", kManual, limits,
       ".TP Descriptors: when fewer than " + share + " are free ", share},
      {"kReapBatch", kManual, limits, "as many as the shortage needs and " + batch + ":", batch},
      {"kLingerMillis", kManual, limits, ".TP Lingering close: " + linger + " ",
       Seconds(kLingerMillis)},
      {"kLingerBytes", kManual, limits, ".TP Lingering close: " + linger + " ", Size(kLingerBytes)},
      {"kIdleConnectionBytes", kManual, limits, ".TP Idle connection: a " + idle + " object ",
       idle},
      {"kFirstPause", kManual, diagnostics,
       Pause(kFirstPause) + " first, doubling up to " + Pause(kLongestPause), Pause(kFirstPause)},
      {"kLongestPause", kManual, diagnostics,
       Pause(kFirstPause) + " first, doubling up to " + Pause(kLongestPause) + " while",
       Pause(kLongestPause)},
      // The line as the accept loop prints it after its first failure.
      {"kFirstPause", kManual, diagnostics,
       "Too many open files; retrying in " + std::to_string(kFirstPause.count()) + "ms",
       "retrying in " + std::to_string(kFirstPause.count()) + "ms"},
      // docs/limits.md: the internals behind the limits.
      {"input::kReadSize", kLimits, "## Idle connection",
       "one " + Size(input::kReadSize) + " buffer per event loop", Size(input::kReadSize)},
      {"input::kMostCharged", kLimits, "## Memory kept between events",
       "a carry at its largest, " + About(input::kMostCharged),
       std::to_string((input::kMostCharged + 512) >> 10) + " KiB"},
      {"kSpare", kLimits, "## Memory kept between events", "a spare of " + Size(kSpare),
       Size(kSpare)},
      {"kReadsPerEvent", kLimits, "## Reads per event",
       "at most " + std::to_string(kReadsPerEvent) + " times per event",
       std::to_string(kReadsPerEvent) + " times per event"},
  };
}

// Every document that may print a figure: the README, the manual, and all of docs/.
std::vector<std::string> Documents() {
  std::vector<std::string> docs = {kReadme, kManual};
  for (const auto& entry : fs::directory_iterator(Source("docs")))
    if (entry.path().extension() == ".md")
      docs.push_back("docs/" + entry.path().filename().string());
  return docs;
}

TEST(figures, EachStandsInItsPlaceInItsHome) {
  for (const figure& f : Figures()) {
    SCOPED_TRACE(std::string(f.constant) + " in " + f.home + ", " + f.section);
    std::string doc = Read(f.home);
    ASSERT_FALSE(doc.empty()) << "cannot read " << Source(f.home);
    std::string section = Section(doc, f.section);
    ASSERT_FALSE(section.empty()) << "no section " << f.section;
    EXPECT_NE(Flat(section).find(f.in_place), std::string::npos)
        << "expected \"" << f.in_place << "\"";
  }
}

// A figure printed outside its home would go stale there when its constant changes. The same
// text may stand in a document for a figure of its own ("64 KiB" is both the header section's
// limit in the manual and the read buffer in docs/limits.md).
TEST(figures, NoDocumentPrintsAnotherHomesFigure) {
  const std::vector<figure> figures = Figures();
  const std::vector<std::string> documents = Documents();
  ASSERT_GE(documents.size(), 3u);
  for (const std::string& name : documents) {
    std::string doc = Flat(Read(name));
    ASSERT_FALSE(doc.empty()) << "cannot read " << Source(name);
    for (const figure& f : figures) {
      if (name == f.home) continue;
      bool own = false;
      for (const figure& g : figures) own = own || (g.home == name && g.alone == f.alone);
      if (own) continue;
      EXPECT_FALSE(Prints(doc, f.alone)) << name << " prints \"" << f.alone << "\" (" << f.constant
                                         << ", whose home is " << f.home << ")";
    }
  }
}

// docs/limits.md explains the manual's limits under the manual's own names.
TEST(figures, EveryLimitOfTheManualHasItsWhy) {
  std::string manual = Read(kManual);
  std::string limits = Read(kLimits);
  std::string section = Section(manual, ".SH LIMITS");
  ASSERT_FALSE(section.empty());
  int entries = 0;
  for (std::size_t at = section.find(".TP\n"); at != std::string::npos;
       at = section.find(".TP\n", at + 1)) {
    std::size_t from = at + 4;
    std::string tag = section.substr(from, section.find('\n', from) - from);
    std::string name = tag.substr(0, tag.find(':'));
    ++entries;
    EXPECT_FALSE(Section(limits, "## " + name).empty())
        << "the manual's LIMITS entry \"" << name << "\" has no section in " << kLimits;
  }
  EXPECT_GE(entries, 10);
}

TEST(figures, FormsAsTheDocumentsPrintThem) {
  struct {
    std::string got, want;
  } cases[] = {
      {Size(8 * 1024), "8 KiB"},
      {Size(48u << 20), "48 MiB"},
      {Size(1024 * 1024), "1 MiB"},
      {Size(1000), "1000 bytes"},
      {Size(8 * 1024 + 1), "8193 bytes"},
      {About(139328), "about 136 KiB"},
      {Pause(std::chrono::milliseconds(5)), "5 ms"},
      {Pause(std::chrono::milliseconds(1000)), "1 s"},
      {Pause(std::chrono::milliseconds(1500)), "1500 ms"},
      {Seconds(2000), "2 seconds"},
      {Seconds(1000), "1 second"},
      {Seconds(2500), "2500 milliseconds"},
      {Flat("a\n  b\t\nc "), "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(figures, PrintsOnlyWholeFigures) {
  struct {
    const char* text;
    const char* figure;
    bool prints;
  } cases[] = {
      {"up to 48 MiB.", "48 MiB", true},
      {"48 MiB", "48 MiB", true},
      {"from 1.48 MiB", "48 MiB", false},
      {"148 MiB", "48 MiB", false},
      {"1,48 MiB", "48 MiB", false},
      {"and 32 more", "32 more", true},
      {"and 132 more", "32 more", false},
      {"1/16 free", "1/16", true},
      {"1/160 free", "1/16", false},
      {"11/16", "1/16", false},
      {"148 MiB, then 48 MiB", "48 MiB", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Prints(c.text, c.figure), c.prints) << c.text;
}

}  // namespace
