// A stand-in Tracearr (public API version 1) for tests and benchmarks: the shared stand-in
// server (recording, scripted faults such as a 503 with a body, held requests) around a
// history of viewing sessions and a list of users, paged as Tracearr pages them.
//
//   FakeTracearr tracearr;
//   tracearr.setSessions({FakeTracearr::session({.id = "s1", .username = "alice"})});
//   tracearr::Client client(tracearr.url(), tracearr.apiKey(), "", 20s);
//   auto got = tracearr.requests("GET", "/api/v1/public/history");
//
// What it serves (every route needs "Authorization: Bearer <key>"; else 401):
//   GET /api/v1/public/history?page=&pageSize=&serverId=   {"data":[sessions],"meta":{"total",
//       "page","pageSize"}}: sessions in the order given (most recent first), page 1 first;
//       "serverId" keeps the sessions whose "serverId" member equals it
//   GET /api/v1/public/users?page=&pageSize=               the users, paged the same way
// "page" below 1 reads as 1; "pageSize" outside 1..1000 as 100.
//
// Scripting beyond the shared faults: the history as explicit JSON objects (a test can send
// any member in any shape: "durationMs" as a string, a null year) or generated on the fly from
// an index (a benchmark's 200,000 sessions cost no memory); the "total" it reports; and paging
// that never ends (every page full of new sessions or users, whatever the page number).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/stand_in.h"

namespace halvo::testing {

// The members of a session a test usually sets; session() writes them as Tracearr does
// (absent optional integers as null).
struct FakeTracearrSession {
  std::string id;
  std::string serverId;
  std::string state = "stopped";
  std::string mediaType = "movie";
  std::string mediaTitle = "Example Movie";
  std::string showTitle;
  std::optional<std::int64_t> seasonNumber;
  std::optional<std::int64_t> episodeNumber;
  std::optional<std::int64_t> year;
  std::int64_t durationMs = 0;
  std::int64_t progressMs = 0;
  std::int64_t totalDurationMs = 0;
  std::string startedAt;
  std::string stoppedAt;
  bool watched = false;
  std::string device = "Living Room TV";
  std::string player = "Emby Theater";
  std::string product = "Halvo";
  std::string platform = "Android";
  bool isTranscode = false;
  std::string videoDecision = "directplay";
  std::string audioDecision = "directplay";
  std::string sourceVideoCodec = "h264";
  std::string sourceAudioCodec = "aac";
  std::string userId;
  std::string username;
};

struct FakeTracearrUser {
  std::string id;
  std::string username;
  std::int64_t sessionCount = 0;
};

struct FakeTracearrOptions {
  std::string apiKey = "fake-tracearr-api-key";
};

class FakeTracearr : public StandIn {
 public:
  explicit FakeTracearr(FakeTracearrOptions options = {});
  ~FakeTracearr();
  FakeTracearr(const FakeTracearr&) = delete;
  FakeTracearr& operator=(const FakeTracearr&) = delete;

  const std::string& apiKey() const;

  // One session as a JSON object, with a few extra members Tracearr sends and the gateway
  // ignores.
  static std::string session(const FakeTracearrSession& s);
  // Session number `index` of the generated history: movies and episodes of a few hundred
  // titles by 20 viewers on assorted devices, one minute apart going back from 2026-03-01,
  // every member set. `revision` moves each session's progress, so the same index with
  // another revision has another fingerprint.
  static std::string generatedSession(std::int64_t index, std::int64_t revision = 0);

  // The history as explicit JSON objects (each kept byte for byte), most recent first.
  void setSessions(std::vector<std::string> sessions);
  // Replaces session `index` of the explicit history.
  void setSession(std::size_t index, std::string session);
  // The history as `count` generated sessions of one revision (replaces explicit ones).
  void generate(std::int64_t count, std::int64_t revision = 0);
  // The "total" every history answer reports; nullopt: the number of sessions it holds.
  void setReportedTotal(std::optional<std::int64_t> total);
  // Every history page full of generated sessions numbered from the page, whatever the page
  // number, with the reported total (0 unless set): a server that never ends its paging.
  void setEndless(bool endless);

  void setUsers(std::vector<FakeTracearrUser> users);
  // Every user page full of new users, reporting a total one page beyond the page asked.
  void setUsersEndless(bool endless);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
