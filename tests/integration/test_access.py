"""Access protection of HTTP rules through a tunnel flow: basic authentication, the password
log-in page, two-factor set-up from the QR code (read back with zbarimg, codes from oathtool)
and the pages driven by a headless Chromium as a user would."""
import base64
import contextlib
import hashlib
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from fakes import wait_until
# Shared fixtures and helpers of the `start` suite (fixtures are found by name).
from test_start import (POOL, ca, http_listener, plain_edge, runs, start,  # noqa: F401
                        upstream)


def pbkdf2_hash(secret, salt="Qx7saltZ", iterations=1000):
    """The stored hash form, computed here independently of the client."""
    key = hashlib.pbkdf2_hmac("sha224", secret.encode(), salt.encode(), iterations)
    return f"pbkdf2:sha224:{iterations}${salt}${key.hex()}"


class Visitor:
    """A client of one public port that keeps the session cookie, one connection per request
    (so each request is a new flow)."""

    def __init__(self, port, host="site.test"):
        self.port, self.host, self.cookie = port, host, None

    def request(self, method, path, form=None, headers=None, timeout=20):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        all_headers = {"Host": self.host, **(headers or {})}
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            all_headers["Content-Type"] = "application/x-www-form-urlencoded"
        if self.cookie:
            all_headers["Cookie"] = self.cookie
        try:
            conn.request(method, path, body=body, headers=all_headers)
            resp = conn.getresponse()
            data = resp.read()
        finally:
            conn.close()
        for name, value in resp.getheaders():
            if name.lower() == "set-cookie" and value.startswith("QUELT_SESSION="):
                self.cookie = value.split(";", 1)[0]
                # Plain HTTP: a Secure cookie would never come back from a browser.
                assert "; HttpOnly" in value and "; Secure" not in value, value
        return resp, data


def protected_site(start, edge, **rule):
    run = start(edge, https=[{"domain": "site.test", "secure": False, **rule}])
    port = http_listener(edge)
    edge.control.wait_conns(POOL)
    return run, port


def totp_code(secret, ahead=0):
    """The code of now, or of `ahead` periods later (a code is accepted once only)."""
    return subprocess.run(["oathtool", "--totp", "-b", secret, "-N", f"now + {30 * ahead} seconds"],
                          capture_output=True, text=True, check=True, timeout=10).stdout.strip()


