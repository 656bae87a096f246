/*
 * Keeps named values behind one mutex; the getters hand out copies made under the lock, so a later
 * SetValue cannot change what a caller holds.
 */
#include "quelt/modules/relay/session.h"

namespace quelt::relay {

std::any Session::GetValue(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? std::any() : it->second;
}

void Session::SetValue(std::string_view name, std::any value) {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(name); it != values_.end())
    it->second = std::move(value);
  else
    values_.emplace(std::string(name), std::move(value));
}

std::string Session::GetString(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return {};
  // The pointer form of any_cast gives null for another type instead of throwing.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace quelt::relay
