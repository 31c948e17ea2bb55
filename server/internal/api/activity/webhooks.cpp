/*
 * Answers the admin console's calls that list, save, delete and test outgoing webhooks. The
 * integrations are stored as one settings value, so a save or delete reads the whole list, changes
 * it in memory, writes it back, invalidates the dispatcher and then answers with the list read
 * afresh. Addresses come in through a save but do not go back out: the answer is built from a
 * redacted view. A test bypasses the store here and hands the id straight to the dispatcher.
 */
#include <algorithm>

#include "api/activity/activity_area.h"
#include "api/json_members.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "integrations/dispatcher.h"
#include "integrations/webhook_address.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Given to the store as the limit for each integration separately, not as a total for the page.
constexpr int kDeliveriesShown = 10;

// One type of the catalogue offered to the console.
struct CatalogueEntry {
  // These views own nothing. They stay valid because the table below is filled from string
  // literals; an entry made from a temporary string would dangle.
  std::string_view type, label, description, group;
};
// Sent to the console in this order. A save does not check its events against this table, so a
// type missing here can still be stored. The list test counts 15 entries and has to change with
// the table.
constexpr CatalogueEntry kCatalogue[] = {
    {"auth.login", "User signed in", "A television signed in with a known device.", "Access"},
    {"device.registered", "New device", "A television signed in for the first time.", "Access"},
    {"auth.login_failed", "Sign-in refused", "Emby refused the credentials offered.", "Access"},
    {"auth.logout", "User signed out", "A television signed itself out.", "Access"},
    {"device.removed", "Device removed", "A television was removed from an account.", "Access"},
    {"device.renamed", "Device renamed", "A television was given a new name.", "Access"},
    {"admin.sign_in", "Admin sign-in", "Somebody signed into this console.", "Access"},
    {"server.started", "Server started", "The gateway came up, usually after a deployment.",
     "System"},
    {"server.maintenance", "Maintenance changed", "Halvo was taken offline or brought back.",
     "System"},
    {"task.completed", "Scheduled task finished", "A background job did some work.", "System"},
    {"task.failed", "Scheduled task failed", "A background job could not complete.", "System"},
    {"integration.failed", "Integration failed", "An outgoing webhook could not be delivered.",
     "System"},
    {"library.sync", "Library synchronised", "The catalogue import added or changed titles.",
     "Content"},
    {"emby.unreachable", "Emby unreachable", "The Emby server stopped answering.", "Content"},
    {"emby.recovered", "Emby recovered", "The Emby server started answering again.", "Content"},
};

// The body of the save call.
struct SaveRequest {
  // A member absent from the body keeps its default here: an empty string, false or no events.
  // When an existing integration is saved, those defaults overwrite what was stored, except for a
  // blank url, which keeps the old address.
  std::string id, kind, name, url;
  bool enabled = false;
  std::vector<std::string> events;
};
// The unnamed pointer only selects this overload by its type and is never read.
const platform::json::Binding<SaveRequest>& jsonBinding(const SaveRequest*) {
  // Built once, on the first call, and shared by later requests, so the returned reference stays
  // valid.
  static const auto b = platform::json::Binding<SaveRequest>("api.saveIntegrationRequest")
                            .field("id", &SaveRequest::id)
                            .field("kind", &SaveRequest::kind)
                            .field("name", &SaveRequest::name)
                            .field("enabled", &SaveRequest::enabled)
                            .field("url", &SaveRequest::url)
                            .field("events", &SaveRequest::events);
  return b;
}

}  // namespace

// Eight random bytes give an id of 16 lower-case hex characters.
std::string newIntegrationID() {
  // The random source ends the process when it fails (platform/core/crypto.h), so an id is never
  // made from anything weaker.
  return platform::hexEncode(platform::randomBytes(8));
}

