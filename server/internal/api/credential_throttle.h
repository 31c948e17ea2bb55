// Throttling of credential guessing at one door (device sign-in, installer sign-in, the admin,
// release and webhook tokens), by the client's address (Gateway::clientIP) and, where a user
// name is typed, by that name.
//
// An address with 10 failures within a minute is refused for the rest of its minute, whatever
// it tries. An IPv6 client counts as its /64, the network it is given, so that it cannot make
// itself new addresses (a NAT64 address as the IPv4 client it carries, a link-local one as
// itself: throttle/keys.h). The addresses counted are the peers themselves, or what a trusted proxy
// names.
//
// One network cannot fill a table. Each table that holds addresses (the address counts, the
// refusal tallies, the window of attempts never judged) holds at most Options::perNetwork (32)
// addresses of one network, an IPv4 /24 or an IPv6 /48 (what one hosting customer or one tunnel
// is given); its further addresses, those without a live key of their own, count under the
// network's key, share its limit and are tallied and logged under its text ("203.0.113.0/24",
// "2001:db8:1::/48"). So every /64 of one /48 (65,536 of them) takes at most 33 keys of a table,
// and judges at most 330 wrong credentials a minute. An address its user name knows and one
// that proved the door's credential (below) count as themselves whatever their network holds; a
// device id the name knows is no secret, so an address sending it counts within its network's
// share all the same.
//
// A user name is guarded across addresses, with failures from sources it knows kept apart from
// strangers' (as an identity provider's smart lockout does). A source is known to a name when it
// signed in as that name before: its address, or, at a door that has one, its device id (a
// television whose device id holds, or held within the sign-in records' retention, a session
// under the name). Strangers' failures for a name are limited in total, to 30 within a minute,
// after which every stranger is refused that name for the rest of the minute. A known source
// never adds to that count and is never refused by it: a known address has its own ten a
// minute and nothing more; a known device id at an address the name does not know has ten a
// minute per (name, device id) besides its address's, since a device id is no secret and
// anyone may send it. So guessing at a name is bounded by 30 a minute from strangers, plus ten
// per device id and per address it knows; only strangers (and those sending a device id it
// knows, from elsewhere) can be held off by others' guessing. The strangers' count of a name is
// one for both sign-in doors, the television's and the installer's (Options::strangers, a
// StrangerCount start-up hands to both): a name takes thirty strangers' guesses a minute at the
// two together, as each door judges who is a stranger. It is counted by each gateway: several
// gateways on one database each allow a name thirty. Every other count is the door's own (the
// installer sends no device id: only the television's door counts per (name, device id)).
//
// What a name knows comes from the store (Options::records: the sign-in records and the live
// sessions), so it lasts, survives a restart and is shared by every gateway on the database; it
// is cached per name (throttle/familiar.h) and read only for an attempt its address does not
// refuse already, and only for a name that signed in at all (the store's list of them, read
// once a minute): a flood of made-up names asks the store nothing. A sign-in that succeeds here is
// known here at once, before its record is written. A lookup the store does not answer leaves the
// name knowing what it knew (nothing, when it was not cached): its source counts as a stranger, so
// the limits above still hold.
//
// An attempt is counted as it begins, before its credential is checked (an Emby sign-in takes
// a while), so guesses sent side by side cannot pass the limits together; one that was never
// judged is given back (forgive), and so is one whose credential proves right (signedIn). A
// token door's token, compared at once, is judged in one step instead (judgeToken): refused or
// not by the same steps whatever the token, compared only where not refused, and counted only
// when wrong. The caller answers a refusal with 429 and Retry-After (setRetryAfter).
//
// What Emby never judged is bounded too. An attempt with a user name (the sign-in doors) also
// counts, as it begins, in a window of its own per address (through the network bound above):
// Options::unjudgedLimit (ten) a minute. It is given back once the credential is judged, right
// (signedIn) or wrong (judgedWrong), and stays counted when it never was (forgive: Emby out of
// reach or failing, the client gone). Past the ten, the address is refused up front, before Emby
// is asked: cheaper, it spares an Emby that is failing already, and the count holds however many
// attempts are under way at once. So an address writes at most ten sign-in records, events and
// lines a minute while Emby cannot judge; the rest are refusals (429, tallied below). The price:
// an address that spent its ten on an absent Emby waits for the rest of its minute once Emby is
// back. These attempts never count as guesses.
//
// No flood resets a limit: a window with failures within its minute is never dropped to make
// room. Each kind of count holds at most Options::maxKeys keys (fixed-size: throttle/keys.h, so
// an 8,000-byte user name costs what a short one does); while a kind is full, an attempt that
// needs a new key there is refused (429, tallied like any refusal) until its oldest window
// ends, except for the sources a door keeps room for, for which Options::reserveKeys more are
// kept in each kind: at a sign-in door the sources a user name knows (their address and their
// device id's counts; in the window of attempts never judged, an address it knows alone, as a
// device id is no secret; not the names' count: room kept there for the names that signed in
// would tell a guesser who fills the table which names those are); at a token door the addresses
// that presented its right token (judgeToken, signedIn) or, at the admin door, held a console
// session (proved): the Options::reserveKeys most recently proven of those the store keeps, and
// as many more proven here past the store's bound of new rows, which push out only each other,
// so that a burst of proofs from new networks pushes out no source the store keeps
// (throttle/proven.h). The room never depends on whether the credential sent is right: a right
// credential that passed where a wrong one is refused would tell a guesser which one is right. A
// key whose last attempt is given back goes at once. Memory is bounded in bytes.
//
// A token door's proven addresses are kept in the store as well (Options::proofs), as the sources
// a user name knows are, so that its room outlasts a restart and holds at every gateway on the
// database: start-up reads them before the first request is served, and reads them again once a
// minute, so that an address proven at another gateway is known here within that (loadProven).
// An address proven here is known here at once; it is handed to a background writer (a lane of
// the gateway's book-keeping: bounded, batched, each statement with its time limit, its drops
// said in the book-keeping's own line without the credential), never written on the request.
// An address the store holds already is written again only once the store's proof of it is
// more than a minute old; one whose write failed is written at its next proof; rows new to the
// store are bounded per door and minute, the rest known here only until a later proof finds
// room (throttle/proven.h). The store keeps each door's Options::reserveKeys most recently proven,
// the least recently proven going first, in their counted form (an IPv4 address, an IPv6 /64),
// never the credential.
//
// Logging: the moment an address (or its network), a user name or a (user name, device id) pair
// reaches its limit is logged once, at WARN (`warning`, with "ip", "username", or "username" and
// "device_id"; texts cut to kMaxUserNameBytes). Refusals are tallied per address (or network, as
// above): the first within a minute keeps its WARN "request" line, so an attack shows at once;
// the others of that minute have theirs at DEBUG, and when the minute has ended one WARN line
// (`warning` with "ip", "refused", the count of the minute's refusals, and "over", first to
// last) says them all. Tallies still open when the throttle goes are logged then. Those lines,
// first refusals and tallies together, are bounded per door: at most Options::linesPerWindow
// within a minute. A flood from more addresses than that has the rest of the minute's refusals
// (their request lines at DEBUG) said in one WARN line when the minute ends (`warning` with
// "addresses", how many had no line of their own, and "refused", their refusals), so that a log
// grows by a bounded amount however many addresses knock. A full table is said apart, so that an
// operator answered 429 knows why: WARN "throttle table full" with "door" (the door's name:
// "sign-in", "installer", "admin", "release" or "webhook") and "refused" (the attempts a full
// table refused since the last such line), at once, then at most once a window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/background.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/http/types.h"
#include "store/login_events.h"
#include "store/proven_sources.h"
#include "throttle/familiar.h"
#include "throttle/keys.h"
#include "throttle/proven.h"
#include "throttle/refusals.h"
#include "throttle/throttle.h"

