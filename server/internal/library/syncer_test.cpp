// The library importer against the stand-in Emby and the real PostgreSQL.
#include "library/syncer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/crypto.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/fake_emby.h"
#include "testing/log_capture.h"

namespace halvo::library {
namespace {

using platform::Time;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// --- mapping an item -----------------------------------------------------------------------------

TEST(ToLibraryItem, MapsAnItemAndBuildsItsSearchText) {
  const std::string raw =
      R"({"Id":"e1","Name":"pilot","Type":"Episode","SeriesId":"s1","SeriesName":"Pilot",)"
      R"("ProductionYear":2008,"CommunityRating":8.5,"Genres":[" Drama ","  ","Crime"],)"
      R"("Studios":[{"Name":" AMC "},{"Name":""},{"Id":"x"}],)"
      R"("DateCreated":"2024-01-02T03:04:05.1234567Z","Overview":"ignored"})";
  // toLibraryItem takes its text by value and moves it into the payload, so passing a copy keeps
  // `raw` intact for the payload comparison below.
  auto row = toLibraryItem(raw);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->ID, "e1");
  EXPECT_EQ(row->Type, "Episode");
  EXPECT_EQ(row->SeriesID, "s1");
  EXPECT_EQ(row->ProductionYear, 2008);
  EXPECT_EQ(row->CommunityRating, 8.5);
  // The row's names go through cleanNames, while the search text is built from the names as
  // received. That is why the two disagree about blanks in this test.
  EXPECT_THAT(row->Genres, ElementsAre("Drama", "Crime")) << "trimmed, the blank one dropped";
  EXPECT_THAT(row->Studios, ElementsAre("AMC"));
  ASSERT_TRUE(row->DateCreated.has_value());
  // All seven fraction digits must survive, so the time is compared in its nanosecond form and not
  // in whole seconds.
  EXPECT_EQ(row->DateCreated->formatRFC3339Nano(), "2024-01-02T03:04:05.1234567Z");
  EXPECT_EQ(row->Payload, raw) << "the payload is Emby's bytes";
  // The series name equals the name but for case, so it is not repeated; the genres come as
  // received (the blank one adds an empty part); only named studios, untrimmed.
  EXPECT_EQ(row->SearchText, "pilot 2008  Drama     Crime  AMC ");
}

// A null member counts as absent and the item still maps, but a member of the wrong type refuses
// the whole item, as do broken JSON, a top-level array and a missing or empty id.
TEST(ToLibraryItem, Cases) {
  struct Case {
    std::string raw;
    std::optional<std::string> searchText;  // nullopt: the item does not map
  };
  std::vector<Case> cases = {
      {R"({"Id":"m1","Name":"Heat","Type":"Movie"})", "Heat"},
      {R"({"Id":"e1","Name":"Pilot","SeriesName":"Lost","ProductionYear":2004})",
       "Pilot Lost 2004"},
      {R"({"Id":"m1","Name":"Heat","ProductionYear":null,"Genres":null,"Studios":null})", "Heat"},
      {R"({"Name":"No id"})", std::nullopt},
      {R"({"Id":"","Name":"Empty id"})", std::nullopt},
      {R"({"Id":"m1","DateCreated":"yesterday"})", std::nullopt},
      {R"({"Id":"m1","ProductionYear":"2004"})", std::nullopt},
      {R"({"Id":"m1","Genres":"Drama"})", std::nullopt},
      {R"({"Id":"m1",)", std::nullopt},
      {R"(["m1"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto row = toLibraryItem(c.raw);
    // A fatal check, so the dereference of c.searchText below is reached only when both sides
    // agree that the item maps.
    ASSERT_EQ(row.has_value(), c.searchText.has_value());
    if (row) {
      EXPECT_EQ(row->SearchText, *c.searchText);
    }
  }
}

// The whole text is compared, which fixes the member order too. Duration is set here but must not
// show up in the JSON; only durationMs does.
TEST(ResultJSON, Members) {
  Result r{.Kind = "full",
           .Seen = 3,
           .Upserted = 2,
           .Changed = 1,
           .Removed = 0,
           .Duration = std::chrono::milliseconds(1500),
           .DurationMs = 1500};
  std::string body;
  platform::json::Writer w(body);
  ASSERT_TRUE(writeJSON(w, r).has_value());
  EXPECT_EQ(body,
            R"({"kind":"full","seen":3,"upserted":2,"changed":1,"removed":0,"durationMs":1500})");
}

// --- imports -------------------------------------------------------------------------------------

// A run as recorded in sync_runs.
struct RunRow {
  std::string kind, trigger, status, error;
  std::int64_t seen = 0, upserted = 0, removed = 0;
  // Computed by the query in runs() from finished_at, so it tells a closed run from one that was
  // only opened.
  bool finished = false;
};

class Import : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tests count rows and runs from zero and expect a first import to find no earlier
    // success. CASCADE also empties the tables that reference these.
    exec("TRUNCATE library_items, sync_runs, sessions CASCADE");
  }

