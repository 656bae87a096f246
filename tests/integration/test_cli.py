"""The command line: the command tree with its help texts and flags, `version`, and the pre-run
pipeline that finds, decodes, stamps and saves config.json."""
import os
import re
import stat
import subprocess

import pytest

VERSION = "v0.14.1"


def run(quelt_bin, *args, home, timeout=20):
    env = dict(os.environ, HOME=str(home))
    return subprocess.run([quelt_bin, *args], capture_output=True, text=True, timeout=timeout,
                          env=env, cwd=str(home))


@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    h.mkdir()
    return h


# (command path, short help, {flag: (help text, default shown or None)})
T, F = "true", None
TREE = [
    ("", "quelt is the client application for ferrovane.io",
     {"config": ("path to configuration file", F)}),
    ("info", "Prints information about the tunnel and client", {}),
    ("version", "Prints version of the client", {}),
    ("check", "Performs client and networks checks to help diagnose issues", {}),
    ("configure", "Setup account, tunnel, network, and keys", {
        "login": ("email login to authenticate", T),
        "url": ("use auth URL to authenticate", F),
        "debug": ("connect to servers running beta releases", F),
        "doh": ("use and set DNS-over-HTTP as default for domain resolution", F),
        "reconnect-attempts": ("max attempts to reconnects (<0, e.g. -1, implies attempt forever)", "20"),
        "json": ("path to JSON file with creds and region", F)}),
    ("inspect", "Inspect HTTP traffic service (non-persistent)", {
        "webroot": ("serve static files from local directory", F),
        "destination": ('host or address to forward requests (default "127.0.0.1")', F),
        "exec": ("child process w/arguments to run in background", F),
        "redirect": ("redirect HTTP requests to HTTPS", T),
        "host-header": ("rewrite the host field in the HTTP header to a new value", F)}),
    ("policy", "Manage policy for traffic rules", {}),
    ("policy show", "Show traffic policies", {}),
    ("policy reset", "Remove all policies", {}),
    ("policy allow", "Manage policy to allow traffic", {}),
    ("policy allow add", "Add policy to allow destination host or port", {
        "destination": ("hostname or IP address for destination", F),
        "dstport": ("port on destination host", F)}),
    ("policy allow rm", "Remove destination or port", {
        "destination": ("hostname or IP address for destination", F),
        "dstport": ("port on destination host", F)}),
    ("policy block", "Manage policy to block traffic", {}),
    ("policy block add", "Add policy to block destination host or port", {
        "destination": ("hostname or IP address for destination", F),
        "dstport": ("port on destination host", F)}),
    ("policy block rm", "Remove destination or port policy", {
        "destination": ("hostname or IP address for destination", F),
        "dstport": ("port on destination host", F)}),
    ("ports", "Map local ports to distributed services", {}),
    ("ports map", "Map a local port to a service behind a tunnel or an external one", {
        "transport": ("transport protocol: TCP, UDP", '"tcp"'),
        "destination": ("host destination, IP or hostname", F),
        "port": ("service port", F)}),
    ("ports map ls", "List all port mappings", {}),
    ("ports map rm", "Remove a port mapping", {}),
    ("proxies", "Manage proxies listeners", {}),
    ("proxies socks", "Manage the SOCKSv5 gateway", {}),
    ("proxies socks listen", "Setup port for SOCKSv5 listener", {
        "port": ("listening port for SOCKSv5 repeater", F)}),
    ("proxies socks rm", "Remove the SOCKSv5 gateway", {}),
    ("gateway", "Manage the local HTTP/S serving gateway", {}),
    ("gateway enable", "Enable serving local HTTP/S sites, other requests forwarded to Talvik Gateway", {
        "http": ("listening port for HTTP traffic", "80"),
        "tls": ("listening port for HTTPS traffic)", "443")}),
    ("gateway disable", "Disable the local HTTP/S serving gateway", {}),
    ("shutdown", "Shutdown the tunnel and remove client configuration", {
        "rm": ("delete tunnel and related data", F)}),
    ("http", "HTTP traffic service (non-persistent)", {
        "webroot": ("serve static files from local directory", F),
        "destination": ('host or address to forward requests (default "127.0.0.1")', F),
        "exec": ("child process w/arguments to run in background", F),
        "redirect": ("redirect HTTP requests to HTTPS", T),
        "host-header": ("rewrite the host field in the HTTP header to a new value", F),
        "trace": ("trace/debug logging level", "2"),
        "upstream-url": ("upstream URL for destination (https://127.0.0.1:8443)", F),
        "default-doc": ("path to document that is loaded on 404 (static-sites only, e.g. /default.html)", F)}),
    ("tcp", "TCP traffic relay (non-persistent)", {
        "destination": ('host or address to forward requests (default "127.0.0.1")', F),
        "exec": ("child process w/arguments to run in background", F),
        "trace": ("trace/debug logging level", "2")}),
    ("tunnel", "Edit persistent HTTP/TCP traffic rules", {}),
    ("tunnel http", "Manage HTTP/S traffic rules", {}),
    ("tunnel http add", "Add new domain for HTTP traffic rule", {
        "domain": ("domain name for new HTTP/S relay rule", F),
        "destination": ("destination IP address or hostname", F),
        "http": ("HTTP port on destination host", F),
        "tls": ("HTTPS port on destination host (transparent TLS proxy)", F),
        "letsencrypt": ("uses Lets Encrypt for setting up certificates", F),
        "redirect": ("redirect HTTP requests to HTTPS", T),
        "ca": ("fullchain certificate authority (CA) for custom certificate", F),
        "key": ("private key for custom certificate", F),
        "webroot": ("serve static assets from directory path", F),
        "basic-auth": ("restrict traffic using HTTP basic-auth (prompt for credentials)", F),
        "basic-auth-inline": ("restrict traffic using HTTP basic-auth (user:password)", F),
        "password": ("protect website with password (session cookies)", F),
        "enable2FA": ("enable 2FA (requires password", F),
        "redirect-url": ("redirect HTTP requests to http(s)://<new-host>/<original-path>", F),
        "host-header": ("rewrite the host field in the HTTP header to a new value", F),
        "upstream-url": ("upstream URL for destination (https://127.0.0.1:8443)", F),
        "insecure-upstream": ("allow insecure TLS certificate from upstream servers", F),
        "default-doc": ("path to document that is loaded on 404 (static-sites only, e.g. /default.html)", F)}),
    ("tunnel http rm", "Remove HTTP/S traffic rule", {"domain": ("domain name to remove", F)}),
    ("tunnel http ls", "List all HTTP/S traffic rules", {}),
    ("tunnel http firewall", "Manage rules to restrict traffic to HTTP services", {}),
    ("tunnel http firewall allow", "Adds new firewall to be applied on traffic to HTTP service", {
        "domain": ("domain name to apply firewall rule", F),
        "seq": ("sequenced order the rule should be applied", F),
        "network": ("network or host to apply in CIDR notation", F)}),
    ("tunnel http firewall drop", "Adds new firewall to be applied on traffic to HTTP service", {
        "domain": ("domain name to drop firewall rule", F),
        "seq": ("sequenced order the rule should be applied", F),
        "network": ("network or host to apply in CIDR notation", F)}),
    ("tunnel http firewall ls", "List all firewall rules for HTTP services", {}),
    ("tunnel http firewall rm", "Remove HTTP firewall rule", {
        "domain": ("domain name to remove firewall rule", F),
        "seq": ("sequence number of rule to remove", F),
        "all": ("remove all rules associated to domain", F)}),
    ("tunnel tcp", "Manage TCP traffic rules", {}),
    ("tunnel tcp allocate", "Allocates new port assignment for TCP traffic", {}),
    ("tunnel tcp forward", "Forwards traffic from port assignment to destination and port", {
        "port": ("assigned port on edge server", F),
        "destination": ("host or address to forward connections to", F),
        "dstport": ("port on destination host", F)}),
    ("tunnel tcp clear", "Clears the traffic rule from port assignment", {
        "port": ("clear TCP traffic rule for port on edge server", F),
        "all": ("clear all TCP traffic rules", F)}),
    ("tunnel tcp ls", "List all TCP traffic rules", {}),
    ("tunnel tcp release", "Releases port assignment", {"port": ("Port assigned by edge server", F)}),
    ("tunnel tcp firewall", "Manage rules to restrict traffic to port services", {}),
    ("tunnel tcp firewall allow", "Adds new firewall to be applied on traffic to port", {
        "port": ("port assigned by edge server", F),
        "seq": ("sequenced order the rule should be applied", F),
        "network": ("network or host to apply in CIDR notation", F)}),
    ("tunnel tcp firewall drop", "Adds new firewall to be applied on traffic to port", {
        "port": ("port assigned by edge server", F),
        "seq": ("sequenced order the rule should be applied", F),
        "network": ("network or host to apply in CIDR notation", F)}),
    ("tunnel tcp firewall ls", "List all firewall rules for TCP port services", {}),
    ("tunnel tcp firewall rm", "Remove tcp firewall rule", {
        "port": ("port to remove firewall rule", F),
        "seq": ("sequence number of rule to remove", F),
        "all": ("remove all rules associated to port", F)}),
    ("start", "Starts tunnel and routes traffic to local servers", {
        "profile": ("enable cpu & memory profiling", F),
        "listen": ("local listening ports [http:https] (e.g. 80:443, 80:, :443)", F),
        "reconnect": ("reconnect to server on connection loss (overrides all other options)", T),
        "reconnect-attempts": ("max attempts to reconnects (<0 implies attempt forever)", "20"),
        "reconnect-wait": ("seconds to wait before re-connecting to server", "30"),
        "keepalive": ("seconds (min=15) to wait between checking & extending client session", "45"),
        "trace": ("trace/debug logging level", "2"),
        "staging": ("use staging environment for certificate generation with lets encrypt", F)}),
    ("edit", "Update tunnel properties", {
        "name": ("name for the tunnel", F),
        "hostname": ("hostname for tunnel (note: only for unmanaged servers)", F)}),
    ("unmanaged", "Unmanaged (self-hosted) client configuration", {}),
    ("unmanaged configure", "Setup tunnel with unmanaged server", {
        "key": ("use pre-generated authentication key for tunnel", F),
        "hostname": ("hostname (e.g. example.com) for the Talvik server", F),
        "registration": ("use registration token to generate authentication key for new tunnel", F),
        "id": ("ID that can 'group' generated tunnel keys under (name, device, HW address, ...)", F),
        "tunnel-hostname": ("fully-qualified domain (note: DNS needs to be setup to resolve and be useful)", F),
        "name": ("name for the tunnel", F),
        "doh": ("use DNS-over-HTTP for domain resolution", F),
        "reconnect-attempts": ("max attempts to reconnects (<0, e.g. -1, implies attempt forever)", "20"),
        "reconnect-wait": ("seconds to wait before re-connecting to server", "30")}),
    ("unmanaged shutdown", "Shutdown the tunnel and remove client configuration", {}),
    ("update", "Check and manage software updates to the client program", {
        "force": ("ignore versions and save latest as a newer release", F),
        "enable": ("use the updated executable", F)}),
    ("update enable", "Use the latest version of client listed in the configuration file", {}),
    ("update disable", "Use the installed version of the client (local updates intact)", {}),
    ("update rm", "Remove local copies of updated executables from disk and configuration file", {}),
    ("windows", "Manage Windows services", {}),
    ("windows install", "Install a Windows service for client (run as admin)", {}),
    ("windows uninstall", "Uninstalls the Windows service (run as admin)", {}),
    ("windows start", "Starts the tunnel as Windows service", {}),
]

