/*
 * Moves a session from active to ended, closing its socket on the way, and refuses file work while
 * the runtime's session is active.
 */
#include "features/check_record.hpp"

#include <sys/socket.h>

#include <utility>

namespace check_record {

bool is_active(std::string_view status) { return status == offered || status == accepted || status == running; }

bool Session::active() const { return is_active(status); }

void Session::expire(model::Clock::time_point now) {
  if (active() && now >= deadline) finish(expired, std::string(expired_error));
}

void Session::finish(std::string_view new_status, std::optional<std::string> new_error) {
  status = new_status;
  error = std::move(new_error);
  if (socket) {
    // A failed shutdown changes nothing: the handle is closed all the same.
    ::shutdown(socket.get(), SHUT_RDWR);
    socket.reset();
  }
}

// Expires the session first, so an overdue one does not block files. Success returns the lock
// still held, so the session slot cannot change until the caller releases it.
model::Result<util::Guarded<std::shared_ptr<Session>>::Locked> file_gate(model::Runtime& rt) {
  auto held = rt.speed.lock();
  if (*held) {
    (*held)->expire();
    if ((*held)->active()) return util::failure(file_gate_error);
  }
  return held;
}

}  // namespace check_record