def qr_text(png, tmp_path):
    """Reads the QR code of a PNG image the way a phone would, and checks its size."""
    assert png.startswith(b"\x89PNG\r\n\x1a\n") and png[12:16] == b"IHDR"
    assert struct.unpack(">II", png[16:24]) == (200, 200)
    path = tmp_path / "qr.png"
    path.write_bytes(png)
    out = subprocess.run(["zbarimg", "--raw", "-q", str(path)], capture_output=True, text=True,
                         timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def secret_of(url):
    parsed = urllib.parse.urlparse(url)
    assert parsed.scheme == "otpauth" and parsed.netloc == "totp", url
    assert urllib.parse.unquote(parsed.path) == "/Ferrovane-Client:site.test", url
    query = dict(urllib.parse.parse_qsl(parsed.query))
    assert {k: query[k] for k in ("issuer", "period", "digits", "algorithm")} == {
        "issuer": "Ferrovane-Client", "period": "30", "digits": "6", "algorithm": "SHA1"}, url
    assert re.fullmatch(r"[A-Z2-7]{32}", query["secret"]), url
    return query["secret"]


def stored_rule(tmp_path):
    return json.loads((tmp_path / "cfg" / "config.json").read_text())["https"][0]


def test_basic_auth_asks_then_admits(plain_edge, start):
    _, port = protected_site(start, plain_edge, basicHttpAuth=pbkdf2_hash("user:pa ss"))
    realm = 'Basic realm="site.test" , charset="UTF-8"'
    visitor = Visitor(port)
    resp, body = visitor.request("GET", "/")
    assert resp.status == 401 and body == b""
    assert resp.getheader("WWW-Authenticate") == realm

    wrong = base64.b64encode(b"user:pass").decode()
    resp, body = visitor.request("GET", "/", headers={"Authorization": f"Basic {wrong}"})
    assert resp.status == 401 and body == b""

    right = base64.b64encode(b"user:pa ss").decode()
    resp, body = visitor.request("GET", "/", headers={"Authorization": f"Basic {right}"})
    assert resp.status == 200 and b"Congrats!" in body
    assert resp.getheader("WWW-Authenticate") == realm


def test_password_page_logs_in_and_returns_to_the_requested_path(plain_edge, start, upstream,
                                                                 tmp_path):
    up_port, folder = upstream
    run, port = protected_site(start, plain_edge, password=pbkdf2_hash("open sesame"),
                               destination="127.0.0.1", port=up_port)
    visitor = Visitor(port)
    resp, body = visitor.request("GET", "/small.bin?x=1")
    assert resp.status == 200 and b"This website is password protected." in body
    assert b'name="password"' in body and b'action="/auth"' in body
    assert visitor.cookie

    resp, body = visitor.request("POST", "/auth", form={"password": "open sesame!"})
    assert resp.status == 200 and b"password protected" in body
    resp, _ = visitor.request("POST", "/auth", form={"password": "open sesame"})
    assert resp.status == 302 and resp.getheader("Location") == "/small.bin?x=1"
    resp, body = visitor.request("GET", "/small.bin?x=1")
    assert resp.status == 200 and body == (folder / "small.bin").read_bytes()

    # A visitor without the cookie is still refused.
    resp, body = Visitor(port).request("GET", "/small.bin")
    assert resp.status == 200 and b"password protected" in body
    trace = (tmp_path / "cfg" / "trace.log").read_text()
    assert "[WARN] failed authorization for domain 'site.test'" in trace
    assert "open sesame" not in trace


def test_two_factor_setup_from_the_qr_code(plain_edge, start, tmp_path):
    _, port = protected_site(start, plain_edge, password=pbkdf2_hash("pw"), requires2FA=True)
    visitor = Visitor(port)
    visitor.request("GET", "/inside?a=b")
    resp, _ = visitor.request("POST", "/auth", form={"password": "pw"})
    assert resp.getheader("Location") == "/inside?a=b"
    resp, _ = visitor.request("GET", "/inside?a=b")
    assert resp.status == 302 and resp.getheader("Location") == "/two-factor/setup"

    resp, page = visitor.request("GET", "/two-factor/setup")
    assert resp.status == 200 and b"Setup Two-Factor Authentication" in page
    image = re.search(rb'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
    assert image, page[:400]
    secret = secret_of(qr_text(base64.b64decode(image.group(1)), tmp_path))
    assert "otp" not in stored_rule(tmp_path)

    resp, _ = visitor.request("POST", "/two-factor/setup", form={"otp": "000000"})
    assert resp.status == 302 and resp.getheader("Location") == "/two-factor/setup"
    # The wrong try made a new key; only the key of the page shown last can complete it.
    resp, page = visitor.request("GET", "/two-factor/setup")
    image = re.search(rb'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
    secret = secret_of(qr_text(base64.b64decode(image.group(1)), tmp_path))
    resp, _ = visitor.request("POST", "/two-factor/setup", form={"otp": totp_code(secret)})
    assert resp.status == 302 and resp.getheader("Location") == "/inside?a=b"
    resp, body = visitor.request("GET", "/inside?a=b")
    assert resp.status == 200 and b"Congrats!" in body

    wait_until(lambda: stored_rule(tmp_path).get("otp") == secret, 5, what="the stored secret")
    rule = stored_rule(tmp_path)
    assert rule["requires2FA"] is True and rule["domain"] == "site.test"
    trace = (tmp_path / "cfg" / "trace.log").read_text()
    assert secret not in trace

    # From now on the set-up page is gone; another visitor is asked for the passcode.
    other = Visitor(port)
    other.request("GET", "/")
    other.request("POST", "/auth", form={"password": "pw"})
    resp, _ = other.request("GET", "/two-factor/setup")
    assert resp.status == 302 and resp.getheader("Location") == "/two-factor/otp"
    resp, _ = other.request("POST", "/two-factor/otp", form={"otp": totp_code(secret, 1)})
    assert resp.status == 302 and resp.getheader("Location") == "/"


# ---- a real browser -----------------------------------------------------------------------

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


@contextlib.contextmanager
def chromium(profile, *flags):
    webdriver = pytest.importorskip("selenium.webdriver")
    if not (CHROMIUM and CHROMEDRIVER):
        pytest.skip("chromium and chromium-driver are not installed")
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                 *flags):
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, log_path=os.devnull), options=options)
    driver.set_page_load_timeout(30)
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def browser(tmp_path):
    with chromium(tmp_path / "chromium-profile") as driver:
        yield driver