namespace halvo::store {
class Store;
}  // namespace halvo::store

namespace halvo::api {

class Gateway;
class StrangerCount;

// The longest user name a sign-in door hears, in bytes after trimming: more than Emby or any
// real account uses. A longer one is answered 400 before anything is counted, recorded or
// logged; log lines cut a user name to it.
inline constexpr std::size_t kMaxUserNameBytes = 256;

class CredentialThrottle {
 public:
  // What the store says of sign-ins, read on the request's store budget (signInRecordsOf). An
  // error leaves a name knowing what it knew.
  struct Records {
    // What signed in as a user name (the typed name, trimmed), at most `limit` addresses and
    // as many device ids (Store::SignInSources).
    std::function<platform::Result<store::SignInSources>(const platform::Context&,
                                                         std::string_view userName, int limit)>
        sources;
    // The names that signed in at all, at most `limit` (Store::SignInNames). None: every name
    // is read on its own.
    std::function<platform::Result<std::vector<std::string>>(const platform::Context&, int limit)>
        names;
  };

  // What the store keeps of the addresses that proved a token door's credential (each function
  // is given the door's name).
  struct Proofs {
    // The door's addresses, the most recently proven first, at most `limit`
    // (Store::ProvenSources), in the form throttle::Address::text() gives them, with the age
    // of their proof.
    std::function<platform::Result<std::vector<store::ProvenSource>>(
        const platform::Context&, std::string_view door, int limit)>
        read;
    // Records addresses proven since, keeping the door's `keep` most recent
    // (Store::KeepProvenSources). Called on `writer`'s threads, never on a request.
    std::function<platform::Status(const platform::Context&, std::string_view door,
                                   std::span<const std::string> addresses, int keep)>
        write;
    // The book-keeping the writes wait on (the gateway's), in a lane of the door's own
    // ("proven_sources_<door>" in its lines). None: nothing is written.
    Bookkeeping* writer = nullptr;
  };

