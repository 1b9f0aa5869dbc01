// Prints the allow-list of confine/calls.h for tests/ship/check-sandbox.sh, one call a line:
// its name, "path" or "rare", and why it is there.
#include "confine/calls.h"

#include <cstdio>

int main() {
  for (const confine::call& c : confine::kCalls)
    std::printf("%s %s %s\n", c.name, c.rare ? "rare" : "path", c.why);
}