def test_a_browser_logs_in_and_sets_up_two_factor(plain_edge, start, browser, tmp_path):
    from selenium.webdriver.common.by import By
    _, port = protected_site(start, plain_edge, password=pbkdf2_hash("correct horse"),
                             requires2FA=True,
                             authPageOpts={"title": "Family <Photos>"})
    site = f"http://127.0.0.1:{port}"

    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException

    def answered(field):
        # While the old page is torn down, the driver may answer a look at it with an error of
        # its own ("Node with given id does not belong to the document") instead of "stale":
        # that is no answer yet, so the next poll asks again.
        try:
            field.is_enabled()
            return False
        except StaleElementReferenceException:
            pass
        except WebDriverException:
            return False
        try:
            return browser.execute_script("return document.readyState") == "complete"
        except WebDriverException:
            return False

    def type_and_submit(name, text):
        field = browser.find_element(By.NAME, name)
        field.clear()
        field.send_keys(text)
        browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        # Every answer is a new page, also a refusal on the same address: look at nothing until
        # the old page is gone and the answer has loaded (the page-load limit bounds the wait).
        wait_until(lambda: answered(field), 30, what=f"the answer to the {name} form")

    browser.get(f"{site}/album?id=7")
    assert browser.title == "Authenticate"
    assert browser.find_element(By.TAG_NAME, "h1").text == "Family <Photos>"
    assert browser.find_element(By.NAME, "password").get_attribute("placeholder") == "Password"
    type_and_submit("password", "wrong")
    assert browser.title == "Authenticate"
    type_and_submit("password", "correct horse")

    wait_until(lambda: browser.current_url.endswith("/two-factor/setup"), 10,
               what="the set-up page")
    assert browser.title == "2-Factor Authentication"
    image = browser.find_element(By.CSS_SELECTOR, "img.qr")
    assert browser.execute_script("return arguments[0].naturalWidth", image) == 200
    src = image.get_attribute("src")
    assert src.startswith("data:image/png;base64,")
    secret = secret_of(qr_text(base64.b64decode(src.split(",", 1)[1]), tmp_path))
    type_and_submit("otp", totp_code(secret))

    wait_until(lambda: browser.current_url == f"{site}/album?id=7", 10, what="the album")
    assert "Congrats!" in browser.page_source
    wait_until(lambda: stored_rule(tmp_path).get("otp") == secret, 5, what="the stored secret")

    # A new browser session: log in again, then the passcode page.
    browser.delete_all_cookies()
    browser.get(f"{site}/album?id=8")
    type_and_submit("password", "correct horse")
    wait_until(lambda: browser.current_url.endswith("/two-factor/otp"), 10,
               what="the passcode page")
    assert browser.find_element(By.NAME, "otp").get_attribute("placeholder") == \
        "Use one-time passcode from Google Authenticator, etc..."
    type_and_submit("otp", "000000")
    assert browser.current_url.endswith("/two-factor/otp")
    type_and_submit("otp", totp_code(secret, 1))
    wait_until(lambda: browser.current_url == f"{site}/album?id=8", 10, what="the album")
    assert "Congrats!" in browser.page_source


# ---- attackers -------------------------------------------------------------------------------

SECRET = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP"


