/*
 * Builds the inspector's HTML document from a constant template, putting a fresh nonce into its
 * style and script tags. In the browser, the script reads the token from the address and opens the
 * event feed; "init" and "update" records both go through add, which puts new rows on top and
 * fills the tuple filter. Clicking a row fetches the two capture files and enables the replay
 * button. The request is shown as plain text, but the response goes in through innerHTML, so its
 * file must already hold escaped text when it is written, as CaptureWriter in relay_step.cpp does.
 */
#include "quelt/modules/inspector/page.h"

#include <string_view>

namespace quelt::inspector {
namespace {

// "@NONCE@" marks where the response's nonce goes.
constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Inspector</title>
<style nonce="@NONCE@">
*{box-sizing:border-box}
body{margin:0;font-family:-apple-system,"Segoe UI",Roboto,Helvetica,Arial,sans-serif;color:#1f2933;background:#f5f7fa}
code,pre,.mono{font-family:"SFMono-Regular",Consolas,"Liberation Mono",Menlo,monospace;font-size:12px}
#menu{position:fixed;top:0;bottom:0;left:0;width:320px;overflow-y:auto;background:#102a43;color:#d9e2ec;padding:16px}
#menu .logo{display:flex;align-items:center;gap:10px;margin-bottom:20px;font-weight:600;font-size:18px;color:#fff}
#menu label{display:block;margin:14px 0 6px;text-transform:uppercase;font-size:11px;letter-spacing:.08em;color:#9fb3c8}
#tuples{width:100%;padding:6px;border-radius:4px;border:0}
#requests{width:100%;border-collapse:collapse}
#requests td{padding:6px 4px;border-bottom:1px solid #243b53;vertical-align:top;cursor:pointer}
#requests tr:hover td{background:#243b53}
#requests tr.selected td{background:#334e68}
#requests .tuple{font-weight:700;word-break:break-all}
#requests .line{color:#bcccdc;word-break:break-all}
#requests .status{text-align:center;width:48px}
#main{margin-left:320px;min-height:100vh}
#top{display:flex;align-items:center;justify-content:space-between;background:#fff;border-bottom:1px solid #d9e2ec;padding:10px 20px}
#top h1{margin:0;font-size:20px}
#top nav a{margin-left:16px;color:#2680c2;text-decoration:none}
#notice{margin:16px 20px;padding:10px 14px;background:#fffbea;border:1px solid #f0b429;border-radius:4px}
#notice a{color:#8d2b0b}
#content{padding:0 20px 20px}
#replay{padding:8px 18px;border:0;border-radius:4px;background:#2680c2;color:#fff;font-size:14px;cursor:pointer}
#replay:disabled{background:#9fb3c8;cursor:default}
section h2{font-size:16px;margin:20px 0 8px}
section pre{background:#fff;border:1px solid #d9e2ec;border-radius:4px;padding:12px;overflow:auto;max-height:45vh;white-space:pre-wrap;word-break:break-all}
@media (max-width:800px){#menu{display:none}#main{margin-left:0}}
</style>
</head>
<body>
<aside id="menu">
  <div class="logo"><img alt="" width="28" height="28" src="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Ccircle cx='16' cy='16' r='15' fill='%232680c2'/%3E%3Cpath d='M8 16h16M18 10l6 6-6 6' stroke='%23fff' stroke-width='3' fill='none' stroke-linecap='round'/%3E%3C/svg%3E">quelt</div>
  <label for="tuples">Traffic</label>
  <select id="tuples"><option value="">--</option></select>
  <label>Requests</label>
  <table id="requests"><tbody></tbody></table>
</aside>
<div id="main">
  <header id="top">
    <h1>Inspector</h1>
    <nav>
      <a href="https://ferrovane.io/docs" target="_blank" rel="noopener noreferrer">Documentation</a>
      <a href="https://ferrovane.io/tutorials" target="_blank" rel="noopener noreferrer">Tutorials</a>
      <a href="https://ferrovane.io/downloads" target="_blank" rel="noopener noreferrer">Downloads</a>
    </nav>
  </header>
  <div id="notice">The inspector is in beta. Questions or ideas? Write to
    <a href="mailto:support@ferrovane.io">support@ferrovane.io</a> or visit
    <a href="https://ferrovane.io/contact" target="_blank" rel="noopener noreferrer">our contact page</a>.</div>
  <div id="content">
    <button id="replay" type="button" disabled>Replay</button>
    <section><h2>Request</h2><pre id="request"></pre></section>
    <section><h2>Response</h2><pre><code id="response"></code></pre></section>
  </div>
</div>
<script nonce="@NONCE@">
(function () {
  "use strict";
  var records = [];
  var tuples = {};
  var selectedId = "";
  var body = document.querySelector("#requests tbody");
  var filter = document.getElementById("tuples");
  var replay = document.getElementById("replay");
  // The run's token came in the page's address; it goes along with every request the page makes.
  var token = new URLSearchParams(location.search).get("token") || "";
  function get(path) { return fetch(path, { headers: { "X-Inspector-Token": token } }); }

  function shown(r) { return filter.value === "" || filter.value === r.tuple; }

  function row(r) {
    var tr = document.createElement("tr");
    tr.dataset.id = r.id;
    if (r.id === selectedId) tr.className = "selected";
    var left = document.createElement("td");
    var tuple = document.createElement("div");
    tuple.className = "tuple";
    tuple.textContent = r.tuple;
    var line = document.createElement("div");
    line.className = "line mono";
    line.textContent = r.method + " " + r.path;
    left.appendChild(tuple);
    left.appendChild(line);
    var status = document.createElement("td");
    status.className = "status";
    status.textContent = String(r.statusCode);
    tr.appendChild(left);
    tr.appendChild(status);
    tr.addEventListener("click", function () { open(r.id); });
    return tr;
  }

  function add(r) {
    records.push(r);
    if (shown(r)) body.insertBefore(row(r), body.firstChild);
    if (!Object.prototype.hasOwnProperty.call(tuples, r.tuple)) {
      tuples[r.tuple] = true;
      var o = document.createElement("option");
      o.value = r.tuple;
      o.textContent = r.tuple;
      filter.appendChild(o);
    }
  }

  function rebuild() {
    while (body.firstChild) body.removeChild(body.firstChild);
    records.forEach(function (r) { if (shown(r)) body.insertBefore(row(r), body.firstChild); });
  }

  function open(id) {
    selectedId = id;
    Array.prototype.forEach.call(body.rows, function (tr) {
      tr.className = tr.dataset.id === id ? "selected" : "";
    });
    var q = "?id=" + encodeURIComponent(id);
    get("/request" + q).then(function (a) { return a.text(); }).then(function (t) {
      document.getElementById("request").textContent = t;
    });
    // The response file holds escaped text and links to its assets.
    get("/response" + q).then(function (a) { return a.text(); }).then(function (t) {
      var response = document.getElementById("response");
      response.innerHTML = t;
      // A link opens in a tab of its own, which has no script to send the token.
      Array.prototype.forEach.call(response.querySelectorAll("a[href^='/assets/']"), function (a) {
        a.setAttribute("href", a.getAttribute("href") + "?token=" + encodeURIComponent(token));
      });
    });
    replay.disabled = false;
    replay.dataset.id = id;
  }

  replay.addEventListener("click", function () {
    if (replay.dataset.id) get("/replay?id=" + encodeURIComponent(replay.dataset.id));
  });
  filter.addEventListener("change", rebuild);

  var ws = new WebSocket("ws://" + location.host + "/events?token=" + encodeURIComponent(token));
  ws.onmessage = function (m) {
    var ev;
    try { ev = JSON.parse(m.data); } catch (e) { console.log("inspector: bad event", e); return; }
    if (ev.type === "init" || ev.type === "update") {
      (ev.requests || []).forEach(add);
    } else {
      console.log("inspector: event", ev);
    }
  };
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// The nonce must be the one the caller puts in the Content-Security-Policy header of the same
// response, as home() does; with a different one the browser refuses both the style and the
// script. It is inserted without escaping, so it must not contain a double quote, which would end
// the attribute. Nonces cover whole style and script elements, not attributes: an onclick or style
// attribute added to the template would be blocked by that policy, which is why the script
// attaches its handlers with addEventListener and the looks are set through classes and ids.
std::string HomePage(const std::string& nonce) {
  // The template is a read-only constant shared by all responses, so each call fills in a copy of
  // its own, and calls running at the same time do not disturb each other.
  std::string page(kPage);
  // Must match the spelling in the template exactly. A tag whose mark is not found keeps the
  // literal text as its nonce, and the browser then ignores that tag's content.
  constexpr std::string_view mark = "@NONCE@";
  // The search resumes where the last replacement began, so the inserted text is scanned again:
  // the nonce must not contain the mark, or the loop would not end. The template has two marks of
  // 7 characters; with a nonce of 24 characters each replacement adds 17, so the page grows by 34.
  for (std::size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at))
    page.replace(at, mark.size(), nonce);
  return page;
}

}  // namespace quelt::inspector
