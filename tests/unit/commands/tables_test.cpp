/*
 * Builds records for the various console tables and compares the drawn boxes character by
 * character. A record turns its data into text cells through RowData, and TableRecords collects
 * records, sizes the columns and draws the box through String or Print. Some tests look at single
 * cells where the layout does not matter. The free helpers sessionUptime, printTunSession and
 * repeat are covered at the end.
 */
#include "quelt/commands/tables.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quelt/commands/records_http.h"
#include "quelt/commands/records_session.h"
#include "quelt/commands/records_status.h"
#include "quelt/commands/records_tcp.h"

namespace quelt::commands {
namespace {

using namespace std::chrono_literals;
using vadrel::encoding::json::Time;

// 2021-03-07 09:05 at one hour east of UTC.
const Time kMarch7 = Time::FromUnix(1615104300, 0, 3600);

// The helpers fill in what they are given and leave the other fields at their defaults, so a test
// shows the fields its expectation depends on.
hubs::HttpService httpRule(std::string domain) {
  hubs::HttpService r;
  r.Domain = std::move(domain);
  return r;
}

hubs::PortService portRule(std::uint16_t port, std::string dest, int dstPort) {
  hubs::PortService r;
  r.Port = port;
  r.Destination = std::move(dest);
  r.DstPort = dstPort;
  return r;
}

hubs::PortMap portMap(int listen, std::string transport, std::string dest, int dstPort) {
  hubs::PortMap m;
  m.ListenPort = listen;
  m.Transport = std::move(transport);
  m.Destination = std::move(dest);
  m.DstPort = dstPort;
  return m;
}

// Print appends to the stream it is given. For an empty list that leaves just the caption the
// caller wrote, without an empty box.
TEST(TableRecords, PrintsTheBoxInOnePieceAndNothingForAnEmptyList) {
  TableRecords empty;
  std::ostringstream out;
  out << "Running TCP services:\n";
  empty.Print(out);
  EXPECT_EQ(out.str(), "Running TCP services:\n");

  TableRecords records;
  // An empty destination is shown as "--", but a destination port of 0 is printed as 0.
  records.Emplace<tcpRecord>(portRule(22, "", 0));
  records.Print(out);
  EXPECT_EQ(out.str(),
            "Running TCP services:\n"
            "+--------------------------------------+\n"
            "| Port   | Destination   | Dest Port   |\n"
            "+--------------------------------------+\n"
            "| 22     | --            | 0           |\n"
            "+--------------------------------------+\n");
}

// A column is as wide as its longest cell or title plus one blank before and three after.
// "ap-southeast" has 12 bytes, which makes 16; with 6 for the number column and the bar between
// them the line has 23 dashes.
TEST(TableRecords, WidestCellOrTitleSetsTheColumnCountingBytes) {
  TableRecords regions;
  regions.Emplace<regionRecord>(1, "eu");
  regions.Emplace<regionRecord>(12, "ap-southeast");
  EXPECT_EQ(regions.String(),
            "+-----------------------+\n"
            "| #    | Region         |\n"
            "+-----------------------+\n"
            "| 1    | eu             |\n"
            "+-----------------------+\n"
            "| 12   | ap-southeast   |\n"
            "+-----------------------+\n");

  // "Zürich" is 7 bytes for 6 visible characters: one blank fewer than the eye wants.
  TableRecords wide;
  // The two bytes of the "ü" are written as escapes, so the test does not depend on the encoding
  // of the source file.
  wide.Emplace<regionRecord>(1, "Z\xc3\xbcrich");
  EXPECT_EQ(wide.String(),
            "+-----------------+\n"
            "| #   | Region    |\n"
            "+-----------------+\n"
            "| 1   | Z\xc3\xbcrich   |\n"
            "+-----------------+\n");
}

TEST(TableRecords, HttpRulesShowDestinationPortsAndProtection) {
  auto a = httpRule("a.example.com");
  a.Destination = "127.0.0.1";
  a.Port = 80;
  a.Secure = true;
  a.Tls = 443;
  a.Password = "hash";
  a.Requires2FA = true;
  auto b = httpRule("b.example.com");
  // RedirectURL, UpstreamURL and Destination are all set, to show that the redirect is the one
  // displayed.
  b.RedirectURL = "https://x.example/";
  b.UpstreamURL = "http://127.0.0.1:3000";
  b.Destination = "127.0.0.1";
  b.Tls = 8443;  // not shown: the rule is not secure
  b.BasicHttpAuth = "hash";
  b.Password = "hash";
  b.WebRoot = "/srv/www";
  TableRecords records;
  records.Emplace<httpRecord>(a);
  records.Emplace<httpRecord>(b);
  // The Protect cell for basic auth with a password ends in a blank of its own, so the widest cell
  // has 22 bytes and four blanks follow "Password" instead of three.
  EXPECT_EQ(
      records.String(),
      "+-------------------------------------------------------------------------------------------"
      "------------------+\n"
      "| Domain          | Destination          | HTTP   | TLS   | Secure   | Protect              "
      "    | Site Root   |\n"
      "+-------------------------------------------------------------------------------------------"
      "------------------+\n"
      "| a.example.com   | 127.0.0.1            | 80     | 443   | true     | Password + 2FA       "
      "    | --          |\n"
      "+-------------------------------------------------------------------------------------------"
      "------------------+\n"
      "| b.example.com   | https://x.example/   | 0      | --    | false    | Basic-Auth / Password"
      "    | /srv/www    |\n"
      "+-------------------------------------------------------------------------------------------"
      "------------------+\n");
}

// The destination falls back from redirect to upstream to host, and is an empty cell when all are
// empty. Two-factor is mentioned just together with a password. "all three" has two blanks before
// the plus: one ends the "Basic-Auth / Password " text and one starts " + 2FA".
TEST(TableRecords, HttpCellsFollowTheirFallbacks) {
  struct Case {
    const char* name;
    std::string redirect, upstream, destination;
    std::string basic, password;
    bool twoFactor;
    std::string wantDestination, wantProtect;
  };
  const Case cases[] = {
      {"upstream before host", "", "http://u:1", "10.0.0.1", "", "", false, "http://u:1", ""},
      {"nothing to show", "", "", "", "", "", false, "", ""},
      {"basic alone", "", "", "h", "hash", "", false, "h", "Basic-Auth"},
      {"password alone", "", "", "h", "", "hash", false, "h", "Password"},
      {"two-factor without password", "", "", "h", "", "", true, "h", ""},
      {"basic with two-factor only", "", "", "h", "hash", "", true, "h", "Basic-Auth"},
      {"all three", "", "", "h", "hash", "hash", true, "h", "Basic-Auth / Password  + 2FA"},
  };
  for (const Case& c : cases) {
    auto r = httpRule("d");
    r.RedirectURL = c.redirect;
    r.UpstreamURL = c.upstream;
    r.Destination = c.destination;
    r.BasicHttpAuth = c.basic;
    r.Password = c.password;
    r.Requires2FA = c.twoFactor;
    auto row = httpRecord(r).RowData();
    // Stops the test before cells 1 and 5 are read from a row that is too short.
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[1], c.wantDestination) << c.name;
    EXPECT_EQ(row[5], c.wantProtect) << c.name;
  }
}

// Draws one small table per record type and compares it in full, so titles, column order and
// placeholders are all fixed. The name labels a failure.
TEST(TableRecords, EveryOtherKindWithItsTitlesAndCells) {
  struct Case {
    const char* name;
    TableRecords records;
    std::string want;
  };
  // The entries are filled in by index below, so a new kind needs a higher count here as well; an
  // index past it would be out of bounds.
  std::vector<Case> cases(11);

  cases[0].name = "httpInactiveRecord";
  cases[0].records.Emplace<httpInactiveRecord>(httpRule("a.example.com"), "domain is not verified");
  cases[0].want =
      "+--------------------------------------------+\n"
      "| Domain          | Message                  |\n"
      "+--------------------------------------------+\n"
      "| a.example.com   | domain is not verified   |\n"
      "+--------------------------------------------+\n";

  cases[1].name = "httpFirewall";
  // The domain is passed separately because the firewall rule does not hold it, and it ends up
  // between the rule's sequence number and its action.
  cases[1].records.Emplace<httpFirewall>("a.example.com", hubs::FwRule{1, "allow", "10.0.0.0/8"});
  cases[1].records.Emplace<httpFirewall>("a.example.com", hubs::FwRule{2, "drop", "0.0.0.0/0"});
  cases[1].want =
      "+--------------------------------------------------------+\n"
      "| Sequence   | Domain          | Action   | Network      |\n"
      "+--------------------------------------------------------+\n"
      "| 1          | a.example.com   | allow    | 10.0.0.0/8   |\n"
      "+--------------------------------------------------------+\n"
      "| 2          | a.example.com   | drop     | 0.0.0.0/0    |\n"
      "+--------------------------------------------------------+\n";

  cases[2].name = "certLE";
  cases[2].records.Emplace<certLE>("a.example.com", "Available", kMarch7);
  // Without a time the record keeps the zero Time, which is drawn as "Jan 1 00:00 0001" and not as
  // "--".
  cases[2].records.Emplace<certLE>("b.example.com", "--");
  cases[2].want =
      "+---------------------------------------------------------+\n"
      "| Certificate Domain   | Status      | Expiration         |\n"
      "+---------------------------------------------------------+\n"
      "| a.example.com        | Available   | Mar 7 09:05 2021   |\n"
      "+---------------------------------------------------------+\n"
      "| b.example.com        | --          | Jan 1 00:00 0001   |\n"
      "+---------------------------------------------------------+\n";

  cases[3].name = "policyRule";
  cases[3].records.Emplace<policyRule>("allow", "db.internal", 5432);
  // Both placeholders at once: here an empty host and a port of 0 are shown as "--", unlike the 0
  // in the tcpRecord table.
  cases[3].records.Emplace<policyRule>("deny", "", 0);
  cases[3].want =
      "+----------------------------------------------------+\n"
      "| Action   | Destination Host   | Destination Port   |\n"
      "+----------------------------------------------------+\n"
      "| allow    | db.internal        | 5432               |\n"
      "+----------------------------------------------------+\n"
      "| deny     | --                 | --                 |\n"
      "+----------------------------------------------------+\n";

  cases[4].name = "tunSession";
  // 36 hours are more than a day, so the uptime is shown in days: 36 / 24 = 1.5.
  cases[4].records.Emplace<tunSession>("edge-1.example.net", kMarch7, 36h, "v0.14.1", "windows",
                                       "386");
  cases[4].want =
      "+-------------------------------------------------------------------------------------------"
      "--------------+\n"
      "| Host                 | Established        | Uptime     | Client Version   | Operating "
      "System   | Arch   |\n"
      "+-------------------------------------------------------------------------------------------"
      "--------------+\n"
      "| edge-1.example.net   | Mar 7 09:05 2021   | 1.5 days   | v0.14.1          | windows    "
      "        | 386    |\n"
      "+-------------------------------------------------------------------------------------------"
      "--------------+\n";

  cases[5].name = "tcpFirewall";
  cases[5].records.Emplace<tcpFirewall>(20022, hubs::FwRule{1, "drop", "192.168.0.0/16"});
  cases[5].want =
      "+----------------------------------------------------+\n"
      "| Sequence   | Port    | Action   | Network          |\n"
      "+----------------------------------------------------+\n"
      "| 1          | 20022   | drop     | 192.168.0.0/16   |\n"
      "+----------------------------------------------------+\n";

  cases[6].name = "tcpInactiveRecord";
  // An inactive record takes its port from the rule and drops the destination, since the table has
  // room for the message instead.
  cases[6].records.Emplace<tcpInactiveRecord>(portRule(20022, "127.0.0.1", 22),
                                              "port is not allocated");
  cases[6].want =
      "+-----------------------------------+\n"
      "| Port    | Message                 |\n"
      "+-----------------------------------+\n"
      "| 20022   | port is not allocated   |\n"
      "+-----------------------------------+\n";

  cases[7].name = "portMapRecord";
  // The extra message is accepted but has no column, so the box must not contain it.
  cases[7].records.Emplace<portMapRecord>(portMap(8080, "tcp", "", 80), "not shown");
  cases[7].records.Emplace<portMapRecord>(portMap(5353, "udp", "10.1.2.3", 53));
  cases[7].want =
      "+--------------------------------------------------------------+\n"
      "| Local Port   | Transport   | Host       | Destination Port   |\n"
      "+--------------------------------------------------------------+\n"
      "| 8080         | tcp         | --         | 80                 |\n"
      "+--------------------------------------------------------------+\n"
      "| 5353         | udp         | 10.1.2.3   | 53                 |\n"
      "+--------------------------------------------------------------+\n";

  cases[8].name = "dnsHttpRecord";
  // The first list holds the current addresses and the second the expected ones; several addresses
  // share a cell, joined by a comma and a blank.
  cases[8].records.Emplace<dnsHttpRecord>(httpRule("a.example.com"),
                                          std::vector<std::string>{"192.0.2.1", "192.0.2.2"},
                                          std::vector<std::string>{"198.51.100.7"});
  cases[8].want =
      "+-----------------------------------------------------------+\n"
      "| Domain          | Current Addresses      | Expected       |\n"
      "+-----------------------------------------------------------+\n"
      "| a.example.com   | 192.0.2.1, 192.0.2.2   | 198.51.100.7   |\n"
      "+-----------------------------------------------------------+\n";

  cases[9].name = "checkRecord";
  // The duration is cut to whole milliseconds, so 1900 microseconds give 1, not 2. It is the first
  // argument but the second column.
  cases[9].records.Emplace<checkRecord>(1900us, "DNS lookup", "OK", "192.0.2.1");
  cases[9].want =
      "+---------------------------------------------------------+\n"
      "| Test Name    | Duration (ms)   | Result   | Value       |\n"
      "+---------------------------------------------------------+\n"
      "| DNS lookup   | 1               | OK       | 192.0.2.1   |\n"
      "+---------------------------------------------------------+\n";

  cases[10].name = "tcpRecord";
  cases[10].records.Emplace<tcpRecord>(portRule(20022, "10.0.0.5", 5432));
  cases[10].want =
      "+---------------------------------------+\n"
      "| Port    | Destination   | Dest Port   |\n"
      "+---------------------------------------+\n"
      "| 20022   | 10.0.0.5      | 5432        |\n"
      "+---------------------------------------+\n";

  for (const Case& c : cases) EXPECT_EQ(c.records.String(), c.want) << c.name;
}

// The same instant, 23:30 UTC on 31 December 2023, is shown with two offsets. Five hours west it
// is 18:30 that day; two hours east it is 01:30 on 1 January 2024, so day, month and year change
// as well. Cell 2 is the expiration.
TEST(TableRecords, TimesAreShownInTheirOwnZone) {
  struct Case {
    Time time;
    const char* want;
  };
  const Case cases[] = {
      {kMarch7, "Mar 7 09:05 2021"},
      {Time::FromUnix(1704065400, 0, -5 * 3600), "Dec 31 18:30 2023"},
      {Time::FromUnix(1704065400, 0, 2 * 3600), "Jan 1 01:30 2024"},
  };
  for (const Case& c : cases) EXPECT_EQ(certLE("d", "--", c.time).RowData()[2], c.want);
}

// Below a minute the seconds are cut, so 59.999 gives "59 secs"; larger units have one decimal.
// The unit is chosen before rounding: 3599 seconds are still minutes, and 59.98 is rounded to
// "60.0 mins". The limits 60, 3600 and 86400 already belong to the larger unit.
TEST(TableRecords, SessionUptimeUnits) {
  struct Case {
    std::chrono::nanoseconds uptime;
    const char* want;
  };
  const Case cases[] = {
      {59s + 999ms, "59 secs"}, {60s, "1.0 mins"},    {90s, "1.5 mins"}, {3599s, "60.0 mins"},
      {3600s, "1.0 hours"},     {86400s, "1.0 days"}, {36h, "1.5 days"}, {0s, "0 secs"},
  };
  for (const Case& c : cases) EXPECT_EQ(sessionUptime(c.uptime), c.want);
}

TEST(TableRecords, PrintTunSessionAddsAnEmptyLineAndSkipsAnAbsentSession) {
  std::ostringstream out;
  // An absent session writes nothing, not even the empty line, so the same stream can be used for
  // the full check below.
  printTunSession(std::nullopt, out);
  EXPECT_EQ(out.str(), "");

  hubs::TunSession session;
  session.Host = "h";
  session.Established = kMarch7;
  // The session stores its uptime as a plain count of nanoseconds. 5.9 seconds are cut to "5
  // secs".
  session.Uptime = std::chrono::nanoseconds(5s + 900ms).count();
  session.Client = {"v", "linux", "amd64"};
  printTunSession(session, out);
  // The 90 dashes are the column widths 8, 20, 10, 18, 20 and 9, which make 85, plus the five bars
  // between them.
  const std::string rule = "+" + std::string(90, '-') + "+\n";
  EXPECT_EQ(out.str(), rule +
                           "| Host   | Established        | Uptime   | Client Version   | "
                           "Operating System   | Arch    |\n" +
                           rule +
                           "| h      | Mar 7 09:05 2021   | 5 secs   | v                | "
                           "linux              | amd64   |\n" +
                           rule + "\n");
}

// A text longer than one character is not repeated as a whole. A count of zero or below gives an
// empty string, and so does an empty text, which has no first character to read.
TEST(TableRecords, RepeatUsesTheFirstCharacter) {
  EXPECT_EQ(repeat("-x", 3), "---");
  EXPECT_EQ(repeat(" ", 1), " ");
  EXPECT_EQ(repeat("-", 0), "");
  EXPECT_EQ(repeat("-", -2), "");
  EXPECT_EQ(repeat("", 4), "");
}

}  // namespace
}  // namespace quelt::commands
