"""The command line: the command tree with its help texts and flags, `version`, and the pre-run
pipeline that finds, decodes, stamps and saves config.json."""
import json
import os
import pathlib
import re
import shutil
import stat
import subprocess
import tempfile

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


# A parse error names the unexpected words as typed, then shows the usage of the command that was
# being parsed (what its --help prints).
@pytest.mark.parametrize("args,command,error", [
    (["alpha", "beta", "gamma"], [], "The following arguments were not expected: alpha beta gamma"),
    (["start", "--no-such-flag"], ["start"],
     "The following argument was not expected: --no-such-flag"),
    (["tunnel", "http", "--bad", "x"], ["tunnel", "http"], None),
    (["start", "--reconnect-attempts", "many"], ["start"], None),
])
def test_parse_error_lists_words_as_typed_with_usage(quelt_bin, home, args, command, error):
    usage = run(quelt_bin, *command, "--help", home=home).stdout
    assert "Usage: quelt" in usage
    out = run(quelt_bin, *args, home=home)
    assert (out.returncode, out.stdout) == (1, "")
    head, _, rest = out.stderr.partition("\n")
    assert head.startswith("Error: ") and (error is None or head == f"Error: {error}"), head
    assert rest == usage


# Only the commands whose use text names an argument take positional words; on any other a stray
# word is a mistake of the command line (the "false" of "--redirect false" would be dropped).
@pytest.mark.parametrize("path", [t[0] for t in TREE if t[0] not in ARG_HINTS],
                         ids=[t[0] or "root" for t in TREE if t[0] not in ARG_HINTS])
def test_stray_word_is_a_parse_error(quelt_bin, home, path):
    command = path.split()
    usage = run(quelt_bin, *command, "--help", home=home).stdout
    out = run(quelt_bin, *command, "stray", home=home)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == "Error: The following argument was not expected: stray\n" + usage
    assert not (home / ".quelt").exists()


def test_boolean_flag_takes_its_value_after_the_equals_sign(quelt_bin, home):
    config = home / "config.json"
    config.write_text('{"version": "v0.14.1", "unmanaged": true, "hostname": "t.relay.test"}\n')
    before = config.read_text()
    add = ["--config", str(config), "tunnel", "http", "add", "--domain", "t.relay.test",
           "--destination", "127.0.0.1", "--http", "8080"]
    out = run(quelt_bin, *add, "--redirect", "false", home=home)
    assert out.returncode == 1
    assert out.stderr.startswith("Error: The following argument was not expected: false\n")
    assert config.read_text() == before
    out = run(quelt_bin, *add, "--redirect=false", home=home)
    assert (out.returncode, out.stdout) == (0, "\nHTTP/S traffic rule added\n")
    rule = json.loads(config.read_text())["https"][0]
    assert (rule.get("redirect", False), rule.get("secure", False)) == (False, False)


# The commands that name an argument still take it.
def test_commands_with_an_argument_take_it(quelt_bin, home):
    config = home / "config.json"
    config.write_text('{"version": "v0.14.1", "unmanaged": true}\n')
    cfg = ["--config", str(config)]
    out = run(quelt_bin, *cfg, "ports", "map", "8080", "--port", "80", home=home)
    assert (out.returncode, out.stdout) == (0, "Added local port map rule\n")
    assert [m["port"] for m in json.loads(config.read_text())["portmaps"]] == [8080]
    out = run(quelt_bin, *cfg, "ports", "map", "rm", "8080", home=home)
    assert (out.returncode, out.stdout) == (0, "Removed port mapping\n")
    # `tcp` wants exactly one: two print its usage.
    out = run(quelt_bin, *cfg, "tcp", "22", "23", home=home)
    assert out.returncode == 0 and out.stdout.startswith("TCP traffic relay (non-persistent)\n")


def test_version_reads_no_file(quelt_bin, home):
    bad = home / "bad.json"
    bad.write_text("not json")
    for args in (["version"], ["--config", str(bad), "version"], ["version", "--config", str(bad)]):
        out = run(quelt_bin, *args, home=home)
        assert (out.returncode, out.stdout, out.stderr) == (0, VERSION + "\n", "")
    assert bad.read_text() == "not json"


# --- the pre-run pipeline -------------------------------------------------------------------

USAGE_OF_INFO = "Client:\n\tHostname: "


def test_config_flag_creates_missing_file(quelt_bin, home):
    path = home / "new.json"
    out = run(quelt_bin, "--config", str(path), "info", home=home)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.startswith(USAGE_OF_INFO)  # the command ran
    assert path.read_bytes() == b'{"version":"v0.14.1"}\n'
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [p.name for p in home.iterdir()] == ["new.json"]  # no temporary file left