def logged_in(port, password):
    visitor = Visitor(port)
    visitor.request("GET", "/")
    resp, _ = visitor.request("POST", "/auth", form={"password": password})
    assert resp.status == 302, resp.status
    return visitor


def wrong_codes(secret, count):
    valid = {totp_code(secret, ahead) for ahead in (-1, 0, 1, 2)}
    return [c for c in (f"{n:06d}" for n in range(count + len(valid))) if c not in valid][:count]


def flood(attempt, count=16):
    """`count` attempts side by side, each on a connection of its own; those the client holds
    back are given up after a while. The statuses of the answered ones."""
    def one(i):
        try:
            return attempt(i)
        except (TimeoutError, OSError):
            return None
    with ThreadPoolExecutor(count) as pool:
        return list(pool.map(one, range(count)))


def quick_visitor(port, cookie=None):
    visitor = Visitor(port)
    visitor.cookie = cookie
    return visitor


@pytest.mark.parametrize("kind", ["otp", "password", "basic"])
def test_guessing_is_held_back_until_even_the_right_answer_waits(plain_edge, start, kind,
                                                                      tmp_path):
    rule = {"otp": dict(password=pbkdf2_hash("pw"), requires2FA=True, otp=SECRET),
            "password": dict(password=pbkdf2_hash("pw")),
            "basic": dict(basicHttpAuth=pbkdf2_hash("user:pw"))}[kind]
    _, port = protected_site(start, plain_edge, **rule)

    def basic(credentials):
        return {"Authorization": "Basic " + base64.b64encode(credentials.encode()).decode()}

    if kind == "otp":
        visitor = logged_in(port, "pw")
        codes = wrong_codes(SECRET, 16)

        def attempt(i):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=4)
            conn.request("POST", "/two-factor/otp", body=f"otp={codes[i]}",
                         headers={"Host": "site.test", "Cookie": visitor.cookie,
                                  "Content-Type": "application/x-www-form-urlencoded"})
            return conn.getresponse().status

        def right():
            return visitor.request("POST", "/two-factor/otp", form={"otp": totp_code(SECRET)},
                                   timeout=3)
    elif kind == "password":
        def attempt(i):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=4)
            conn.request("POST", "/auth", body=f"password=guess{i}",
                         headers={"Host": "site.test",
                                  "Content-Type": "application/x-www-form-urlencoded"})
            return conn.getresponse().status

        def right():
            visitor = Visitor(port)
            visitor.request("GET", "/")
            return visitor.request("POST", "/auth", form={"password": "pw"}, timeout=3)
    else:
        def attempt(i):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=4)
            conn.request("GET", "/", headers={"Host": "site.test", **basic(f"user:guess{i}")})
            return conn.getresponse().status

        def right():
            return Visitor(port).request("GET", "/", headers=basic("user:pw"), timeout=3)

    statuses = flood(attempt)
    refused = {"otp": 200, "password": 200, "basic": 401}[kind]
    # A few are checked at once, later ones wait for a turn (the client gives up on them), and
    # those whose turn lies past the bound are answered at once without a check.
    answered = [s for s in statuses if s is not None]
    assert set(answered) == {refused}
    assert None in statuses and len(answered) >= 10, statuses
    # Now even the right answer waits behind them for most of a minute; before, it opened the
    # site at once.
    with pytest.raises(TimeoutError):
        right()
    trace = (tmp_path / "cfg" / "trace.log").read_text()
    assert "too many failed" in trace and "refused" in trace