  // The stand-in with `items` titles, and an importer acting as the configured service account.
  void start(int items, bool serviceAccount = true) {
    emby.emplace(testing::FakeEmbyOptions{.catalogueItems = items});
    ASSERT_TRUE(emby->status());
    client.emplace(emby::ClientOptions{.baseURL = emby->url(), .publicURL = emby->url()});
    // Without a service account the user id and token stay empty, which is what makes each import
    // look for the newest session instead.
    emby::Credentials cred{.DeviceID = std::string(kSyncDeviceID), .Gateway = true};
    if (serviceAccount) {
      cred.UserID = emby->userID("alice");
      cred.Token = emby->apiKey();
    }
    syncer.emplace(*client, *store, cred, log.logger());
    // Collects what the after-import callback receives, so an import that fails must leave
    // `announced` as it was.
    syncer->SetAfterSync([this](const Result& r) { announced.push_back(r); });
  }
  // This is alice's path, the service account's user. Requests made with a borrowed session go to
  // another user's path and do not appear under it.
  std::string itemsPath() const { return "/Users/" + emby->userID("alice") + "/Items"; }

  SyncOutcome sync(std::string_view kind, std::string_view trigger = "manual") {
    return syncer->Sync(ctx, kind, trigger);
  }
  // Runs an import that must succeed.
  Result synced(std::string_view kind, std::string_view trigger = "manual") {
    SyncOutcome out = sync(kind, trigger);
    // The streamed text is evaluated only when the check fails, so error() is not asked of a
    // successful outcome.
    EXPECT_TRUE(out.Err.has_value()) << out.Err.error().message();
    return out.Counts;
  }

  std::vector<RunRow> runs() {
    // Ordered by id so that at(0) is the oldest run and back() the newest. The column order must
    // match the scan below.
    auto rows = db->query(ctx,
                          "SELECT kind, trigger, status, error, items_seen, items_upserted, "
                          "items_removed, finished_at IS NOT NULL FROM sync_runs ORDER BY id");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<RunRow> out;
    for (const auto& row : rows.value_or(platform::pg::Rows{})) {
      RunRow r;
      auto st =
          row.scan(r.kind, r.trigger, r.status, r.error, r.seen, r.upserted, r.removed, r.finished);
      EXPECT_TRUE(st.has_value()) << st.error().message();
      out.push_back(r);
    }
    return out;
  }
  std::int64_t indexed() { return scalar<std::int64_t>("SELECT count(*) FROM library_items"); }
  // The start index of each page asked for, in the order received. Requests add up over the
  // imports of a test unless clearRequests() is called between them.
  std::vector<std::string> startIndexes() {
    std::vector<std::string> out;
    for (const auto& r : emby->requests("GET", itemsPath())) {
      out.emplace_back(r.query.get("StartIndex"));
    }
    return out;
  }
  // A row the stand-in does not have, stamped long ago.
  void staleRow(std::string id) {
    exec(
        "INSERT INTO library_items (id, type, name, payload, synced_at) "
        "VALUES ($1, 'Movie', 'Gone', '{}', now() - interval '30 days')",
        {id});
  }