  struct Options {
    int addressLimit = 10;
    // Failures for one user name within a window from sources it does not know.
    int nameLimit = 30;
    // Failures for one (user name, device id) within a window from a device id the name knows
    // at an address it does not.
    int deviceLimit = 10;
    // Attempts with a user name within a window per address that were never judged; none past
    // it. 0: not counted.
    int unjudgedLimit = 10;
    platform::Clock::duration window = std::chrono::minutes(1);
    // Keys of each kind at most: address counts, user name counts, (user name, device id)
    // counts, counts of attempts never judged, refusal tallies.
    std::size_t maxKeys = 65536;
    // Keys beyond maxKeys in each kind of count for the sources the door keeps room for (the
    // sources a user name knows, the names that signed in, the addresses that proved a token),
    // and how many proven addresses the store keeps (memory: as many more, proven past the
    // store's bound of new rows): a flood that fills a table never shuts them out.
    std::size_t reserveKeys = 4096;
    // Keys of one network's addresses (an IPv4 /24, an IPv6 /48) in each table holding
    // addresses, before its further addresses count under the network's key.
    std::size_t perNetwork = 32;
    // Refusal lines (first refusals and tallies) said one by one within a window, at most.
    std::size_t linesPerWindow = 100;
    // What the store says of sign-ins; none: only the sign-ins this throttle saw are known.
    Records records;
    // The strangers' count per user name this door shares with another (StrangerCount, which
    // has its own limit and bounds); none: the door's own, with nameLimit.
    StrangerCount* strangers = nullptr;
    // What the store keeps of the addresses that proved the door's credential; none: only what
    // this throttle saw is known.
    Proofs proofs;
    // When proven addresses are written to the store (throttle/proven.h); its capacity is
    // reserveKeys, whatever it says.
    throttle::Proven::Options proven;
    // The cache of what user names know (throttle/familiar.h).
    throttle::Familiarity::Options familiar;
    // The steady clock when empty. With a clock of their own (tests) ended tallies are logged
    // by flushRefusals alone, not by a thread of the throttle's.
    std::function<platform::Clock::time_point()> now;
  };

  // What attempt() decided, and what it counted (for forgive, judgedWrong and signedIn).
  class Attempt {
   public:
    // How much longer the client is refused; nothing when it goes on to check its credential.
    const std::optional<platform::Clock::duration>& refused() const { return refused_; }

