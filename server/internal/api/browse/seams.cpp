// Steps the browsing handlers call that belong to features not built yet. Each gives what its
// feature gives when it has nothing to add (the hits unranked, items without ratings, no pool
// to mark); the feature replaces the body here when it is built.
#include "api/api.h"

namespace halvo::api {

std::vector<std::string> Server::personalizeSearch(const Context&, std::string_view,
                                                   std::vector<std::string> hits,
                                                   std::int64_t limit, const store::Session&) {
  if (limit >= 0 && hits.size() > static_cast<std::size_t>(limit))
    hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

void Server::decorateItemRatings(const Context&, std::initializer_list<std::vector<std::string>*>) {
}

void Server::markForYouPoolDirty(const Context&, const store::Session&) {}

}  // namespace halvo::api