  testing::LogCapture log;
  // Members are destroyed in reverse order, and this order relies on it: the importer holds a
  // reference to the client, so it must go first, and the client goes before the server it talks
  // to.
  std::optional<testing::FakeEmby> emby;
  std::optional<emby::Client> client;
  std::optional<Syncer> syncer;
  std::vector<Result> announced;
};

// 1234 titles make pages of 500, 500 and 234. The third is short, which ends the paging without a
// request for start index 1500.
TEST_F(Import, FullImportInPagesOf500) {
  start(1234);
  Result r = synced("full");
  EXPECT_EQ(r.Kind, "full");
  EXPECT_EQ(r.Seen, 1234);
  EXPECT_EQ(r.Upserted, 1234);
  EXPECT_EQ(r.Changed, 1234);
  EXPECT_EQ(r.Removed, 0);
  EXPECT_EQ(r.DurationMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(r.Duration).count());
  EXPECT_EQ(indexed(), 1234);

  EXPECT_THAT(startIndexes(), ElementsAre("0", "500", "1000"));
  auto first = emby->requests("GET", itemsPath()).at(0);
  // The query is compared as sent, with names in alphabetical order and commas escaped as %2C. A
  // full import must not carry MinDateLastSaved, and a changed field list has to be changed here
  // as well.
  EXPECT_EQ(first.rawQuery,
            "EnableImageTypes=Backdrop%2CPrimary%2CLogo%2CThumb&EnableImages=true&"
            "EnableTotalRecordCount=false&EnableUserData=false&"
            "Fields=Genres%2CStudios%2COverview%2CTaglines%2CProductionYear%2CCommunityRating%2C"
            "OfficialRating%2CRunTimeTicks%2CSeriesName%2CPrimaryImageAspectRatio%2CDateCreated%2C"
            "PremiereDate%2CPeople%2CCollectionName%2CMediaStreams%2CRecursiveItemCount%2C"
            "ProviderIds&ImageTypeLimit=1&IncludeItemTypes=Movie%2CSeries%2CEpisode&Limit=500&"
            "Recursive=true&SortBy=DateCreated&SortOrder=Ascending&StartIndex=0");
  EXPECT_EQ(first.token(), emby->apiKey());
  EXPECT_EQ(first.authorization()["DeviceId"], kSyncDeviceID);

  auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].kind, "full");
  EXPECT_EQ(recorded[0].trigger, "manual");
  EXPECT_EQ(recorded[0].status, "success");
  EXPECT_EQ(recorded[0].error, "");
  EXPECT_EQ(recorded[0].seen, 1234);
  EXPECT_EQ(recorded[0].upserted, 1234);
  EXPECT_TRUE(recorded[0].finished);

  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].Changed, 1234);
  auto lines = log.lines();
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("library sync started"), HasSubstr("kind=full"),
                                    HasSubstr("trigger=manual"))));
  // Progress counts are running totals, so the line after the second page says 1000 and not 500.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("library sync progress"), HasSubstr("seen=1000"),
                                    HasSubstr("changed=1000"))));
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr("library sync finished"), HasSubstr("seen=1234"),
                                    HasSubstr("removed=0"))));

  // Nothing changed at Emby: everything is written again, nothing counts.
  Result again = synced("full");
  // Seen and Upserted count what was handed to the index, so they repeat on a second import; only
  // Changed tells whether a row differed.
  EXPECT_EQ(again.Seen, 1234);
  EXPECT_EQ(again.Upserted, 1234);
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(again.Removed, 0);
}

TEST_F(Import, AnUnchangedReimportWritesNothing) {
  start(1234);
  synced("full");
  const auto versions = [&] {
    // xmin is PostgreSQL's id of the transaction that wrote a row version. Any rewrite gives a row
    // a new one, even with equal values, so equal strings prove that the rows were left alone.
    return scalar<std::string>("SELECT string_agg(id || ':' || xmin::text, ',' ORDER BY id) "
                               "FROM library_items");
  };
  const std::string before = versions();
  // Added after `before` was taken, so the strings can only match again once the import has
  // removed this row and touched no other.
  staleRow("stale");
  Result again = synced("full");
  EXPECT_EQ(again.Seen, 1234);
  EXPECT_EQ(again.Upserted, 1234);
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(again.Removed, 1);  // what Emby does not have still goes
  EXPECT_EQ(versions(), before);  // no row was written again
  EXPECT_EQ(indexed(), 1234);
}

