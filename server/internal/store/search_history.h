// Records of the search history (the `search_history` table): what each viewer typed into
// search, for the television's recent searches and the console's searches page. The operations
// on them are methods of Store (store.h).
//
// Texts are compared without regard to letter case (the database's lower()); where several
// rows fold into one text, the text shown is that of the most recent row.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One text as the household searched it. JSON: "query", "searches", "viewers", "lastAt".
struct SearchTerm {
  std::string Query;
  std::int64_t Searches = 0;
  std::int64_t Viewers = 0;
  platform::Time LastAt;
};

// A search to be recorded (RecordSearches; no JSON form).
struct SearchRecord {
  std::string UserID;
  std::string Query;
};

// One recorded search. JSON: "query", "userId", "username", "occurredAt". The store leaves
// Username empty; the console fills it from the accounts it knows.
struct SearchEvent {
  std::string Query;
  std::string UserID;
  std::string Username;
  platform::Time OccurredAt;
};

// JSON: "searches", "queries", "viewers".
struct SearchTotals {
  std::int64_t Searches = 0;
  std::int64_t Queries = 0;
  std::int64_t Viewers = 0;
};

// The JSON forms above; an error only for a time that cannot be written (see json_time.h).
platform::Status writeJSON(platform::json::Writer& w, const SearchTerm& t);
platform::Status writeJSON(platform::json::Writer& w, const SearchEvent& e);
platform::Status writeJSON(platform::json::Writer& w, const SearchTotals& t);

}  // namespace halvo::store