def test_config_flag_in_missing_folder_fails(quelt_bin, home):
    path = home / "missing" / "config.json"
    out = run(quelt_bin, "info", "--config", str(path), home=home)
    assert out.returncode == 1
    assert out.stdout == (
        f"Error: attempted to create empty configuration file '{path}' but failed - "
        f"create {path}: folder {path.parent} does not exist\n")
    assert not (home / "missing").exists()


def test_other_version_is_rewritten_tab_indented(quelt_bin, home):
    path = home / "config.json"
    path.write_text('{"version":"v0.13.0","unmanaged":true,"serverKey":"k",'
                    '"serverHost":"relay.example:8443","gateway":{"http":80,"tls":443},'
                    '"unknownKey":1}')
    out = run(quelt_bin, "--config", str(path), "tunnel", "http", "ls", home=home)
    assert out.returncode == 0, out.stdout
    assert path.read_text() == (
        '{\n\t"version": "v0.14.1",\n\t"unmanaged": true,\n\t"serverKey": "k",\n'
        '\t"serverHost": "relay.example:8443",\n\t"gateway": {\n\t\t"http": 80,\n\t\t"tls": 443\n'
        '\t}\n}\n')
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_current_version_is_not_rewritten(quelt_bin, home):
    path = home / "config.json"
    text = '{"version":"v0.14.1","serverHost":"h"}'
    path.write_text(text)
    path.chmod(0o644)
    out = run(quelt_bin, "--config", str(path), "info", home=home)
    assert out.returncode == 0
    assert path.read_text() == text
    assert stat.S_IMODE(path.stat().st_mode) == 0o644


def test_is_updated_prints_banner_and_keeps_version(quelt_bin, home):
    path = home / "config.json"
    text = '{"version":"v0.13.0"}\n'
    path.write_text(text)
    out = run(quelt_bin, "--config", str(path), "info", "--is-updated", home=home)
    assert out.returncode == 0
    assert out.stdout.startswith(
        f">> Executing fork w/update: {os.path.abspath(quelt_bin)} <<\n\n" + USAGE_OF_INFO)
    assert path.read_text() == text


def test_is_updated_banner_path_is_normalised(quelt_bin, home):
    path = home / "config.json"
    path.write_text('{"version":"v0.14.1"}\n')
    folder = os.path.dirname(os.path.abspath(quelt_bin))
    out = subprocess.run(["./" + os.path.basename(quelt_bin), "--config", str(path), "info",
                          "--is-updated"], capture_output=True, text=True, timeout=20,
                         env=dict(os.environ, HOME=str(home)), cwd=folder)
    assert out.returncode == 0, out.stdout + out.stderr
    exe = os.path.join(os.path.realpath(folder), os.path.basename(quelt_bin))
    assert out.stdout.startswith(f">> Executing fork w/update: {exe} <<\n\n"), out.stdout


def test_home_folder_config_is_found(quelt_bin, home):
    folder = home / ".quelt"
    folder.mkdir()
    path = folder / "config.json"
    path.write_text('{"version":"v0.1.0"}')
    out = run(quelt_bin, "info", home=home)
    assert out.returncode == 0
    assert '"version": "v0.14.1"' in path.read_text()


@pytest.mark.skipif(any(os.path.exists(p) for p in ("/etc/quelt/config.json", "/data/config.json")),
                    reason="a system-wide configuration exists on this machine")
@pytest.mark.parametrize("command", ["info", "start"])
def test_no_config_anywhere_stops_the_command(quelt_bin, home, command):
    (home / ".quelt").mkdir()
    (home / ".quelt" / "config.json").mkdir()  # a folder is not a configuration file
    out = run(quelt_bin, command, home=home)
    assert out.returncode == 1
    # Where the search looked, and what makes a configuration.
    assert out.stdout == (
        "Using path '' for configuration:\n\n"
        f"Error: no configuration file found (looked for {home}/.quelt/config.json, "
        "/etc/quelt/config.json and /data/config.json)\n"
        "Set one up with 'quelt unmanaged configure --hostname <relay> --registration <token>' "
        "(a self-hosted relay) or 'quelt configure' (the service), or name one with "
        "--config <path>\n")


BAD_CONFIGS = [
    ("not-json", b"version = v0.14.1\n"),
    ("wrong-type", b'{"version":"v0.13.0","unmanaged":"yes"}'),
    ("out-of-range", b'{"version":"v0.13.0","gateway":{"http":4294967296}}'),
    ("fraction", b'{"version":"v0.13.0","reconnection":{"attempts":1.5}}'),
    ("truncated", b'{"version":"v0.13.0","https":[{"domain":"a.example"'),
    ("empty", b""),
]