ARG_HINTS = {"inspect": "[port]", "http": "[port]", "tcp": "[port]", "ports map": "[local-port]",
             "ports map rm": "[local-port]"}


def flag_lines(help_text):
    """Maps each flag of a help text to the rest of its line."""
    flags = {}
    for line in help_text.splitlines():
        m = re.match(r"\s+(?:-h,)?--([\w-]+)(?: (?:TEXT|INT))?\s+(.*)$", line)
        if m:
            flags[m.group(1)] = m.group(2)
    return flags


@pytest.mark.parametrize("path,short,flags", TREE, ids=[t[0] or "root" for t in TREE])
def test_command_tree(quelt_bin, home, path, short, flags):
    out = run(quelt_bin, *path.split(), "--help", home=home)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == short
    usage = "Usage: quelt" + (" " + path if path else "")
    if path in ARG_HINTS:
        usage += " " + ARG_HINTS[path]
    assert lines[1].startswith(usage + " [OPTIONS]"), lines[1]
    shown = flag_lines(out.stdout)
    if path:
        assert shown.pop("config") == "path to configuration file"  # persistent from the root
    assert "is-updated" not in shown  # hidden
    shown.pop("help")
    expected = {name: text + (f" (default {default})" if default else "")
                for name, (text, default) in flags.items()}
    assert shown == expected