TEST_F(Import, TheLastSyncShownIsTheLastImportAlsoWhenNothingChanged) {
  start(40);
  synced("full");
  auto first = store->LibraryStats(ctx);
  ASSERT_TRUE(first.has_value() && first->LastSynced) << first.error().message();
  Result again = synced("full");
  ASSERT_EQ(again.Changed, 0);  // no row was stamped again
  auto second = store->LibraryStats(ctx);
  ASSERT_TRUE(second.has_value() && second->LastSynced) << second.error().message();
  // The rows keep their older stamps when nothing changed, so a time taken from them would not
  // move; it has to come from the recorded run.
  EXPECT_GT(*second->LastSynced, *first->LastSynced);
  EXPECT_EQ(*second->LastSynced,
            scalar<Time>("SELECT started_at FROM sync_runs ORDER BY id DESC LIMIT 1"));

  // A failed import is no sync.
  emby->addFault({.path = itemsPath(), .status = 500});
  // The failed import leaves a newer run in sync_runs, which must not become the last sync shown.
  EXPECT_FALSE(sync("incremental").Err.has_value());
  auto third = store->LibraryStats(ctx);
  ASSERT_TRUE(third.has_value() && third->LastSynced);
  EXPECT_EQ(*third->LastSynced, *second->LastSynced);
}

TEST_F(Import, FullImportRemovesWhatEmbyNoLongerHas) {
  start(40);
  synced("full");
  auto movies = emby->ids("Movie");
  ASSERT_TRUE(emby->removeItem(movies[0]));
  ASSERT_TRUE(emby->removeItem(movies[1]));
  // A For You candidate that points at a title about to be removed; it must be gone together with
  // the title.
  exec("INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank) VALUES ('u', $1, 1)",
       {movies[0]});

  Result r = synced("full");
  EXPECT_EQ(r.Seen, 38);
  EXPECT_EQ(r.Changed, 0);
  EXPECT_EQ(r.Removed, 2);
  EXPECT_EQ(indexed(), 38);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates"), 0);
  EXPECT_EQ(runs().back().removed, 2);

  // An Emby that lists nothing at all empties the index.
  emby->addFault({.method = "GET",
                  .path = itemsPath(),
                  .status = 200,
                  .body = R"({"Items":[],"TotalRecordCount":0})",
                  .contentType = "application/json"});
  // An empty first page ends the loop before anything is stored, and the removal then runs with no
  // ids seen, so all 38 remaining rows go.
  r = synced("full");
  EXPECT_EQ(r.Seen, 0);
  EXPECT_EQ(r.Removed, 38);
  EXPECT_EQ(indexed(), 0);
}

TEST_F(Import, IncrementalAsksForItemsSavedSinceShortlyBeforeTheLastSuccess) {
  start(40);
  synced("full");
  // One minute before 10:00:30.9 is 09:59:30.9, and the RFC 3339 form without a fraction drops the
  // .9, which gives the 09:59:30 expected below.
  exec("UPDATE sync_runs SET started_at = '2025-03-01T10:00:30.9Z'");
  // A failed run a day later than the success. If it were taken as the starting point, items saved
  // in between would be missed.
  exec(
      "INSERT INTO sync_runs (kind, trigger, status, started_at) "
      "VALUES ('full', 'manual', 'failed', '2025-03-02T00:00:00Z')");
  auto movies = emby->ids("Movie");
  // Three kinds of change: a rename alters the stored data, a touch only makes the title count as
  // saved again, and a removal is something an incremental import cannot notice.
  ASSERT_TRUE(emby->renameItem(movies[0], "Renamed"));
  ASSERT_TRUE(emby->touchItem(movies[1]));
  ASSERT_TRUE(emby->removeItem(movies[2]));
  // Forgets the requests of the full import, so the single request counted below is the
  // incremental one.
  emby->clearRequests();

  Result r = synced("incremental", "schedule");
  auto sent = emby->requests("GET", itemsPath());
  ASSERT_EQ(sent.size(), 1u);
  // The last success, not the later failure, less a minute, in whole seconds.
  EXPECT_EQ(sent[0].query.get("MinDateLastSaved"), "2025-03-01T09:59:30Z");
  EXPECT_EQ(r.Kind, "incremental");
  EXPECT_EQ(r.Seen, 2) << "the stand-in lists what was saved since";
  EXPECT_EQ(r.Changed, 1) << "the touched title is unchanged";
  EXPECT_EQ(r.Removed, 0) << "an incremental import removes nothing";
  // Still 40, because the title removed at Emby keeps its row until the next full import.
  EXPECT_EQ(indexed(), 40);
  EXPECT_EQ(runs().back().kind, "incremental");
  EXPECT_EQ(runs().back().trigger, "schedule");
}