def test_a_planted_cookie_opens_nothing_after_the_owners_log_in(plain_edge, start, tmp_path):
    _, port = protected_site(start, plain_edge, password=pbkdf2_hash("pw"), requires2FA=True)
    planter = Visitor(port)
    planter.request("GET", "/")
    planted = planter.cookie
    # The owner's browser carries the planted cookie (a sibling host set it) and logs in.
    owner = quick_visitor(port, planted)
    resp, _ = owner.request("POST", "/auth", form={"password": "pw"})
    assert resp.status == 302
    after_password = owner.cookie
    assert after_password != planted
    # The planter can neither pass the password page nor bind a secret of their own.
    resp, body = quick_visitor(port, planted).request("GET", "/two-factor/setup")
    assert resp.status == 200 and b"password protected" in body

    resp, page = owner.request("GET", "/two-factor/setup")
    image = re.search(rb'src="data:image/png;base64,([A-Za-z0-9+/=]+)"', page)
    secret = secret_of(qr_text(base64.b64decode(image.group(1)), tmp_path))
    resp, _ = owner.request("POST", "/two-factor/setup", form={"otp": totp_code(secret)})
    assert resp.status == 302 and resp.getheader("Location") == "/"
    assert owner.cookie not in (planted, after_password)
    resp, body = owner.request("GET", "/")
    assert resp.status == 200 and b"Congrats!" in body
    # Neither id known before a step succeeded opens the site.
    for old in (planted, after_password):
        resp, body = quick_visitor(port, old).request("GET", "/")
        assert resp.status == 200 and b"password protected" in body


def test_a_passcode_opens_one_log_in_only(plain_edge, start):
    _, port = protected_site(start, plain_edge, password=pbkdf2_hash("pw"), requires2FA=True,
                             otp=SECRET)
    code = totp_code(SECRET)
    first, second = logged_in(port, "pw"), logged_in(port, "pw")
    resp, _ = first.request("POST", "/two-factor/otp", form={"otp": code})
    assert resp.status == 302
    # Seen on the wire or over a shoulder, the same code opens nothing more.
    resp, body = second.request("POST", "/two-factor/otp", form={"otp": code})
    assert resp.status == 200 and b"Input Two-Factor One-time Passcode" in body
    resp, _ = second.request("POST", "/two-factor/otp", form={"otp": totp_code(SECRET, 1)})
    assert resp.status == 302


