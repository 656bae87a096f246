#include "quelt/modules/relay/session.h"

namespace quelt::relay {

std::any Session::GetValue(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? std::any() : it->second;
}

void Session::SetValue(const std::string& name, std::any value) {
  std::lock_guard lock(mutex_);
  values_[name] = std::move(value);
}

std::string Session::GetString(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) return {};
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace quelt::relay
