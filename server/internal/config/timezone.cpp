// The household time zone setting.
#include "config/config.h"

namespace halvo::config {

Result<Location> loadTimeZone(std::string_view name) {
  auto zone = Location::load(name);
  if (!zone) return platform::Wrap("HALVO_TIMEZONE", zone.error());
  // The host's zone falls back to UTC when what the host names cannot be used; a household
  // that asked for the host's zone gets the start refused instead of UTC.
  if (name == "Local") {
    const Location::LocalOrigin& host = Location::localOrigin();
    if (!host.problem.empty()) {
      return platform::Fail("HALVO_TIMEZONE: Local: " + host.from + ": " + host.problem);
    }
  }
  return zone;
}

}  // namespace halvo::config
