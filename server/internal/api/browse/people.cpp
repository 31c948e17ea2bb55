// The person page: the person's Emby record and the viewer's titles the person is credited in.
#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"

namespace halvo::api {

// Answers a person's record and filmography, each cached per viewer for cfg_.ItemTTL. Both
// handlers leave the id check, the cache lookup and the store-and-send step to serveObjectPage,
// and give it a builder that runs only when the cache step has not settled the request. The
// builder asks Emby with the viewer's own credentials and returns the document, or writes the
// upstream error itself and returns nothing.
void BrowseArea::handlePerson(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  serveObjectPage(
      w, req, session, "person id is required", "person:v1:", cfg_.ItemTTL,
      "person cache write failed", [&](const std::string& id) -> std::optional<std::string> {
        auto person =
            emby_->Item(ctx, credentials(session), id, "Overview,Genres,PrimaryImageAspectRatio");
        if (!person) {
          gateway_.writeUpstreamError(ctx, w, person.error(), "could not load the person");
          return std::nullopt;
        }
        return std::move(*person);
      });
}

void BrowseArea::handlePersonFilmography(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  // The prefix differs from the record's, since both pages use the same person id and would
  // otherwise answer for each other.
  serveObjectPage(w, req, session, "person id is required", "person-filmography:v1:", cfg_.ItemTTL,
                  "person filmography cache write failed",
                  [&](const std::string& id) -> std::optional<std::string> {
                    platform::http::Values query;
                    query.set("PersonIds", id);
                    query.set("IncludeItemTypes", "Movie,Series");
                    query.set("Recursive", "true");
                    query.set("SortBy", "ProductionYear,SortName");
                    query.set("SortOrder", "Descending");
                    // With the descending sort above, a long career is cut to its 60 most recent
                    // titles.
                    query.set("Limit", "60");
                    query.set("Fields", "Overview,ProductionYear,PrimaryImageAspectRatio");
                    query.set("EnableImages", "true");
                    query.set("EnableImageTypes", "Primary");
                    query.set("ImageTypeLimit", "1");
                    query.set("EnableUserData", "true");
                    auto titles = emby_->Items(ctx, credentials(session), query);
                    if (!titles) {
                      gateway_.writeUpstreamError(ctx, w, titles.error(),
                                                  "could not load the person's filmography");
                      return std::nullopt;
                    }
                    // No credited titles still makes a page, {"items":[]}, which is cached like a
                    // full one.
                    return browse::itemsDocument(titles->Items);
                  });
}

}  // namespace halvo::api