   private:
    friend class CredentialThrottle;
    throttle::Client client_;
    // The room the source may take.
    throttle::Throttle::Room room_ = throttle::Throttle::Room::kShared;
    // The address is the door's own (its name knows it, it proved the token): it counts as
    // itself whatever its network holds.
    bool own_ = false;
    std::optional<throttle::Key> address_;  // the key counted: the address's or its network's
    std::optional<throttle::Key> name_;
    throttle::Familiarity::Source source_;  // as the name's familiarity knows sources
    std::optional<throttle::Key> pair_;     // (user name, device id), when counted
    bool countedName_ = false;
    std::optional<throttle::Key> unjudged_;  // the key counted in the window of the unjudged
    // The window each was counted in (Throttle::Taken::window).
    std::uint64_t addressWindow_ = 0;
    std::uint64_t countWindow_ = 0;  // the name's or the pair's
    std::uint64_t unjudgedWindow_ = 0;
    std::optional<platform::Clock::duration> refused_;
  };

  // `door` names the door in the full table's line ("sign-in", "installer", "admin", "release",
  // "webhook"); `warning` is the WARN message of a key reaching its limit and of the refusal
  // tallies ("too many failed sign-ins"); `log` writes the tallies (the door's component).
  CredentialThrottle(std::string door, std::string warning, logging::Logger log);
  CredentialThrottle(std::string door, std::string warning, logging::Logger log, Options options);
  // Logs the tallies still open.
  ~CredentialThrottle();
  CredentialThrottle(const CredentialThrottle&) = delete;
  CredentialThrottle& operator=(const CredentialThrottle&) = delete;

  // An attempt of the client at `ip` (for `userName` on `deviceId`, when given) about to check
  // its credential: refused, counting nothing (and the request's "request" line lowered to
  // DEBUG unless it is its address's first refusal in the minute), or counted as a failure
  // now. `log` is the request's logger; `ctx` the request's (the lookup's store budget).
  Attempt attempt(const platform::Context& ctx, std::string_view ip, std::string_view userName,
                  std::string_view deviceId, const logging::Logger& log);
  // The same without a device id (the token doors, the installer).
  Attempt attempt(const platform::Context& ctx, std::string_view ip, std::string_view userName,
                  const logging::Logger& log) {
    return attempt(ctx, ip, userName, {}, log);
  }
  // Gives back an attempt that was never judged (Emby could not answer, the client went away):
  // it stays counted in its address's window of attempts never judged alone.
  void forgive(const Attempt& attempt);
  // An attempt whose credential was judged wrong: it stays counted, but not as one never judged.
  void judgedWrong(const Attempt& attempt);
  // Gives back an attempt whose credential proved right. With a user name, its address and
  // device id are known to the name from now on; without one (a token door), its address has
  // proved the door's credential.
  void signedIn(const Attempt& attempt);
  // A token door's judgement of the token a request presented (tokenLetsIn). Whether its
  // address is refused is decided first, by the same steps whatever the token, so that nothing
  // a guesser sees of a refusal, its time included, depends on the token sent: only where the
  // address is not refused is `right` asked (the token compared). A wrong token is then counted
  // as attempt() counts it (its address's limit reached said through `requestLog`, made only
  // then); a right one counts nothing and proves its address as signedIn does. Counting a right
  // one would take from its address's ten: eleven of Radarr's calls at once would have the
  // eleventh refused.
  struct TokenJudgement {
    // How much longer the address is refused (said as any refusal); nothing when it was not.
    std::optional<platform::Clock::duration> refused;
    bool right = false;
  };
  TokenJudgement judgeToken(const platform::Context& ctx, std::string_view ip,
                            const std::function<bool()>& right,
                            const std::function<logging::Logger()>& requestLog);
  // The client at `ip` proved the door's credential in another way (the admin door: a console
  // session): kept room for as signedIn keeps it.
  void proved(std::string_view ip);
  // Reads the addresses the store keeps for this door (Options::proofs): room is kept for them
  // from now on, beside those proven here. Start-up calls it before serving, then once a minute.
  // The store's error, what was known kept; nothing to do without a store.
  platform::Status loadProven(const platform::Context& ctx);
  // An attempt refused before anything about it was heard (a user name longer than
  // kMaxUserNameBytes): counted against no limit, tallied with the refusals of its address so
  // that a flood of them costs the log a bounded number of lines.
  void unheard(const platform::Context& ctx, std::string_view ip);

