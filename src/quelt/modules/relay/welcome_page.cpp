/*
 * Holds the greeting page as one constant compiled into the program, so showing it reads no file
 * and cannot fail for a missing one. The text goes out as written: it has no placeholders, and
 * nothing about the rule or visitor is filled in.
 */
#include "quelt/modules/relay/hello_world.h"

namespace quelt::relay {

// The view points at static storage and stays valid for the whole run, so callers need no copy and
// must not free it.
std::string_view WelcomePage() {
  // The raw string ends only at a closing parenthesis followed by html and a quote, so quotes and
  // backslashes in the page need no escapes, but that sequence must not appear in it. The doctype
  // follows the opening parenthesis directly and so is the first thing sent. Style sheet and font
  // come from public hosts; without them the text still shows, in the browser's fallback look.
  static constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Ferrovane</title>
  <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/bulma@0.9.4/css/bulma.min.css">
  <link rel="preconnect" href="https://fonts.googleapis.com">
  <link rel="stylesheet" href="https://fonts.googleapis.com/css2?family=Nunito:wght@400;700&display=swap">
  <style>
    body { font-family: 'Nunito', sans-serif; background: #f5f7fa; }
    .hero-body { padding-top: 4rem; }
    .box { max-width: 46rem; margin: 0 auto; }
    .box li { margin-bottom: .4rem; }
    h1 a { color: inherit; }
  </style>
</head>
<body>
  <section class="hero is-fullheight">
    <div class="hero-body">
      <div class="container has-text-centered">
        <h1 class="title is-2"><a href="https://ferrovane.io" target="_blank" rel="noopener">Ferrovane</a></h1>
        <div class="box has-text-left content">
          <p><strong>Congrats!</strong> Your Ferrovane tunnel is up and working: this page was
            served by the quelt client running on your own machine, through the tunnel.</p>
          <p>Nothing is configured behind this address yet. Here are some ideas of what to
            expose next:</p>
          <ul>
            <li><strong>Password-protected file sharing</strong>, built into quelt: point the
              rule's web root at a folder and set a password to share it with friends.</li>
            <li><a href="https://ferrovane.io/tutorials/nextcloud" target="_blank" rel="noopener">Nextcloud</a>,
              your own cloud storage, calendar and contacts.</li>
            <li><a href="https://ferrovane.io/tutorials/home-assistant" target="_blank" rel="noopener">Home Assistant</a>,
              to control your home from anywhere.</li>
            <li><a href="https://ferrovane.io/tutorials/jellyfin" target="_blank" rel="noopener">Jellyfin</a>,
              to stream your media library to any device.</li>
          </ul>
          <p>To send this site's visitors to a service on your network, give the rule a
            destination host and port, or an upstream URL, and restart the tunnel.</p>
          <p>Learn more in the <a href="https://ferrovane.io/docs" target="_blank" rel="noopener">documentation</a>
            and the <a href="https://ferrovane.io/tutorials" target="_blank" rel="noopener">tutorials</a>.
            Questions or trouble? Write to
            <a href="mailto:support@ferrovane.io">support@ferrovane.io</a>.</p>
        </div>
      </div>
    </div>
  </section>
</body>
</html>
)html";
  return kPage;
}

}  // namespace quelt::relay