TEST_F(Import, FirstIncrementalRunsAsFull) {
  start(40);
  // An incremental import would leave this row in place, so its removal shows that the upgrade
  // covers the clean-up and not only the query.
  staleRow("stale");
  Result r = synced("incremental", "startup");
  EXPECT_EQ(r.Kind, "full");
  EXPECT_EQ(r.Removed, 1);
  EXPECT_FALSE(emby->requests("GET", itemsPath()).at(0).query.has("MinDateLastSaved"));
  // The kind is switched before the run record is made, so the record holds what really ran and
  // not what was asked for.
  EXPECT_EQ(runs().at(0).kind, "full");
  EXPECT_THAT(log.lines(), Contains(HasSubstr("no previous sync; upgrading to a full import")));
}

TEST_F(Import, ItemsThatDoNotMapAreSeenButNotStored) {
  // 499 titles and one odd item make exactly one full page: a second, empty page ends it.
  start(499);
  emby->addRawItem("Movie", R"({"Name":"No id","Type":"Movie"})");
  Result r = synced("full");
  // Whether a page is full is judged by the 500 items Emby sent, not by the 499 rows they became.
  // Judged by rows, one odd item would end the import early and a full one would then remove
  // titles it never reached.
  EXPECT_THAT(startIndexes(), ElementsAre("0", "500"));
  EXPECT_EQ(r.Seen, 500);
  EXPECT_EQ(r.Upserted, 499);
  EXPECT_EQ(runs().at(0).seen, 500);
  EXPECT_EQ(runs().at(0).upserted, 499);
}

TEST_F(Import, FailureOnTheThirdPageKeepsWhatWasStored) {
  start(1234);
  staleRow("stale");
  platform::http::Values third;
  // The fault matches only this start index, so the first two pages succeed.
  third.set("StartIndex", "1000");
  emby->addFault({.method = "GET",
                  .path = itemsPath(),
                  .query = third,
                  .status = 500,
                  .body = "database is locked"});

  SyncOutcome out = sync("full");
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_EQ(out.Err.error().message(),
            "library: fetch page at 1000: emby: status 500: database is locked");
  // The page error is wrapped, not flattened to text, so callers can still find the Emby error and
  // its status code inside it.
  const auto* api = out.Err.error().as<emby::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 500);
  EXPECT_EQ(out.Counts.Seen, 1000);
  EXPECT_EQ(out.Counts.Upserted, 1000);
  EXPECT_EQ(out.Counts.Removed, 0);
  // 1000 stored titles plus the stale row. The fetch error returns before the removal step, which
  // would otherwise delete every title past the second page.
  EXPECT_EQ(indexed(), 1001) << "two pages stay and a failed full import removes nothing";

  auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].status, "failed");
  EXPECT_EQ(recorded[0].error, "library: fetch page at 1000: emby: status 500: database is locked");
  EXPECT_EQ(recorded[0].seen, 1000);
  EXPECT_TRUE(recorded[0].finished);
  EXPECT_THAT(announced, IsEmpty());
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("library sync finished"))));
}

