/*
 * Carries a CA's problem document through the general Error type and back. ParseProblem reads the
 * answer, ProblemError hides the result in the cause of a readable error, and FindProblem walks
 * the causes and recognises it by its error category. Both ends rely on one private layout, the
 * type, a newline, then the verbose text, so they must change together.
 */
#include "platform/acme/problem.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/format.h"

namespace quelt::platform::acme {

namespace {

// Codes of this category are the HTTP status of a problem document.
class ProblemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "acme-problem"; }
  std::string message(int status) const override {
    return "ACME problem with HTTP status " + std::to_string(status);
  }
};

// Error categories are compared by address, so FindProblem works only while all codes use this one
// instance.
const ProblemCategory& category() {
  static ProblemCategory c;
  return c;
}

// Calls itself for subproblems and hands down the status it settled on, which a subproblem without
// a valid one of its own inherits.
Problem fromJson(const nlohmann::json& j, int status) {
  Problem p;
  p.Type = StringField(j, "type");
  p.Detail = StringField(j, "detail");
  p.Instance = StringField(j, "instance");
  p.HTTPStatus = status;
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) {
    auto v = it->get<long long>();
    // A status in the document wins over that of the answer if it is a plausible HTTP code: 429 in
    // the body replaces 403, while 42 or the string "429" is ignored.
    if (v >= 100 && v <= 599) p.HTTPStatus = int(v);
  }
  if (auto it = j.find("identifier"); it != j.end() && it->is_object())
    p.Identifier = StringField(*it, "type") + ":" + StringField(*it, "value");
  if (auto it = j.find("subproblems"); it != j.end() && it->is_array()) {
    for (const auto& sub : *it)
      if (sub.is_object()) p.SubProblems.push_back(fromJson(sub, p.HTTPStatus));
  }
  return p;
}

}  // namespace

std::string Problem::Verbose() const {
  std::string out = "{Type:" + Type + " Detail:" + Detail + " Instance:" + Instance +
                    " HTTPStatus:" + std::to_string(HTTPStatus);
  if (!Identifier.empty()) out += " Identifier:" + Identifier;
  out += " SubProblems:[";
  for (std::size_t i = 0; i < SubProblems.size(); ++i)
    out += (i ? " " : "") + SubProblems[i].Verbose();
  return out + "]}";
}

Problem ParseProblem(std::string_view body, int status) {
  // Parsing without exceptions: a body that is not JSON, such as a proxy's HTML page, comes back
  // discarded and falls through to the plain excerpt.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) return fromJson(j, status);
  Problem p;
  p.HTTPStatus = status;
  constexpr std::size_t kShown = 200;
  // The cut is made before escaping, so the detail can grow longer than 200 characters.
  p.Detail = EscapeControls(body.substr(0, kShown));
  if (body.size() > kShown) p.Detail += "...";
  return p;
}

Error ProblemError(const Problem& p, std::string_view method, std::string_view url) {
  std::string text = Sprintf("acme: error: %d :: %s :: %s :: %s :: %s", p.HTTPStatus, method, url,
                             p.Type, p.Detail);
  for (const auto& sub : p.SubProblems)
    text += Sprintf(", problem: %q :: %s :: %s", sub.Identifier, sub.Type, sub.Detail);
  // The cause keeps the whole document and the status as its code.
  std::string inner = p.Type + "\n" + p.Verbose();
  return Error::wrap(std::move(text),
                     Error(std::move(inner), std::error_code(p.HTTPStatus, category())));
}

std::optional<FoundProblem> FindProblem(const Error& e) {
  for (const Error* cur = &e; cur; cur = cur->cause()) {
    // A zero code tests as no error, so a problem with status 0 is passed over.
    if (!cur->code() || cur->code().category() != category()) continue;
    const std::string& t = cur->text();
    auto nl = t.find('\n');
    FoundProblem found;
    found.HTTPStatus = cur->code().value();
    found.Type = t.substr(0, nl);
    found.verbose = nl == std::string::npos ? std::string() : t.substr(nl + 1);
    return found;
  }
  return std::nullopt;
}

std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace quelt::platform::acme