def test_the_upstream_never_sees_the_session_cookie(plain_edge, start):
    seen = []

    class Echo(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            seen.append(self.headers.get_all("Cookie") or [])
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

    server = ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        _, port = protected_site(start, plain_edge, password=pbkdf2_hash("pw"),
                                 destination="127.0.0.1", port=server.server_address[1])
        visitor = logged_in(port, "pw")
        resp, body = quick_visitor(port, f"a=1; {visitor.cookie}; b=2").request("GET", "/app")
        assert resp.status == 200 and body == b"ok"
        resp, body = visitor.request("GET", "/app")
        assert resp.status == 200 and body == b"ok"
        assert seen == [["a=1; b=2"], []]
    finally:
        server.shutdown()
        server.server_close()


@pytest.fixture
def named_browser(tmp_path):
    """Chromium that reaches site.test at this machine: a name, not loopback, so the page is
    not a secure context."""
    with chromium(tmp_path / "chromium-named", "--host-resolver-rules=MAP site.test 127.0.0.1") \
            as driver:
        yield driver


def test_a_browser_logs_in_on_a_plain_http_rule(plain_edge, start, named_browser):
    from selenium.webdriver.common.by import By
    _, port = protected_site(start, plain_edge, password=pbkdf2_hash("pw"))
    named_browser.get(f"http://site.test:{port}/page?x=1")
    assert named_browser.title == "Authenticate"
    named_browser.find_element(By.NAME, "password").send_keys("pw")
    named_browser.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    wait_until(lambda: "Congrats!" in named_browser.page_source, 10, what="the site")
    assert named_browser.current_url == f"http://site.test:{port}/page?x=1"


# ---- attackers from many addresses, through flows that carry their client addresses ----------

def request_bytes(method, path, form=None, cookie=None, host="site.test"):
    body = urllib.parse.urlencode(form) if form is not None else ""
    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n"
    if cookie:
        head += f"Cookie: {cookie}\r\n"
    if form is not None:
        head += ("Content-Type: application/x-www-form-urlencoded\r\n"
                 f"Content-Length: {len(body)}\r\n")
    return (head + "\r\n" + body).encode()


class AddressedVisitor:
    """A client at the address `addr` (as the edge reports it), each request on a flow of its
    own; keeps the session cookie."""

    def __init__(self, edge, addr, host="site.test"):
        self.edge, self.addr, self.host, self.cookie = edge, addr, host, None

    def request(self, method, path, form=None, timeout=10):
        statuses, heads = self.edge.control.burst(
            self.host, 80, [(self.addr, 0)],
            [request_bytes(method, path, form, self.cookie, self.host)], timeout=timeout,
            heads=True)
        cookie = re.search(r"\r\nSet-Cookie: (QUELT_SESSION=[0-9a-f]+)", heads[0] or "")
        if cookie:
            self.cookie = cookie.group(1)
        return statuses[0], heads[0]

    def log_in(self, password):
        self.request("GET", "/")
        status, _ = self.request("POST", "/auth", form={"password": password})
        return status


def ipv4_addresses(count, base="198.18"):
    return [f"{base}.{i // 250}.{i % 250 + 1}" for i in range(count)]


def guess_rounds(edge, addresses, rounds, right=None, concurrency=200):
    """Each round one password guess from every address, side by side; in the last round the
    right password when `right` is given. The statuses of that round."""
    statuses = []
    for n in range(rounds):
        last = n == rounds - 1 and right is not None
        payloads = [request_bytes("POST", "/auth", {"password": right if last else f"g{n}.{i}"})
                    for i in range(len(addresses))]
        statuses = edge.control.burst("site.test", 80, [(a, i) for i, a in enumerate(addresses)],
                                      payloads, concurrency=concurrency, timeout=2)
    return statuses


@pytest.mark.parametrize("addresses", [
    [f"2001:db8:77:1:{i // 256:x}:{i % 256:x}:1:1" for i in range(1000)],  # one /64
    ipv4_addresses(1000),
], ids=["one-ipv6-64", "ipv4"])
def test_many_addresses_share_the_rules_budget_and_the_owner_still_gets_in(plain_edge, start,
                                                                          addresses):
    protected_site(start, plain_edge, password=pbkdf2_hash("pw"))
    guess_rounds(plain_edge, addresses, 3)
    flood = ThreadPoolExecutor(1).submit(guess_rounds, plain_edge, addresses, 5, "pw")
    # The owner, from an address that never failed, is checked at once all the while.
    began = time.monotonic()
    owner = AddressedVisitor(plain_edge, "203.0.113.50")
    assert owner.log_in("pw") == 302
    assert time.monotonic() - began < 5
    last = flood.result()
    # Each address was far from its own limit; before, every one of the right answers got in.
    # The owner's success gave one failed check back to the budget, which one of them may use.
    assert last.count(302) <= 1 and last.count(200) >= 900, last[:20]


def test_flows_without_an_address_share_no_count(plain_edge, start):
    protected_site(start, plain_edge, password=pbkdf2_hash("pw"))
    stranger = plain_edge.control.burst(
        "site.test", 80, [("", i) for i in range(30)],
        [request_bytes("POST", "/auth", {"password": f"guess{i}"}) for i in range(30)], timeout=2)
    assert set(stranger) == {200}
    # Before, all such flows were one address, so the owner waited behind the stranger.
    owner = AddressedVisitor(plain_edge, "")
    assert owner.log_in("pw") == 302


def test_a_stranger_with_the_password_cannot_lock_the_owner_out_of_the_passcode(plain_edge,
                                                                              start):
    protected_site(start, plain_edge, password=pbkdf2_hash("pw"), requires2FA=True, otp=SECRET)
    attacker = AddressedVisitor(plain_edge, "198.51.100.66")
    assert attacker.log_in("pw") == 302
    codes = wrong_codes(SECRET, 16)
    plain_edge.control.burst(
        "site.test", 80, [(attacker.addr, i) for i in range(16)],
        [request_bytes("POST", "/two-factor/otp", {"otp": c}, attacker.cookie) for c in codes],
        timeout=2)
    # The owner logs in afresh from home: the first right code passes at once.
    owner = AddressedVisitor(plain_edge, "203.0.113.50")
    assert owner.log_in("pw") == 302
    began = time.monotonic()
    status, head = owner.request("POST", "/two-factor/otp", form={"otp": totp_code(SECRET)},
                                 timeout=5)
    assert status == 302 and "\r\nLocation: /\r\n" in head
    assert time.monotonic() - began < 5
    # The stranger's session is still held back.
    status, _ = attacker.request("POST", "/two-factor/otp", form={"otp": totp_code(SECRET, 1)},
                                 timeout=3)
    assert status != 302


def test_a_flood_of_new_addresses_resets_no_count(plain_edge, start):
    protected_site(start, plain_edge, password=pbkdf2_hash("pw"), requires2FA=True, otp=SECRET)
    attacker = AddressedVisitor(plain_edge, "198.51.100.66")
    assert attacker.log_in("pw") == 302
    codes = wrong_codes(SECRET, 13)

    def codes_at_once(batch):
        return plain_edge.control.burst(
            "site.test", 80, [(attacker.addr, i) for i in range(len(batch))],
            [request_bytes("POST", "/two-factor/otp", {"otp": c}, attacker.cookie)
             for c in batch], timeout=2)

    # Ten failures: the eight free ones and two turns, the last of them 3 s ahead.
    assert codes_at_once(codes[:10]).count(200) == 10
    time.sleep(3.5)
    # One wrong password from each of 10,001 addresses.
    addresses = ipv4_addresses(10001, base="198.19")
    plain_edge.control.burst(
        "site.test", 80, [(a, 0) for a in addresses],
        [request_bytes("POST", "/auth", {"password": "wrong"})], concurrency=200, timeout=5)
    # The stranger's count stands: one more code now, the next ones wait. Before, the count was
    # pushed out of the table and the next eight were free again.
    assert codes_at_once(codes[10:13]).count(200) <= 1


def test_log_ins_on_one_rule_leave_the_sessions_of_another(plain_edge, start):
    start(plain_edge, https=[{"domain": "site.test", "secure": False,
                              "password": pbkdf2_hash("pw")},
                             {"domain": "other.test", "secure": False,
                              "password": pbkdf2_hash("pw2")}])
    http_listener(plain_edge)
    http_listener(plain_edge, "other.test")
    plain_edge.control.wait_conns(POOL)
    owner = AddressedVisitor(plain_edge, "203.0.113.50", host="other.test")
    assert owner.log_in("pw2") == 302
    # 20,100 log-ins with the known password of the first rule.
    statuses = plain_edge.control.burst(
        "site.test", 80, [(a, 0) for a in ipv4_addresses(20100)],
        [request_bytes("POST", "/auth", {"password": "pw"})], concurrency=200, timeout=10)
    assert statuses.count(302) == 20100
    _, body = owner_page(plain_edge, owner)
    assert "Congrats!" in body


def owner_page(edge, visitor):
    """The body of the visitor's GET / (the burst answers heads only)."""
    flow = edge.control.open_flow("tcp", visitor.host, 80, client_addr=visitor.addr,
                                  data=request_bytes("GET", "/", cookie=visitor.cookie,
                                                     host=visitor.host))
    reply = edge.control.recv(flow, size=1 << 16, timeout=5)
    edge.control.close_flow(flow)
    head, _, body = reply["data"].decode("utf-8", "replace").partition("\r\n\r\n")
    return head, body


def test_cookieless_requests_with_long_urls_keep_memory_bounded(plain_edge, start):
    run, _ = protected_site(start, plain_edge, password=pbkdf2_hash("pw"))
    path = "/" + "a" * 60000
    statuses = plain_edge.control.burst(
        "site.test", 80, [(a, 0) for a in ipv4_addresses(20000)],
        [request_bytes("GET", path)], concurrency=100, timeout=10)
    assert statuses.count(200) == 20000
    with open(f"/proc/{run.proc.pid}/status") as f:
        peak = int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))
    assert peak < 100 << 10
    # A way back that long is not kept: the log-in leads to the page of the log-in itself.
    visitor = AddressedVisitor(plain_edge, "203.0.113.50")
    visitor.request("GET", path)
    status, head = visitor.request("POST", "/auth", form={"password": "pw"})
    assert status == 302 and "\r\nLocation: /auth\r\n" in head