TEST_F(Import, TheRunIsRecordedWhenTheContextEnds) {
  // A full page of 500 and a second one of 100, so exactly one more fetch follows the first.
  start(600);
  platform::http::Values second;
  second.set("StartIndex", "500");
  // The long delay keeps the second request open until the context is cancelled.
  emby->addFault(
      {.method = "GET", .path = itemsPath(), .query = second, .delay = std::chrono::seconds(60)});
  // Ended while the second page is being asked for, once the first one is stored (the second
  // is asked for while the first is being stored).
  auto scope = ctx.withCancel();
  std::thread ender([&] {
    auto firstStored = [&] {
      for (const std::string& line : log.lines()) {
        if (line.find("library sync progress") != std::string::npos) return true;
      }
      return false;
    };
    // Both conditions are needed because the second page is requested before the first is stored.
    // Cancelling on the request alone could interrupt the upsert, and the error and the count of
    // 500 would then differ.
    while (emby->requests("GET", itemsPath()).size() < 2 || !firstStored()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    scope.cancel();
  });
  SyncOutcome out = syncer->Sync(scope, "full", "manual");
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  ender.join();
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_TRUE(out.Err.error().is(platform::ErrCanceled)) << out.Err.error().message();
  EXPECT_THAT(out.Err.error().message(), StartsWith("library: fetch page at 500: "));
  EXPECT_EQ(out.Counts.Seen, 500);
  auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  // The final record is written with a context freed from the cancellation; with the cancelled one
  // the run could stay open.
  EXPECT_EQ(recorded[0].status, "failed");
  EXPECT_EQ(recorded[0].seen, 500);
  EXPECT_FALSE(syncer->Running());
}

TEST_F(Import, OneImportAtATime) {
  start(10);
  std::optional<SyncOutcome> nested;
  bool runningInside = false;
  // The callback runs inside Sync, before the running flag is cleared, so a nested import is
  // refused. Sync copies the callback and releases its mutex before calling it; otherwise
  // Running() here would deadlock.
  syncer->SetAfterSync([&](const Result&) {
    runningInside = syncer->Running();
    nested = syncer->Sync(ctx, "full", "manual");
  });
  synced("full");
  EXPECT_TRUE(runningInside);
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(nested->Err.has_value());
  EXPECT_EQ(nested->Err.error().message(), "library: a sync is already running");
  EXPECT_EQ(nested->Counts.Seen, 0);
  EXPECT_EQ(runs().size(), 1u) << "a refused import records nothing";
  EXPECT_FALSE(syncer->Running());

  // An import asked for from another thread while one runs is refused at once.
  platform::http::Values first;
  first.set("StartIndex", "0");
  auto held = ctx.withCancel();
  // Holds back the answer to the first page until `held` is cancelled, which keeps the second
  // import running for as long as the test needs.
  emby->addFault({.method = "GET", .path = itemsPath(), .query = first, .holdUntil = held.ctx()});
  // Drops the callback above, which would otherwise start another nested import when the slow one
  // finishes.
  syncer->SetAfterSync(nullptr);
  std::thread slow([&] { synced("full"); });
  // The first import already made one request, so the second one shows that the slow import has
  // set its running flag and is waiting for its page.
  while (emby->requests("GET", itemsPath()).size() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  SyncOutcome refused = sync("incremental");
  held.cancel();
  slow.join();
  ASSERT_FALSE(refused.Err.has_value());
  EXPECT_EQ(refused.Err.error().message(), "library: a sync is already running");
  // The first import and the slow one; neither refused attempt left a record.
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(Import, BorrowsTheNewestSessionWithoutAServiceToken) {
  start(10, /*serviceAccount=*/false);
  SyncOutcome out = sync("full");
  ASSERT_FALSE(out.Err.has_value());
  EXPECT_TRUE(out.Err.error().is(ErrNoCredentials));
  EXPECT_EQ(out.Err.error().message(), "library: no emby credentials available for sync");
  // Credentials are looked up before the run record is made, so an import without them leaves no
  // trace in sync_runs.
  EXPECT_THAT(runs(), IsEmpty());

  store::Session s;
  s.TokenHash = platform::sha256("gateway-token");
  s.EmbyUserID = emby->userID("bob");
  s.EmbyToken = emby->signIn("bob", "bobs-tv");
  s.Username = "bob";
  s.DeviceID = "bobs-tv";
  ASSERT_TRUE(store->CreateSession(ctx, s).has_value());

  synced("full");
  auto sent = emby->requests("GET", "/Users/" + emby->userID("bob") + "/Items");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].token(), s.EmbyToken);
  // Only the user and token are borrowed. The importer still announces its own device id, not
  // "bobs-tv".
  EXPECT_EQ(sent[0].authorization()["DeviceId"], kSyncDeviceID);
}

TEST_F(Import, AFailedRunRecordLeavesTheImportSuccessful) {
  start(10);
  // The record is opened before the first page is asked for; take its table away meanwhile.
  platform::http::Values first;
  first.set("StartIndex", "0");
  auto held = ctx.withCancel();
  emby->addFault({.method = "GET", .path = itemsPath(), .query = first, .holdUntil = held.ctx()});
  std::thread hide([&] {
    while (emby->requests("GET", itemsPath()).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Renamed while the first page is held back: the run has been opened by then and cannot be
    // closed before the page is released, so only the closing write meets the missing table.
    exec("ALTER TABLE sync_runs RENAME TO sync_runs_hidden");
    held.cancel();
  });
  SyncOutcome out = sync("full");
  hide.join();
  // Put back so that runs() can read the table again.
  exec("ALTER TABLE sync_runs_hidden RENAME TO sync_runs");

  EXPECT_TRUE(out.Err.has_value()) << out.Err.error().message();
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("ERROR"), HasSubstr("could not record sync run"),
                             HasSubstr("store: finish sync run: "))));
  auto recorded = runs();
  ASSERT_EQ(recorded.size(), 1u);
  // The record keeps the status it was opened with, because the update that closes it failed.
  EXPECT_EQ(recorded[0].status, "running");
}

