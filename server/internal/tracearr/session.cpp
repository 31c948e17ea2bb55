// A session's JSON: decoding the members Tracearr sends (the flexible integers included) and
// the compact encoding the history import fingerprints.
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "tracearr/client.h"

namespace halvo::tracearr {

namespace json = platform::json;
using platform::Error;
using platform::Status;

Status decodeFlexibleInt64(const json::Value& v, FlexibleInt64& out) {
  const std::string_view raw = platform::trimSpace(v.raw());
  if (raw.empty() || raw == "null") {
    out = 0;
    return platform::Ok();
  }
  // A string's content is what Tracearr meant as the number; its quoting is not.
  const std::string_view text = v.isString() ? *v.asString() : raw;
  auto n = platform::parseInt64(v.isString() ? platform::trimSpace(text) : text);
  if (!n) {
    return std::unexpected(
        Error::wrap("tracearr integer " + platform::quote(platform::excerpt(text)), n.error()));
  }
  out = *n;
  return platform::Ok();
}

namespace {

template <class T>
json::Binding<T>& flexible(json::Binding<T>& b, std::string name, FlexibleInt64 T::*member) {
  return b.field(std::move(name), [member](T& rec, const json::Value& v, json::DecodeState&) {
    return decodeFlexibleInt64(v, rec.*member);
  });
}

void optionalInt(json::Writer& w, const std::optional<std::int64_t>& v) {
  if (v) {
    w.int64(*v);
  } else {
    w.null();
  }
}

}  // namespace

const json::Binding<SessionUser>& jsonBinding(const SessionUser*) {
  static const auto b = json::Binding<SessionUser>("tracearr.SessionUser")
                            .field("id", &SessionUser::ID)
                            .field("username", &SessionUser::Username);
  return b;
}

const json::Binding<Session>& jsonBinding(const Session*) {
  static const auto b = [] {
    json::Binding<Session> s("tracearr.Session");
    s.field("id", &Session::ID)
        .field("serverId", &Session::ServerID)
        .field("state", &Session::State)
        .field("mediaType", &Session::MediaType)
        .field("mediaTitle", &Session::MediaTitle)
        .field("showTitle", &Session::ShowTitle)
        .field("seasonNumber", &Session::SeasonNumber, "int")
        .field("episodeNumber", &Session::EpisodeNumber, "int")
        .field("year", &Session::Year, "int");
    flexible(s, "durationMs", &Session::DurationMs);
    flexible(s, "progressMs", &Session::ProgressMs);
    flexible(s, "totalDurationMs", &Session::TotalDurationMs);
    s.field("startedAt", &Session::StartedAt)
        .field("stoppedAt", &Session::StoppedAt)
        .field("watched", &Session::Watched)
        .field("device", &Session::Device)
        .field("player", &Session::Player)
        .field("product", &Session::Product)
        .field("platform", &Session::Platform)
        .field("isTranscode", &Session::IsTranscode)
        .field("videoDecision", &Session::VideoDecision)
        .field("audioDecision", &Session::AudioDecision)
        .field("sourceVideoCodec", &Session::SourceVideoCodec)
        .field("sourceAudioCodec", &Session::SourceAudioCodec)
        .field("user", &Session::User);
    return s;
  }();
  return b;
}

void writeJSON(json::Writer& w, const Session& s) {
  w.beginObject();
  w.key("id").string(s.ID);
  w.key("serverId").string(s.ServerID);
  w.key("state").string(s.State);
  w.key("mediaType").string(s.MediaType);
  w.key("mediaTitle").string(s.MediaTitle);
  w.key("showTitle").string(s.ShowTitle);
  w.key("seasonNumber");
  optionalInt(w, s.SeasonNumber);
  w.key("episodeNumber");
  optionalInt(w, s.EpisodeNumber);
  w.key("year");
  optionalInt(w, s.Year);
  w.key("durationMs").int64(s.DurationMs);
  w.key("progressMs").int64(s.ProgressMs);
  w.key("totalDurationMs").int64(s.TotalDurationMs);
  w.key("startedAt").string(s.StartedAt);
  w.key("stoppedAt").string(s.StoppedAt);
  w.key("watched").boolean(s.Watched);
  w.key("device").string(s.Device);
  w.key("player").string(s.Player);
  w.key("product").string(s.Product);
  w.key("platform").string(s.Platform);
  w.key("isTranscode").boolean(s.IsTranscode);
  w.key("videoDecision").string(s.VideoDecision);
  w.key("audioDecision").string(s.AudioDecision);
  w.key("sourceVideoCodec").string(s.SourceVideoCodec);
  w.key("sourceAudioCodec").string(s.SourceAudioCodec);
  w.key("user").beginObject();
  w.key("id").string(s.User.ID);
  w.key("username").string(s.User.Username);
  w.endObject();
  w.endObject();
}

}  // namespace halvo::tracearr
