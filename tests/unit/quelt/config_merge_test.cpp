/*
 * Checks the three-way merge used when a configuration is saved over a file that changed in the
 * meantime. Every case gives the common base, this side's document, the file's document and the
 * entries this side set or removed as a whole, along with the document that should come out.
 * Inputs are passed through a Configuration first, and the results are compared in that same
 * encoded form, so spelling and left-out defaults play no part.
 */
#include "quelt/config_merge.h"

#include <gtest/gtest.h>

#include "quelt/configuration.h"
#include "vadrel/encoding/json/parse.h"

namespace quelt {
namespace {

namespace json = vadrel::encoding::json;

// A text that does not parse fails the test and yields a null document, so the remaining checks
// still run.
Json parse(const char* text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : Json();
}

// A document as the file would hold it: read into the record and written back.
std::string canonical(const Json& doc) {
  // Both the merge result and the expected text take this route. Keys come out in the record's
  // order and defaults are filled in, which makes comparing plain strings valid.
  Configuration c;
  EXPECT_TRUE(fromJson(doc, c)) << doc.dump();
  return json::ToJson(c).dump();
}

struct MergeCase {
  const char* what;
  // What both sides started from; a difference from it is what counts as a change.
  const char* base;
  // This side's record, whose changes are applied.
  const char* mine;
  // What the file holds now, to which they are applied.
  const char* theirs;
  // Maps a list's key to the names of entries this side set or removed as a whole; ports are
  // written as decimal text, such as "5000". For these the entry here wins outright, and an entry
  // missing here is deleted from the file's list.
  ReplacedEntries replaced;
  const char* merged;
};

// Each side's changes against the common base: deletes, adds, single fields and list entries.
TEST(ConfigMerge, AppliesEachSidesChangesAsChanges) {
  const MergeCase cases[] = {
      {"a field changed on each side keeps both",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.1","port":8080}]})",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.1","port":9090}]})",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.2","port":8080}]})",
       {},
       R"({"https":[{"domain":"a.test","destination":"127.0.0.2","port":9090}]})"},
      {"a rule set as a whole is written as it is here",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.1","port":8080}]})",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.1","port":9090}]})",
       R"({"https":[{"domain":"a.test","destination":"127.0.0.2","port":8080}]})",
       {{"https", {"a.test"}}},
       R"({"https":[{"domain":"a.test","destination":"127.0.0.1","port":9090}]})"},
      {"a rule removed here that only the file held is removed",
       R"({"hostname":"h"})",
       R"({"hostname":"h"})",
       R"({"hostname":"h","https":[{"domain":"b.test"}],"portmaps":[{"port":5000},{"port":5001}]})",
       {{"https", {"b.test"}}, {"portmaps", {"5000"}}},
       R"({"hostname":"h","portmaps":[{"port":5001}]})"},
      {"a rule set again here after the file lost it is added back",
       R"({"https":[{"domain":"a.test","port":1}],"ports":[{"port":2000,"destination":"x"}]})",
       R"({"https":[{"domain":"a.test","port":1}],"ports":[{"port":2000,"destination":"x"}]})",
       R"({"hostname":"h"})",
       {{"https", {"a.test"}}, {"ports", {"2000"}}},
       R"({"hostname":"h","https":[{"domain":"a.test","port":1}],)"
       R"("ports":[{"port":2000,"destination":"x"}]})"},
      {"names match as the rules do: a domain in other letters is the same rule",
       R"({"https":[{"domain":"f.test","port":1}]})",
       R"({"https":[{"domain":"f.test","port":1},{"domain":"F.Test","port":2}]})",
       R"({"https":[{"domain":"f.test","port":1},{"domain":"g.test"}]})",
       {{"https", {"f.test"}}},
       R"({"https":[{"domain":"f.test","port":1},{"domain":"F.Test","port":2},)"
       R"({"domain":"g.test"}]})"},
      {"a field change of a rule the file removed does not bring it back",
       R"({"https":[{"domain":"a.test","port":1},{"domain":"b.test"}]})",
       R"({"https":[{"domain":"a.test","port":2},{"domain":"b.test"}]})",
       R"({"https":[{"domain":"b.test"}]})",
       {},
       R"({"https":[{"domain":"b.test"}]})"},
      {"firewall entries added on both sides are all kept, numbered in turn",
       R"({"https":[{"domain":"a.test","firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"}]}]})",
       R"({"https":[{"domain":"a.test","firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"},)"
       R"({"sequence":2,"action":"drop","network":"10.1.0.0/16"}]}]})",
       R"({"https":[{"domain":"a.test","port":5,"firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"},)"
       R"({"sequence":2,"action":"drop","network":"10.2.0.0/16"}]}]})",
       {},
       R"({"https":[{"domain":"a.test","port":5,"firewall":[{"sequence":1,"action":"allow","network":"10.0.0.0/8"},)"
       R"({"sequence":2,"action":"drop","network":"10.2.0.0/16"},)"
       R"({"sequence":3,"action":"drop","network":"10.1.0.0/16"}]}]})"},
      {"a firewall entry removed and one inserted here, one appended there",
       R"({"ports":[{"port":2000,"destination":"x","dstPort":1,"firewall":[)"
       R"({"sequence":1,"action":"allow","network":"1.0.0.0/8"},{"sequence":2,"action":"allow","network":"2.0.0.0/8"},)"
       R"({"sequence":3,"action":"allow","network":"3.0.0.0/8"}]}]})",
       R"({"ports":[{"port":2000,"destination":"x","dstPort":1,"firewall":[)"
       R"({"sequence":1,"action":"allow","network":"2.0.0.0/8"},{"sequence":2,"action":"drop","network":"9.0.0.0/8"},)"
       R"({"sequence":3,"action":"allow","network":"3.0.0.0/8"}]}]})",
       R"({"ports":[{"port":2000,"destination":"x","dstPort":1,"firewall":[)"
       R"({"sequence":1,"action":"allow","network":"1.0.0.0/8"},{"sequence":2,"action":"allow","network":"2.0.0.0/8"},)"
       R"({"sequence":3,"action":"allow","network":"3.0.0.0/8"},{"sequence":4,"action":"allow","network":"4.0.0.0/8"}]}]})",
       {},
       R"({"ports":[{"port":2000,"destination":"x","dstPort":1,"firewall":[)"
       R"({"sequence":1,"action":"allow","network":"2.0.0.0/8"},{"sequence":2,"action":"drop","network":"9.0.0.0/8"},)"
       R"({"sequence":3,"action":"allow","network":"3.0.0.0/8"},{"sequence":4,"action":"allow","network":"4.0.0.0/8"}]}]})"},
      {"the last firewall entry removed here while the file added one",
       R"({"https":[{"domain":"a.test","firewall":[{"sequence":1,"action":"allow","network":"1.0.0.0/8"}]}]})",
       R"({"https":[{"domain":"a.test"}]})",
       R"({"https":[{"domain":"a.test","firewall":[{"sequence":1,"action":"allow","network":"1.0.0.0/8"},)"
       R"({"sequence":2,"action":"allow","network":"2.0.0.0/8"}]}]})",
       {},
       R"({"https":[{"domain":"a.test","firewall":[{"sequence":1,"action":"allow","network":"2.0.0.0/8"}]}]})"},
      {"single fields of the record and its sub-records",
       R"({"hostname":"h","monitor":{"port":1}})",
       R"({"hostname":"h","monitor":{"port":2}})",
       R"({"hostname":"k","monitor":{"port":1},"proxies":{"socks":1080}})",
       {},
       R"({"hostname":"k","monitor":{"port":2},"proxies":{"socks":1080}})"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure, since all rows share the same expectation.
    SCOPED_TRACE(c.what);
    // Both documents as a record encodes them, so that only real changes show.
    const auto encoded = [](const char* text) {
      // A rule written with just a domain gains fields such as "secure": false here. If one of the
      // three documents skipped this step, those fields would look like changes made by one side.
      Configuration r;
      EXPECT_TRUE(fromJson(parse(text), r));
      return json::ToJson(r);
    };
    // The merged document is read into a record again, so a merge that produced something the
    // record cannot read fails here as well.
    EXPECT_EQ(canonical(MergeConfigChanges(encoded(c.base), encoded(c.mine), encoded(c.theirs),
                                           c.replaced)),
              canonical(parse(c.merged)));
  }
}

}  // namespace
}  // namespace quelt
