// `tunnel http` and `tunnel http add`.
#include "quelt/commands/flag.h"
#include "quelt/commands/flags.h"
#include "quelt/commands/prerun.h"
#include "quelt/commands/tree.h"

namespace quelt::commands {

void InitHttpAddCmds() {
  tunnelHttpCmd = NewCommand("http", "Manage HTTP/S traffic rules");
  tunnelHttpCmd->SetRun(printUsage);

  auto add = NewCommand("add", "Add new domain for HTTP traffic rule");
  auto& a = *add;
  auto& f = httpAdd;
  StringVar(a, f.domain, "domain", "", "domain name for new HTTP/S relay rule");
  StringVar(a, f.destination, "destination", "", "destination IP address or hostname");
  IntVar(a, f.http, "http", 0, "HTTP port on destination host");
  IntVar(a, f.tls, "tls", 0, "HTTPS port on destination host (transparent TLS proxy)");
  BoolVar(a, f.letsEncrypt, "letsencrypt", false, "uses Lets Encrypt for setting up certificates");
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
  a.SetRun(initCommands(printUsage, false));
  tunnelHttpCmd->AddCommand(add);

  TunnelCmd->AddCommand(tunnelHttpCmd);
}

}  // namespace quelt::commands
