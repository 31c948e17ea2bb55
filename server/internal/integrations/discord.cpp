/*
 * Turns one event into an embed message and posts it with a single request, reporting the result
 * as an HTTP status and an error. Deliver takes the address from the integration and the body from
 * discordPayload, which gets its colour from severityColour. Nothing is kept between calls; the
 * caller supplies the client and the context.
 */
#include "integrations/discord.h"

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::integrations {

std::int64_t severityColour(std::string_view severity) {
  if (severity == "error") return 0xE5484D;
  if (severity == "warning") return 0xF5A524;
  return 0x3FB950;
}

std::string discordPayload(const AdminEvent& event) {
  std::string out;
  platform::json::Writer w(out);
  const std::string_view trimmedTitle = platform::trimSpace(event.Title);
  // A title of only spaces counts as empty, so the type stands in for it; no title is written only
  // when the type is empty too.
  const std::string_view title = trimmedTitle.empty() ? std::string_view(event.Type) : trimmedTitle;
  const std::string_view summary = platform::trimSpace(event.Summary);

  w.beginObject().key("username").string("Halvo").key("embeds").beginArray().beginObject();
  if (!title.empty()) w.key("title").string(title);
  if (!summary.empty()) w.key("description").string(summary);
  w.key("color").int64(severityColour(event.Severity));
  w.key("timestamp").string(event.OccurredAt.utc().formatRFC3339());
  if (!event.Actor.empty() || !event.Target.empty()) {
    w.key("fields").beginArray();
    // Writes into the array opened just above, so it may run only before endArray.
    const auto field = [&w](std::string_view name, std::string_view value) {
      w.beginObject()
          .key("name")
          .string(name)
          .key("value")
          .string(value)
          .key("inline")
          .boolean(true)
          .endObject();
    };
    if (!event.Actor.empty()) field("Actor", event.Actor);
    if (!event.Target.empty()) field("Target", event.Target);
    w.endArray();
  }
  w.key("footer")
      .beginObject()
      .key("text")
      .string(fmt::format("Halvo \u00b7 {}", event.Type))
      .endObject();
  // Closes the embed, the `embeds` array and the message, in that order.
  w.endObject().endArray().endObject();
  return out;
}

DeliveryOutcome DiscordTransport::Deliver(const platform::Context& ctx,
                                          platform::http::Client& client,
                                          const store::Integration& integration,
                                          const AdminEvent& event) const {
  platform::http::ClientRequest req;
  req.method = "POST";
  req.url = platform::trimSpace(integration.URL);
  req.headers.set("Content-Type", "application/json");
  req.body = discordPayload(event);
  // Only the status matters: the answer's body is left unread and the connection dropped.
  auto answer = client.open(ctx, std::move(req));
  if (!answer) {
    // The client's own text names where it tried to connect: neither it nor the address goes
    // any further.
    if (answer.error().is(platform::http::ErrAddressRefused)) {
      // Status 0 with a fixed text of its own, which tells a refused address from a failed
      // connection.
      return {0, platform::Fail(std::string(kNotPublicWebhookMessage))};
    }
    return {0, platform::Fail("could not reach the webhook")};
  }
  // Taken before close, so the answer is not used after it is released.
  const int status = answer->status();
  answer->close();
  // An empty error means delivered: 204 gives {204, {}}, while a 302 that reaches this point fails
  // with "webhook returned 302".
  if (status >= 200 && status <= 299) return {status, {}};
  return {status, platform::Fail(fmt::format("webhook returned {}", status))};
}

}  // namespace halvo::integrations