def test_group_lists_its_subcommands_and_unattached_groups_are_unknown(quelt_bin, home):
    out = run(quelt_bin, home=home)
    assert out.returncode == 0
    assert out.stdout.startswith("quelt is the client application for ferrovane.io\n")
    listed = re.findall(r"^  (\w+)\s{2,}", out.stdout.split("Subcommands:")[1], re.M)
    assert listed == ["info", "version", "check", "configure", "inspect", "policy", "ports",
                      "proxies", "gateway", "shutdown", "http", "tcp", "tunnel", "start", "edit",
                      "unmanaged", "update", "windows"]
    # A group command prints its usage.
    out = run(quelt_bin, "tunnel", "tcp", home=home)
    assert out.returncode == 0
    assert out.stdout.startswith("Manage TCP traffic rules\nUsage: quelt tunnel tcp")
    for hidden in ("domain", "network"):
        out = run(quelt_bin, hidden, home=home)
        assert out.returncode == 1
        assert hidden in out.stderr


@pytest.mark.parametrize("args", [
    ["nosuchcommand"],
    ["start", "--no-such-flag"],
    ["start", "--reconnect-attempts", "many"],
    ["start", "--reconnect-attempts", "99999999999"],
    ["start", "--reconnect=yes"],
    ["--config"],
])
def test_parse_errors_exit_1_with_parser_text(quelt_bin, home, args):
    out = run(quelt_bin, *args, home=home)
    assert out.returncode == 1
    assert out.stderr.strip()
    assert not (home / ".quelt").exists()


def test_version_reads_no_file(quelt_bin, home):
    bad = home / "bad.json"
    bad.write_text("not json")
    for args in (["version"], ["--config", str(bad), "version"], ["version", "--config", str(bad)]):
        out = run(quelt_bin, *args, home=home)
        assert (out.returncode, out.stdout, out.stderr) == (0, VERSION + "\n", "")
    assert bad.read_text() == "not json"
