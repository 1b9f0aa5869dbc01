// Writing: all of an event's answers in one send, what is left kept and charged.
#include "http/serving/output.h"

#include <sys/socket.h>

#include <cerrno>
#include <new>

namespace http {

// Sends the part of the buffer that is not withheld and trims what went out. What remains is
// copied from the shared scratch into kept_, or stays put if it is already there. Keeping and
// clearing both settle the budget through Charge.
output::status output::Send(int fd, std::string& out, std::uint32_t& moved) {
  std::size_t n = Sendable(out);
  std::size_t sent = 0;
  status s = status::sent;
  while (sent < n) {
    ssize_t w = ::send(fd, out.data() + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return status::broken;
      s = status::blocked;
      break;
    }
    sent += static_cast<std::size_t>(w);
  }
  if (sent < n) s = status::blocked;
  if (sent == out.size())
    out.clear();
  else
    out.erase(0, sent);
  // The mark is an offset into out, so it drops with the erased front; Sendable capped n, so it
  // cannot underflow. Mark 200 with 150 sent becomes 50.
  if (withheld_at_ != kAll) withheld_at_ -= static_cast<std::uint32_t>(sent);
  moved += static_cast<std::uint32_t>(std::min<std::size_t>(sent, UINT32_MAX - moved));
  return s;
}

std::unique_ptr<std::string> output::Copy(const std::string& out) noexcept {
  try {
    return std::make_unique<std::string>(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool output::KeepRest(std::string& out, memory_budget& b) {
  if (out.empty()) {
    // out may be *kept_ itself, so the reference can dangle after this.
    Clear(b);
    return true;
  }
  if (!kept_) {
    kept_ = Copy(out);
    if (!kept_ && b.Refused(sizeof(std::string) + out.size())) kept_ = Copy(out);
    if (!kept_) return false;
    out.clear();  // the scratch keeps its capacity for the next connection
  }
  Charge(b);
  return true;
}

void output::Clear(memory_budget& b) noexcept {
  kept_.reset();
  Charge(b);
}

void output::Charge(memory_budget& b) noexcept {
  // Counts capacity, not size: erasing sent bytes does not shrink the allocation.
  std::size_t want = kept_ ? sizeof(std::string) + kept_->capacity() : 0;
  if (want > charged_) b.Take(want - charged_);
  if (want < charged_) b.Give(charged_ - want);
  charged_ = static_cast<std::uint32_t>(want);
}

}  // namespace http
