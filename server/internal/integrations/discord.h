// The Discord-style webhook transport (kind "discord"): one embed message per event, posted as
// JSON; any 2xx answer counts as delivered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "integrations/dispatcher.h"

namespace halvo::integrations {

inline constexpr std::string_view kDiscordKind = "discord";

// The embed colour of a severity: red for "error", amber for "warning", green for anything else
// (compared exactly).
std::int64_t severityColour(std::string_view severity);

// The message posted for an event: {"username": "Halvo", "embeds": [{"title", "description",
// "color", "timestamp", "fields", "footer": {"text"}}]}. The title is the event's trimmed title,
// else its type; the description its trimmed summary (left out when empty); the timestamp its
// time in UTC to the second; the fields the actor and the target, each when not empty (the
// member left out when both are); the footer "Halvo · " and the type.
std::string discordPayload(const AdminEvent& event);

class DiscordTransport final : public Transport {
 public:
  // Posts discordPayload with Content-Type application/json. No answer (connection, TLS or time
  // limit): status 0 and "could not reach the webhook", the cause not passed on. An answer's body
  // is never read; outside 2xx: its status and "webhook returned <status>".
  DeliveryOutcome Deliver(const platform::Context& ctx, platform::http::Client& client,
                          const store::Integration& integration,
                          const AdminEvent& event) const override;
  std::string_view Kind() const override { return kDiscordKind; }
};

}  // namespace halvo::integrations