// Does all its store reads first and only then writes the JSON, so no read can fail halfway
// through the body.
void ActivityArea::answerIntegrations(ResponseWriter& w, const Context& ctx,
                                      const std::vector<store::Integration>& list) {
  // Holds the redacted copy instead of the integration itself, so the code that writes the JSON
  // has no address at hand in its rows.
  struct Row {
    store::RedactedIntegration view;
    store::IntegrationHealth health;
    std::vector<store::IntegrationDelivery> deliveries;
  };
  std::vector<Row> rows;
  rows.reserve(list.size());
  for (const store::Integration& i : list) {
    Row row{store::Redact(i), {}, {}};
    // Health and deliveries are extras: if either read fails the row keeps its empty value and the
    // integration is still listed, with status 200.
    if (auto h = store_->IntegrationHealthFor(gateway_.storeCall(ctx), i.ID)) row.health = *h;
    if (auto d = store_->IntegrationDeliveries(gateway_.storeCall(ctx), i.ID, kDeliveriesShown)) {
      row.deliveries = std::move(*d);
    }
    rows.push_back(std::move(row));
  }
  // One count for the whole answer, taken from the dispatcher and not from the store.
  const std::int64_t dropped = integrations::Dropped(dispatcher_);
  // Keeps browsers and proxies from storing the answer, so the console sees the current state each
  // time.
  w.header().set("Cache-Control", "no-store");
  // Returning a failed status from the callback stops the writing at that member; the final
  // jw.status() reports an error the writer itself has met.
  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject().key("integrations").beginArray();
    for (const Row& row : rows) {
      // The console's view of the integration (never its address), then its health and its
      // newest deliveries.
      const store::RedactedIntegration& v = row.view;
      jw.beginObject().key("id").string(v.ID).key("kind").string(v.Kind).key("name").string(v.Name);
      jw.key("enabled").boolean(v.Enabled).key("events").beginArray();
      for (const std::string& e : v.Events) jw.string(e);
      jw.endArray();
      if (auto st = timeMember(jw, "createdAt", v.CreatedAt); !st) return st;
      if (auto st = timeMember(jw, "updatedAt", v.UpdatedAt); !st) return st;
      // Tells the console that an address is stored without showing it. The hint helps to tell
      // integrations apart: a Discord address with the id 12345 shows as "…/12345", and the member
      // is left out when there is no hint.
      jw.key("hasUrl").boolean(v.HasURL);
      if (!v.Hint.empty()) jw.key("hint").string(v.Hint);
      if (auto st = member(jw, "health", row.health); !st) return st;
      if (auto st = listMember(jw, "deliveries", row.deliveries); !st) return st;
      jw.endObject();
    }
    jw.endArray().key("catalogue").beginArray();
    for (const CatalogueEntry& e : kCatalogue) {
      jw.beginObject()
          .key("type")
          .string(e.type)
          .key("label")
          .string(e.label)
          .key("description")
          .string(e.description)
          .key("group")
          .string(e.group)
          .endObject();
    }
    jw.endArray().key("dropped").int64(dropped).endObject();
    return jw.status();
  });
}

// Also the last step of a successful save or delete. Because it reads the store again, the console
// sees what was really kept, for example the name "Discord" where a blank one was sent.
void ActivityArea::handleIntegrations(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  auto settings = store_->Integrations(gateway_.storeCall(ctx));
  if (!settings) {
    gateway_.loggerFor(ctx).error("integration settings read failed",
                                  {{"error", settings.error()}});
    return writeError(w, 500, "could not read the integrations");
  }
  answerIntegrations(w, ctx, settings->Integrations);
}