// --- the timer -----------------------------------------------------------------------------------

TEST_F(Import, ScheduleRunsIncrementalImportsUntilTheContextEnds) {
  start(10);
  // Called on the test's own thread: with an interval of zero it has to return at once, or the
  // test would hang here.
  syncer->Schedule(ctx, platform::Duration::zero());
  EXPECT_THAT(log.lines(), Contains(HasSubstr("library auto-sync disabled")));

  auto scope = ctx.withCancel();
  // With a real interval Schedule blocks until its context ends, so it gets a thread of its own.
  std::thread timer([&] { syncer->Schedule(scope, std::chrono::milliseconds(20)); });
  while (runs().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  scope.cancel();
  timer.join();

  auto recorded = runs();
  EXPECT_EQ(recorded[0].kind, "full") << "the first import ever is full";
  // A run is listed as soon as it is opened, so the cancellation may cut this one short. Its kind
  // and trigger are written at the start and hold either way, which is why its status is not
  // checked.
  EXPECT_EQ(recorded[1].kind, "incremental");
  EXPECT_EQ(recorded[1].trigger, "schedule");
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("library auto-sync scheduled"),
                                          HasSubstr("interval=20ms"))));
}

TEST_F(Import, ScheduleWaitsForCredentials) {
  start(10, /*serviceAccount=*/false);
  auto scope = ctx.withCancel();
  std::thread timer([&] { syncer->Schedule(scope, std::chrono::milliseconds(10)); });
  // Waits for the log line because a tick without credentials leaves nothing in the database to
  // wait for.
  auto skipped = [&] {
    for (const auto& l : log.lines()) {
      if (l.find("skipping scheduled sync; no credentials yet") != std::string::npos) return true;
    }
    return false;
  };
  while (!skipped()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  scope.cancel();
  timer.join();
  EXPECT_THAT(runs(), IsEmpty());
  // A tick that was looking for credentials when the context ended fails with the cancellation,
  // as any import cut short by the context does; no other failure may be logged.
  EXPECT_THAT(log.lines(), Not(Contains(AllOf(HasSubstr("scheduled sync failed"),
                                              Not(HasSubstr("context canceled"))))));
}

}  // namespace
}  // namespace halvo::library
