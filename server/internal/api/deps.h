// The shared objects start-up builds once and hands to the HTTP API: one field each. Nothing
// here is owned by the API. Store, Cache and Emby are always present in a running gateway;
// ForYou, Sonarr, Radarr, Bazarr and MDBList are null when their service is not configured.
//
// The core (gateway.h) keeps the few it needs itself; every area takes in its constructor the
// fields it uses, and no other, so an area's constructor says what it stands on.
#pragma once

#include <cstddef>
#include <functional>

#include "logging/logging.h"
#include "platform/core/timeutil.h"
#include "platform/http/server.h"

namespace halvo::store {
class Store;
}
namespace halvo::cache {
class Cache;
}
namespace halvo::emby {
class Client;
}
namespace halvo::recommend {
class Engine;
}
namespace halvo::foryou {
class Service;
}
namespace halvo::sonarr {
class Client;
}
namespace halvo::radarr {
class Client;
}
namespace halvo::bazarr {
class Client;
}
namespace halvo::mdblist {
class Client;
}
namespace halvo::logging {
class Buffer;
}
namespace halvo::adminevents {
class Bus;
}
namespace halvo::scheduler {
class Scheduler;
}
namespace halvo::integrations {
class Dispatcher;
}

namespace halvo::platform {
class TaskPool;
}

namespace halvo::api {

// The library importer as the API sees it. Defined in api/syncer.h.
class SyncerHandle;

struct Deps {
  emby::Client* Emby = nullptr;
  store::Store* Store = nullptr;
  cache::Cache* Cache = nullptr;
  recommend::Engine* Recommender = nullptr;
  foryou::Service* ForYou = nullptr;
  sonarr::Client* Sonarr = nullptr;
  radarr::Client* Radarr = nullptr;
  bazarr::Client* Bazarr = nullptr;
  mdblist::Client* MDBList = nullptr;
  SyncerHandle* Syncer = nullptr;
  logging::Logger Log;
  logging::Buffer* Events = nullptr;
  adminevents::Bus* AdminEvents = nullptr;
  scheduler::Scheduler* Scheduler = nullptr;
  integrations::Dispatcher* Integrations = nullptr;
  // The workers a request's parallel fetches run on (start-up shares one with the
  // recommendation engine); the gateway keeps a pool of its own when absent.
  platform::TaskPool* Tasks = nullptr;
  // The current time; the wall clock when empty (tests give a clock of their own).
  std::function<platform::Time()> Now;
  // The store time one request may spend (Gateway::storeBudget); the default when not positive
  // (tests make it short).
  platform::Duration StoreBudget{};
  // The keys of each kind a credential door's throttle holds before only the sources it keeps
  // room for find more (CredentialThrottle::Options::maxKeys; not the strangers' count the
  // sign-in doors share, which is built apart); the default when zero (tests make it small, to
  // fill a door's table).
  std::size_t DoorKeys = 0;
  // What the HTTP engine serving the API holds now and refused since start (GET
  // /admin/api/runtime); empty where no engine serves it.
  std::function<platform::http::ServerStats()> EngineStats;
};

}  // namespace halvo::api
