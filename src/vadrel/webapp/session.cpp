#include "vadrel/webapp/session.h"

namespace quelt::vadrel::webapp {

std::optional<std::string> Session::GetString(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

void Session::Set(std::string_view name, std::any value) {
  std::lock_guard lock(mu_);
  parameters_.insert_or_assign(std::string(name), std::move(value));
}

std::any Session::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  const auto it = parameters_.find(name);
  return it == parameters_.end() ? std::any{} : it->second;
}

bool Session::Exists(std::string_view name) const {
  std::lock_guard lock(mu_);
  return parameters_.find(name) != parameters_.end();
}

void Session::Erase(std::string_view name) {
  std::lock_guard lock(mu_);
  if (const auto it = parameters_.find(name); it != parameters_.end()) parameters_.erase(it);
}

void Session::Clear() {
  std::lock_guard lock(mu_);
  parameters_.clear();
}

Clock::time_point Session::Expiration() const {
  std::lock_guard lock(mu_);
  return expire_;
}

void Session::SetExpiration(Clock::time_point t) {
  std::lock_guard lock(mu_);
  expire_ = t;
}

std::map<std::string, std::any, std::less<>> Session::Parameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

}  // namespace quelt::vadrel::webapp