  // Logs the tallies whose minute has ended, and the full table's line when due (their own
  // thread does it with the steady clock).
  void flushRefusals();
  // The keys held now, per kind (tests, benchmarks).
  struct Sizes {
    std::size_t addresses = 0;
    std::size_t names = 0;
    std::size_t devices = 0;
    std::size_t unjudged = 0;
    std::size_t refusals = 0;
    std::size_t proven = 0;
    std::size_t familiar = 0;  // the cache of what names know: its names and keys
    // `names` is the strangers' count of every door that shares it (StrangerCount).
  };
  Sizes sizes() const;
  // The keys held now, of every kind.
  std::size_t keys() const;

 private:
  // What the user name `name` (its key `key`) knows of `source`: from the cache, else from the
  // store (lookup).
  // A lookup that fails is logged through `log`: at WARN once a window, else at DEBUG.
  throttle::Familiarity::Known familiar(const platform::Context& ctx, std::string_view name,
                                        const throttle::Key& key,
                                        const throttle::Familiarity::Source& source,
                                        const logging::Logger& log);
  // Counts one refusal in the tally of `client` (`own`: as itself whatever its network holds),
  // and one refused by a full table when `full`; lowers the request line unless it is the first
  // of the address's minute.
  void noteRefusal(const platform::Context& ctx, const throttle::Client& client, bool own,
                   bool full);
  // Says that `client`'s address (or its network, as `taken` counted it) reached its limit.
  void sayReached(const logging::Logger& log, const throttle::Client& client,
                  const throttle::Throttle::Taken& taken) const;
  // Whether the address proved the door's credential; that it did.
  bool proven(const throttle::Key& address) const;
  void proved(const throttle::Client& client);
  // A proven address on its way to the store.
  struct ProvenRow {
    throttle::Key key;
    std::string address;  // its counted form
    throttle::Proven::Write write = throttle::Proven::Write::kAdd;
  };
  // Writes one batch of them (Options::proofs); a failed one is written again at its next proof.
  platform::Status writeProven(const platform::Context& ctx, std::vector<ProvenRow>& rows);
  void unkept(const std::vector<ProvenRow>& rows);
  // What is to be logged of the refusals, decided under the lock and written after it.
  struct Unsaid {
    long long addresses = 0;
    long long refused = 0;
  };
  struct Lines {
    std::optional<Unsaid> summary;  // of a window that has ended, said first
    std::vector<throttle::RefusalTally::Tally> tallies;
    std::optional<Unsaid> last;     // what no line said when the throttle goes
    std::optional<long long> full;  // refused by a full table, to be said
  };
  // Under refusalsMu_: ends the lines' window when it is over (its unsaid refusals to `out`).
  void rollLines(platform::Clock::time_point now, Lines& out);
  // Under refusalsMu_: whether one more line may be said in this window (counting it).
  bool takeLine(platform::Clock::time_point now, Lines& out);
  // Under refusalsMu_: which ended tallies get a line, the others added to the window's unsaid.
  void sortTallies(std::vector<throttle::RefusalTally::Tally>&& ended,
                   platform::Clock::time_point now, Lines& out);
  // When the unsaid refusals of this window are due to be said; nothing when there are none.
  std::optional<platform::Clock::time_point> unsaidDue() const;
  // Under refusalsMu_: the full table's refusals to `out` when their line is due (`always`: at
  // the end, whenever).
  void sayFull(platform::Clock::time_point now, Lines& out, bool always = false);
  void logLines(const Lines& lines) const;
  void flushLoop(const std::stop_token& stop);
  platform::Clock::time_point now() const;

