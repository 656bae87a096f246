// `tunnel http` and `tunnel http add`: an HTTP/S rule made from flags, with prompted passwords
// stored as hashes, the TLS decision, an imported custom certificate and the policy check.
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "hubs/http_service.h"
#include "platform/ascii.h"
#include "platform/console/console.h"
#include "platform/format.h"
#include "quelt/commands/configure_input.h"
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/policy_check.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/rule_edit.h"
#include "quelt/commands/tree.h"
#include "quelt/modules/api/custom_certs.h"
#include "quelt/modules/policy/policy.h"
#include "vadrel/password/password.h"

namespace quelt::commands {
namespace {

using platform::Sprintf;

// One iteration count serves the basic-auth hashes and the session password hash.
constexpr int hashIterations = 1000;

// The service's own domains: a rule under one of them is always served with TLS.
constexpr std::string_view domains[] = {"ferrovane.io", "ferrovane.net", "ferrovane.com",
                                        "ferrovane.app"};

// The domain is lowercased before the suffix comparison, so the letter case of the caller's text
// does not matter.
bool isReserved(std::string_view domain) {
  const std::string lower = platform::AsciiLower(domain);
  for (auto d : domains)
    if (std::string_view(lower).ends_with(d)) return true;
  return false;
}

// Adds the line end, so callers pass their message without one. Being noreturn, it lets callers
// use a result right after its failure check.
[[noreturn]] void fail(const std::string& text) {
  exitWithError(text + "\n");
}

// A password typed at the console, echo off when it is a terminal.
std::string readPassword() {
  // The prompt has no line end, so it must be flushed to be visible before the read waits for
  // input.
  std::cout << "Password: " << std::flush;
  auto password = platform::console::ReadPassword();
  if (!password) fail("Error: internal error - " + password.error().text());
  // Surrounding white space is dropped before hashing, so a password of only spaces counts as
  // empty and is refused.
  std::string text(platform::TrimSpace(*password));
  if (text.empty()) fail("Error: enter a valid password!");
  return text;
}

// Asks for the name first and checks it before the password prompt appears. The hash covers
// "name:password" as one string, the same shape that inlineBasicAuth hashes, so both ways of
// giving credentials yield the same kind of stored value.
std::string promptBasicAuth() {
  std::cout << "HTTP Basic-Auth requires a username:password to be input\n"
            << "\nUsername: " << std::flush;
  auto user = platform::console::ReadLine();
  if (!user) fail("Error: internal error - " + user.error().text());
  std::string name(platform::TrimSpace(*user));
  if (name.empty()) fail("Error: enter a valid username!");
  std::string hash = vadrel::password::Hash(name + ":" + readPassword(), hashIterations).text;
  std::cout << "\n\n";
  return hash;
}

std::string inlineBasicAuth(const std::string& value) {
  std::size_t colons = 0;
  // Each comparison adds 0 or 1. Exactly one colon is required: "ann:pw" counts 1 and passes,
  // while "annpw" (0) and "ann:p:w" (2) are refused, as the split between name and password would
  // be missing or unclear.
  for (char c : value) colons += c == ':';
  if (colons != 1)
    fail(
        "Error: input does not appear colon separated, input should use format: "
        "username:password");
  return vadrel::password::Hash(value, hashIterations).text;
}

// A custom certificate read and checked up front; written under certs/<domain> only once every
// other check has passed, so a refused rule leaves no files behind.
struct CertImport {
  std::string chain;
  std::string key;
};

// Reads both files and has them checked against the domain, writing nothing. Unreadable files and
// a failed check end the program; warnings are only printed. The chain returned is the one the
// check hands back, which may differ from the file's content, while the key is passed on as read.
CertImport readCerts(const HttpAddFlags& f, const std::string& domain) {
  auto chain = readWholeFile(f.ca);
  if (!chain) exitWithError(Sprintf("Error: failed to make copy of CA - %s\n", chain.error()));
  auto key = readWholeFile(f.key);
  if (!key) exitWithError(Sprintf("Error: failed to make copy of key - %s\n", key.error()));
  auto checked = api::checkCustomCerts(domain, *chain, *key);
  if (!checked) fail("Error: " + checked.error().text());
  for (const auto& w : checked->warnings) std::cout << "Warning: " << w << "\n";
  return {std::move(checked->chain), std::move(*key)};
}

// The two stored paths, relative to the configuration folder; the chain is kept as given when it
// leads from the certificate to its issuer in order, else put in order and trimmed to that.
std::pair<std::string, std::string> importCerts(const CertImport& certs,
                                                const std::string& domain) {
  // This is the step that writes files, so call it only after the last check that can refuse the
  // rule. The returned paths replace the user's own --ca and --key paths in the rule.
  auto stored = api::storeCustomCerts(configuration().DirPath, domain, certs.chain, certs.key);
  if (!stored) exitWithError("Error: " + stored.error().text());
  return {stored->certPath, stored->keyPath};
}

// Turns the bound flags into one rule in a fixed order: check the input, fill the rule, prompt for
// secrets, decide on TLS, apply redirect and policy, then write certificates and configuration.
// Every refusal ends the program before the configuration is touched.
void httpAdd(Command& cmd, const std::vector<std::string>&) {
  const HttpAddFlags& f = httpAddFlags;
  // A rule needs a domain and at least one source of content: a destination, a webroot, an
  // upstream URL or a redirect URL.
  if (f.domain.empty() || (f.destination.empty() && f.webroot.empty() && f.upstreamURL.empty() &&
                           f.redirectURL.empty()))
    return cmd.PrintUsage();
  // Rules are stored in lower case, so the comparison with existing entries below works however
  // the name was typed. The error message still quotes the user's spelling.
  const std::string domain = platform::AsciiLower(f.domain);
  if (!hubs::ValidDomain(domain)) fail(Sprintf("Error: '%s' is not a valid domain name", f.domain));
  checkPortFlag("http", f.http);
  checkPortFlag("tls", f.tls);
  // Together with the later check for a zero port, this keeps --destination and --upstream-url
  // apart: with --http=80 the pair fails here, with no port it fails there. Only a redirect URL
  // avoids the later check, and it clears both fields anyway.
  if (!f.destination.empty() && f.http > 0 && !f.upstreamURL.empty())
    fail("Error: use either --destination with --port or --upstream-url");
  // The second factor is asked for only after the password: without one nothing is protected.
  if (f.enable2FA && !f.password) fail("Error: --enable2FA requires --password");

  auto& cfg = configuration();
  // This only warns; the old entry stays in place until the save at the end, so a later refusal
  // loses nothing.
  for (const auto& r : cfg.Https)
    if (r && r->Domain == domain)
      std::cout << Sprintf("Warning: existing rule entry for '%s' will be overwritten\n", domain);

  // The configuration's list holds shared pointers, so this same object is what gets stored at the
  // end.
  auto rule = std::make_shared<hubs::HttpService>();
  rule->Domain = domain;
  rule->Destination = f.destination;
  rule->Port = f.http;
  rule->Tls = f.tls;
  rule->UseLetsEnc = f.letsEncrypt;
  rule->CA = f.ca;
  rule->PrivateKey = f.key;
  rule->WebRoot = f.webroot;
  rule->Requires2FA = f.enable2FA;
  rule->RewriteHost = f.hostHeader;
  rule->UpstreamURL = f.upstreamURL;
  rule->InsecureUpstream = f.insecureUpstream;
  rule->DefaultDoc = f.defaultDoc;

  // The conflict is checked before any prompt, so nobody types credentials for a command that is
  // then refused.
  if (f.basicAuth && !f.basicAuthInline.empty())
    fail("Error: HTTP basic-auth flags cannot be used together");
  if (f.basicAuth)
    rule->BasicHttpAuth = promptBasicAuth();
  else if (!f.basicAuthInline.empty())
    rule->BasicHttpAuth = inlineBasicAuth(f.basicAuthInline);
  if (f.password) {
    std::cout << "Input password for session-based authorized traffic\n";
    rule->Password = vadrel::password::Hash(readPassword(), hashIterations).text;
    std::cout << "\n\n";
  }

  // Which options make the site HTTPS, first match wins.
  bool redirect = f.redirect;
  // A wanted redirect to HTTPS implies that the site is secure, so both start equal and the
  // branches below adjust them. With --redirect=false, Let's Encrypt still gives secure without
  // redirect.
  bool secure = redirect;
  std::optional<CertImport> certs;
  if (f.letsEncrypt) {
    secure = true;
  } else if (!f.ca.empty() && !f.key.empty()) {
    secure = true;
    // Reading the files this early lets a bad certificate stop the command; the content waits in
    // certs until the import near the end.
    certs = readCerts(f, domain);
  } else if (f.tls > 0) {
    secure = true;
    // The destination handles TLS itself in this mode, so the redirect is turned off even if
    // --redirect was given.
    redirect = false;
  } else if (isReserved(domain)) {
    secure = true;
  } else if (domain.find(cfg.Hostname) != std::string::npos) {
    // For an unmanaged client the name match alone does not force TLS; secure then keeps the value
    // it took from the redirect flag.
    if (!cfg.Unmanaged) secure = true;
  } else if (redirect) {
    std::cout << "Warning: no HTTPS options selected, turning off secure redirect (http -> "
                 "https)\n";
    // Nothing above can supply HTTPS, so a redirect would lead to a site that is not served. Both
    // values go off together.
    redirect = secure = false;
  }
  rule->Secure = secure;
  rule->Redirect = redirect;

  if (!f.redirectURL.empty()) {
    auto origin = hubs::RedirectOrigin(f.redirectURL);
    if (!origin)
      exitWithError(
          Sprintf("Error: url should take form http(s)://<new-host>, received error: %s\n",
                  origin.error()));
    // The rule keeps only the origin that was parsed, not the text of the flag.
    rule->RedirectURL = *origin;
    if (!f.destination.empty() || !f.webroot.empty())
      std::cout << "Warning: ignoring destination and webroot args, URL redirect supersede all "
                   "options\n\n"
                << f.webroot << "\n"
                << f.destination << "\n";
    // The content sources are emptied before the policy check, so that the policy judges the rule
    // as it will be stored.
    rule->Destination.clear();
    rule->Port = 0;
    rule->Tls = 0;
    rule->WebRoot.clear();
    rule->UpstreamURL.clear();
  } else if (!f.destination.empty() && f.http == 0) {
    // The port is needed only for a plain destination. A webroot, an upstream URL or a redirect
    // works with --http left at 0.
    fail("Error: invalid value (0) for http port");
  }
  enforcePolicies(*rule);
  // After the policy, whose own message an upstream URL it cannot read gets.
  refuseUnworkable(*rule);

  // A default document is a path inside the webroot, so these checks run only when both flags are
  // set: "/404.html" passes, "404.html" is refused.
  if (!f.defaultDoc.empty() && !f.webroot.empty()) {
    if (!f.destination.empty() || !f.upstreamURL.empty())
      fail("Error: cannot use error document with rules that include upstream servers\n");
    if (!f.defaultDoc.starts_with("/"))
      fail("Error: error document should begin with / and represent a path into the webroot\n");
  }

  // All refusals lie behind this point, so the certificate files can be written. It must still
  // come before the save, which stores the new paths.
  if (certs) std::tie(rule->CA, rule->PrivateKey) = importCerts(*certs, domain);
  auto saved = saveConfiguration([&](Configuration& c) {
    // Removing first and appending second makes the new rule replace its predecessor instead of
    // standing beside it.
    c.RemoveHttpRule(rule);
    c.Https.push_back(rule);
  });
  if (!saved) exitSaveFailed(saved.error());
  std::cout << "\nHTTP/S traffic rule added\n";
}

}  // namespace

// TunnelCmd must exist before this runs. It also creates tunnelHttpCmd, to which InitHttpCmds adds
// its commands, so this function has to be called first.
void InitHttpAddCmds() {
  tunnelHttpCmd = NewCommand("http", "Manage HTTP/S traffic rules");
  tunnelHttpCmd->SetRun(printUsage);

  auto add = NewCommand("add", "Add new domain for HTTP traffic rule");
  auto& a = *add;
  auto& f = httpAddFlags;
  StringVar(a, f.domain, "domain", "", "domain name for new HTTP/S relay rule");
  StringVar(a, f.destination, "destination", "", "destination IP address or hostname");
  IntVar(a, f.http, "http", 0, "HTTP port on destination host");
  IntVar(a, f.tls, "tls", 0, "HTTPS port on destination host (transparent TLS proxy)");
  BoolVar(a, f.letsEncrypt, "letsencrypt", false, "uses Lets Encrypt for setting up certificates");
  // The default is true here and in HttpAddFlags; the two must stay equal, as the binding
  // overwrites the field.
  BoolVar(a, f.redirect, "redirect", true, "redirect HTTP requests to HTTPS");
  StringVar(a, f.ca, "ca", "", "fullchain certificate authority (CA) for custom certificate");
  StringVar(a, f.key, "key", "", "private key for custom certificate");
  StringVar(a, f.webroot, "webroot", "", "serve static assets from directory path");
  BoolVar(a, f.basicAuth, "basic-auth", false,
          "restrict traffic using HTTP basic-auth (prompt for credentials)");
  StringVar(a, f.basicAuthInline, "basic-auth-inline", "",
            "restrict traffic using HTTP basic-auth (user:password)");
  BoolVar(a, f.password, "password", false, "protect website with password (session cookies)");
  BoolVar(a, f.enable2FA, "enable2FA", false, "enable 2FA (requires password");
  StringVar(a, f.redirectURL, "redirect-url", "",
            "redirect HTTP requests to http(s)://<new-host>/<original-path>");
  StringVar(a, f.hostHeader, "host-header", "",
            "rewrite the host field in the HTTP header to a new value");
  StringVar(a, f.upstreamURL, "upstream-url", "",
            "upstream URL for destination (https://127.0.0.1:8443)");
  BoolVar(a, f.insecureUpstream, "insecure-upstream", false,
          "allow insecure TLS certificate from upstream servers");
  StringVar(a, f.defaultDoc, "default-doc", "",
            "path to document that is loaded on 404 (static-sites only, e.g. /default.html)");
  a.SetRun(initCommands(httpAdd, false));
  tunnelHttpCmd->AddCommand(add);

  TunnelCmd->AddCommand(tunnelHttpCmd);
}

}  // namespace quelt::commands