// Checks the body and the address before it reads the store. An id that matches a stored
// integration changes it in place; any other id, or none, adds a new integration.
void ActivityArea::handleSaveIntegration(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  SaveRequest body;
  auto doc = readJSONBody(req);
  // An unreadable body, an oversized one and a member of the wrong type, such as "enabled":"yes",
  // all get the same 400.
  if (!doc || !platform::json::decode(doc->root(), body)) {
    return writeError(w, 400, "malformed request body");
  }
  // The trimmed text is what is checked and stored. An address of blanks only becomes empty here
  // and skips the check, since empty means that none was given.
  const std::string url(platform::trimSpace(body.url));
  if (!url.empty()) {
    if (auto st = integrations::validateWebhookURL(url); !st) {
      return writeError(w, 400, integrations::kBadWebhookMessage);
    }
  }
  auto settings = store_->Integrations(gateway_.storeCall(ctx));
  if (!settings) {
    gateway_.loggerFor(ctx).error("integration settings read failed",
                                  {{"error", settings.error()}});
    return writeError(w, 500, "could not read the integrations");
  }
  std::vector<store::Integration>& list = settings->Integrations;
  // Taken once, so a new integration has equal creation and update times.
  const platform::Time now = gateway_.now().utc();
  const std::string id(platform::trimSpace(body.id));
  // An empty id must match nothing, not even a stored integration whose own id is empty.
  auto existing = std::find_if(list.begin(), list.end(), [&id](const store::Integration& i) {
    return !id.empty() && i.ID == id;
  });
  if (existing != list.end()) {
    // Name, enabled and events are replaced outright. The kind and the creation time stay as
    // stored, whatever kind the body names.
    existing->Name = body.name;
    existing->Enabled = body.enabled;
    existing->Events = body.events;
    // The console is never sent the address, so it cannot send it back with an edit; a blank one
    // therefore means "unchanged".
    if (!url.empty()) existing->URL = url;
    existing->UpdatedAt = now;
  } else {
    // An id that matched nothing also ends up here. It is not reused: the new integration gets one
    // of its own.
    if (url.empty()) return writeError(w, 400, "a new integration needs a webhook address");
    // Checked only when adding, so a full list can still be edited: with 20 stored, a twenty-first
    // is refused but a change to any of the 20 goes through.
    if (list.size() >= store::kMaxIntegrations) return writeError(w, 400, "too many integrations");
    store::Integration added;
    added.ID = newID_();
    // An id that repeats a stored one would be dropped by the store's normaliser while the save
    // looked successful; the save fails instead.
    if (added.ID.empty() ||
        std::any_of(list.begin(), list.end(),
                    [&added](const store::Integration& i) { return i.ID == added.ID; })) {
      gateway_.loggerFor(ctx).error("integration save failed",
                                    {{"error", "the new integration id is already in use"}});
      return writeError(w, 500, "could not save the integration");
    }
    const std::string_view kind = platform::trimSpace(body.kind);
    added.Kind = kind.empty() ? "discord" : std::string(kind);
    added.Name = body.name;
    added.Enabled = body.enabled;
    added.URL = url;
    added.Events = body.events;
    added.CreatedAt = now;
    added.UpdatedAt = now;
    // The list is a reference into settings, so this append is part of what SetIntegrations writes
    // below.
    list.push_back(std::move(added));
  }
  if (auto st = store_->SetIntegrations(gateway_.storeCall(ctx), *settings); !st) {
    gateway_.loggerFor(ctx).error("integration save failed", {{"error", st.error()}});
    return writeError(w, 500, "could not save the integration");
  }
  // Done after the write has succeeded, so that what the dispatcher reads next is the new list.
  integrations::Invalidate(dispatcher_);
  // Logs the name and the number of events but leaves the address out, because it carries the
  // webhook's token.
  gateway_.loggerFor(ctx).info("integration saved",
                               {{"integration", body.name},
                                {"enabled", body.enabled},
                                {"events", static_cast<std::int64_t>(body.events.size())}});
  handleIntegrations(w, req);
}

// Trims the id from the path, so "%20a1%20" removes "a1", and answers with the remaining list.
void ActivityArea::handleDeleteIntegration(ResponseWriter& w, Request& req) {
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");
  const Context& ctx = req.ctx();
  const std::string id(platform::trimSpace(req.pathValue("integrationID")));
  auto settings = store_->Integrations(gateway_.storeCall(ctx));
  if (!settings) {
    gateway_.loggerFor(ctx).error("integration settings read failed",
                                  {{"error", settings.error()}});
    return writeError(w, 500, "could not read the integrations");
  }
  // The number of erased entries doubles as the existence check. With nothing erased the store is
  // not written, so deleting the same id twice answers 200 and then 404.
  if (std::erase_if(settings->Integrations,
                    [&id](const store::Integration& i) { return i.ID == id; }) == 0) {
    return writeError(w, 404, "no such integration");
  }
  if (auto st = store_->SetIntegrations(gateway_.storeCall(ctx), *settings); !st) {
    gateway_.loggerFor(ctx).error("integration removal failed", {{"error", st.error()}});
    return writeError(w, 500, "could not remove the integration");
  }
  integrations::Invalidate(dispatcher_);
  gateway_.loggerFor(ctx).info("integration removed", {{"integration_id", id}});
  handleIntegrations(w, req);
}

// The request succeeds even when the delivery does not: the status is 200 either way and the
// outcome is in "ok" and "message". A missing dispatcher is reported in the same way as a failed
// delivery.
void ActivityArea::handleTestIntegration(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string id(platform::trimSpace(req.pathValue("integrationID")));
  platform::Status st =
      dispatcher_ == nullptr ? platform::Fail("no dispatcher") : dispatcher_->Test(ctx, id);
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (!st)
    log.warn("integration test failed", {{"integration_id", id}, {"error", st.error()}});
  else
    log.info("integration test delivered", {{"integration_id", id}});
  writeJSON(w, 200, [&](platform::json::Writer& jw) {
    jw.beginObject().key("ok").boolean(st.has_value());
    // On failure the dispatcher's error text goes to the console unchanged, for example "webhook
    // returned 404", so its wording is part of what an admin reads.
    jw.key("message").string(st ? std::string("Delivered. Check the channel.")
                                : st.error().message());
    jw.endObject();
  });
}

}  // namespace halvo::api