  std::string door_;
  std::string warning_;
  logging::Logger log_;
  Options opts_;
  throttle::Throttle addresses_;
  // Failures per user name from sources it does not know: the door's own, or the count it
  // shares (Options::strangers).
  throttle::Throttle ownNames_;
  throttle::Throttle& names_;
  // Failures per (user name, device id) from a device id it knows at an address it does not.
  throttle::Throttle devices_;
  // Attempts per address that were never judged (or are under way).
  throttle::Throttle unjudged_;
  mutable std::mutex provenMu_;
  throttle::Proven proven_;
  mutable std::mutex familiarMu_;
  throttle::Familiarity familiar_;
  platform::Clock::time_point lookupWarnAfter_{};  // when a failed lookup is said at WARN again

  mutable std::mutex refusalsMu_;
  std::condition_variable_any refusalsChanged_;
  throttle::RefusalTally refusals_;
  platform::Clock::time_point linesFrom_{};  // the lines' window began
  std::size_t lines_ = 0;                    // said within it
  Unsaid unsaid_;                            // refusals within it no line of their own said
  long long fullUnsaid_ = 0;                 // refused by a full table since its last line
  platform::Clock::time_point fullSayAt_{};  // its next line, at the soonest
  bool fullBegan_ = false;                   // the flusher is to look at fullSayAt_
  // Started with the first refusal; stopped before the tally goes.
  std::jthread flusher_;
  // With Options::proofs: where proven addresses wait for the store. Last: gone (its rows
  // written) before anything its writes use.
  std::unique_ptr<Bookkeeping::Lane<ProvenRow>> provenLane_;
};

// The strangers' count per user name that the sign-in doors share, so that a name's thirty a
// minute hold for the television's door and the installer's together. Start-up builds one and
// hands it to both doors' areas (Options::strangers); it outlives them. Counted with the
// options' nameLimit, window, maxKeys, reserveKeys, perNetwork and clock.
class StrangerCount {
 public:
  StrangerCount() : StrangerCount(CredentialThrottle::Options{}) {}
  explicit StrangerCount(const CredentialThrottle::Options& options);
  StrangerCount(const StrangerCount&) = delete;
  StrangerCount& operator=(const StrangerCount&) = delete;

 private:
  friend class CredentialThrottle;
  throttle::Throttle names_;
};

// The store's sign-in records as a sign-in door reads them: Store::SignInSources and
// SignInNames on the request's store budget (Gateway::storeCall). None without a store.
CredentialThrottle::Records signInRecordsOf(const Gateway& gateway, store::Store* store);

// A sign-in door's options: the store's sign-in records (signInRecordsOf) and the strangers'
// count it shares, with the keys of each kind the gateway says (Gateway::doorKeys).
CredentialThrottle::Options signInDoorOptions(const Gateway& gateway, store::Store* store,
                                              StrangerCount& strangers);
// A token door's options: its proven addresses kept in the store, read on a budget of their own
// (Gateway::storeCall) and written on the gateway's book-keeping, with the keys of each kind the
// gateway says. Nothing is kept without a store.
CredentialThrottle::Options tokenDoorOptions(Gateway& gateway, store::Store* store);

// Sets Retry-After to the refusal's remaining seconds (rounded up, at least 1).
void setRetryAfter(platform::http::ResponseWriter& w, platform::Clock::duration refused);

// A token door's judgement of the token a request presented against the configured one
// (CredentialThrottle::judgeToken). An address past its limit is refused (429) whatever it sent,
// the right token included, before the token is compared; elsewhere the token is compared in
// constant time: a wrong one is counted, and 401 with `wrongToken`; the right one is not counted
// and proves the address, for which room is kept in a full table from then on. True when the
// request may go on; otherwise its answer is written.
bool tokenLetsIn(CredentialThrottle& tokens, const Gateway& gateway,
                 platform::http::ResponseWriter& w, const platform::http::Request& req,
                 std::string_view presented, std::string_view configured,
                 std::string_view wrongToken);

}  // namespace halvo::api