@pytest.mark.parametrize("name,content", BAD_CONFIGS, ids=[b[0] for b in BAD_CONFIGS])
def test_bad_config_stops_with_error_naming_the_file(quelt_bin, home, name, content):
    path = home / f"{name}.json"
    path.write_bytes(content)
    out = run(quelt_bin, "--config", str(path), "start", home=home)
    assert out.returncode == 1
    head = f"Using path '{path}' for configuration:\n\nError: "
    assert out.stdout.startswith(head), out.stdout
    error = out.stdout[len(head):]
    assert str(path) in error and error.endswith("\n") and error.count("\n") == 1
    assert path.read_bytes() == content


# Only a regular file under the size cap is read: a device, a FIFO or a (sparse) 17 MiB file is
# refused at once, and a file with a bad byte early on is not read to its end.
def test_only_regular_files_under_the_cap_are_read(quelt_bin, home):
    fifo = home / "fifo.json"
    os.mkfifo(fifo)
    big = home / "big.json"
    with open(big, "wb") as f:
        f.truncate(17 << 20)
    cases = [("/dev/zero", "read /dev/zero: not a regular file"),
             (str(fifo), f"read {fifo}: not a regular file"),
             (str(big), f"read {big}: file too large (the limit is 16 MiB)")]
    for path, error in cases:
        out = run(quelt_bin, "--config", path, "info", home=home, timeout=10)
        assert out.returncode == 1, path
        assert out.stdout == f"Using path '{path}' for configuration:\n\nError: {error}\n"


# A string with a byte that may not stand there: the error names the line and column but
# quotes nothing of what was read (the files hold keys and passwords).
@pytest.mark.parametrize("bad", [b"\xff", b"\x01", b"\t", b"\xe9"],
                         ids=["invalid-utf8", "control", "tab", "latin-1"])
def test_parse_error_names_the_place_and_quotes_no_secret(quelt_bin, home, bad):
    path = home / "config.json"
    path.write_bytes(b'{"version": "v0.14.1",\n "serverKey": "s3cret' + bad + b'tail' * 1000
                     + b'"}')
    out = run(quelt_bin, "--config", str(path), "info", home=home)
    assert out.returncode == 1
    line = out.stdout.splitlines()[2]
    assert line.isprintable() and len(line) < len(str(path)) + 250, line[:400]
    assert line.startswith(f"Error: {path}: invalid JSON: parse error at line 2, column "), line
    assert "s3cret" not in out.stdout and "tail" not in out.stdout and "last read" not in line


@pytest.mark.parametrize("link", ["loop", "dangling"])
def test_config_link_that_leads_nowhere_is_not_replaced(quelt_bin, home, link):
    path = home / "config.json"
    target = path if link == "loop" else home / "missing" / "config.json"
    os.symlink(target, path)
    out = run(quelt_bin, "--config", str(path), "info", home=home)
    assert out.returncode == 1
    # A link in the folder is never written through, whether it leads anywhere or not.
    reason = f"open {path}: too many levels of symbolic links"
    assert out.stdout == (f"Error: attempted to create empty configuration file '{path}' but "
                          f"failed - {reason}\n")
    assert path.is_symlink() and os.readlink(path) == str(target)
    assert sorted(p.name for p in home.iterdir()) == ["config.json"]


def test_folder_in_place_of_config_file(quelt_bin, home):
    path = home / "config.json"
    path.mkdir()
    out = run(quelt_bin, "--config", str(path), "info", home=home)
    assert out.returncode == 1
    assert out.stdout.startswith(f"Using path '{path}' for configuration:\n\nError: ")
    assert str(path) in out.stdout.splitlines()[2]
    assert path.is_dir() and not any(path.iterdir())


def test_unwritable_folder_keeps_old_config(quelt_bin):
    # Root writes into any folder, so as root the client runs as nobody in a folder of root's.
    as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] \
        if os.geteuid() == 0 else []
    base = pathlib.Path(tempfile.mkdtemp())
    try:
        base.chmod(0o755)
        folder = base / "ro"
        folder.mkdir()
        path = folder / "config.json"
        content = b'{"version":"v0.13.0"}\n'
        path.write_bytes(content)
        path.chmod(0o644)
        folder.chmod(0o555)

        def quelt(*args):
            return subprocess.run([*as_user, quelt_bin, *args], capture_output=True, text=True,
                                  timeout=20, env=dict(os.environ, HOME=str(base)), cwd=str(base))

        out = quelt("--config", str(path), "info")
        assert out.returncode == 1
        assert out.stdout.startswith("Error: ") and out.stdout.count("\n") == 1, out.stdout
        assert str(folder) in out.stdout
        assert path.read_bytes() == content
        assert os.listdir(folder) == ["config.json"]
        out = quelt("--config", str(folder / "new.json"), "info")
        assert out.returncode == 1
        assert out.stdout.startswith("Error: attempted to create empty configuration file")
        assert os.listdir(folder) == ["config.json"]
    finally:
        folder.chmod(0o700)
        shutil.rmtree(base)
