// What a connection has answered and the client has not yet taken. During an event, answers go
// into the loop's scratch string; what the socket does not take is kept in a string of the
// connection's own, charged to the loop's budget. An answer to a request with a body is withheld
// until that body has arrived: a client must not read an answer to a request it is still sending.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/serving/budget.h"

namespace http {

class output {
 public:
  enum class status : std::uint8_t { sent, blocked, broken };

  // Where this event's answers go: the kept string, or else the loop's scratch.
  std::string& Buffer(std::string& scratch) noexcept { return kept_ ? *kept_ : scratch; }
  // What of `out` may be sent: all of it, unless an answer is withheld.
  std::size_t Sendable(const std::string& out) const noexcept {
    return std::min<std::size_t>(out.size(), withheld_at_);
  }
  // Withholds what is appended to `out` from now on, until Release (the body has arrived).
  void Withhold(const std::string& out) noexcept {
    withheld_at_ = static_cast<std::uint32_t>(out.size());
  }
  void Release() noexcept { withheld_at_ = kAll; }
  // Drops the withheld answer: the body it waited for will not come.
  void DropWithheld(std::string& out) noexcept {
    out.resize(Sendable(out));
    withheld_at_ = kAll;
  }
  // Sends what may be sent of `out`: `blocked` when the socket took less.
  status Send(int fd, std::string& out, std::uint32_t& moved);
  // After the event: keeps what is left of `out` in the string of its own (false, with nothing
  // kept, when there is no memory for it), and charges the budget for it.
  bool Keep(std::string& out, memory_budget& b) {
    return (out.empty() && !kept_) || KeepRest(out, b);  // the common case: all was sent
  }
  // Gives up what is kept.
  void Clear(memory_budget& b) noexcept;

  bool empty() const noexcept { return !kept_; }
  std::size_t charged() const noexcept { return charged_; }

 private:
  static constexpr std::uint32_t kAll = UINT32_MAX;
  bool KeepRest(std::string& out, memory_budget& b);
  static std::unique_ptr<std::string> Copy(const std::string& out) noexcept;
  void Charge(memory_budget& b) noexcept;

  std::unique_ptr<std::string> kept_;
  std::uint32_t withheld_at_ = kAll;  // bytes of output before the withheld answer
  std::uint32_t charged_ = 0;         // what kept_ is charged to the budget
};

}  // namespace http
