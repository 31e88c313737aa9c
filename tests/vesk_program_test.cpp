// The vesk as a core sees it: the real binary, a temporary home, pipes.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "identity/key.h"
#include "support/relay_certs.h"
#include "support/test_core.h"
#include "support/test_files.h"
#include "support/vesk_process.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::VeskProcess;

// Gives each test its own temporary directory, and helpers that start a vesk or a relay inside it.
// Processes that a test holds in local variables end before TearDown runs, while the relay is a
// member and has to be stopped there.
class Vesk : public ::testing::Test {
 protected:
  // The home is named but not created, so tests can see whether the vesk creates it and can put
  // something else in its place.
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-proc-XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array
    // and not a literal.
    dir_ = mkdtemp(tmpl);
    home_ = dir_ / "home";
  }
  void TearDown() override {
    // Stops the relay before its certificate files are removed with the directory.
    relay_.reset();
    fs::remove_all(dir_);
  }

  // Starts a vesk on the test's home and reads its "ready" line.
  std::unique_ptr<VeskProcess> start() {
    // Relays are switched off, so "ready" does not wait for one. VeskProcess drops inherited relay
    // settings, so the caller's environment cannot change this.
    auto p = std::make_unique<VeskProcess>(std::vector<std::string>{home_.string()},
                                           std::map<std::string, std::string>{{"QUORVANE_VESK_RELAY", "0"}});
    // A second start overwrites `ready_`, so a test that compares two starts has to copy the first
    // line. It is null when no line came in time.
    ready_ = p->read_json();
    return p;
  }

  // Builds the expected "ticket" result from the latest ready line; start() must have read one
  // first.
  Value ticket_result() const { return Value{{"id", ready_["id"]}, {"ticket", ready_["ticket"]}}; }

  // Starts quorvane-relay on loopback with a test certificate (`relay_cert_`); its URL,
  // or nothing (and a failure) when it did not start.
  std::optional<std::string> start_relay() {
    relay_cert_ = quorvane::testing::write_test_cert(dir_ / "cert", {"127.0.0.1"});
    // Port 0 leaves the choice of a free port to the system, so the real number has to be read
    // from the relay's first output line.
    relay_ = std::make_unique<VeskProcess>(
        std::vector<std::string>{"--cert", relay_cert_.cert_file, "--key", relay_cert_.key_file, "--listen",
                                 "127.0.0.1", "--port", "0", "--stun-ports", "0"},
        std::map<std::string, std::string>{}, "", std::string(VESK_BINARY_DIR) + "/src/relay/quorvane-relay");
    const auto listening = relay_->read_line();
    // The prefix test also covers a relay that printed something else, such as an error, before
    // the port is cut out of the line.
    if (!listening || listening->rfind("listening on 127.0.0.1:", 0) != 0) {
      ADD_FAILURE() << "the relay did not start: " << relay_->stderr_text();
      return std::nullopt;
    }
    return "https://127.0.0.1:" + listening->substr(listening->rfind(':') + 1) + "/";
  }

  fs::path dir_, home_;
  // The ready line of the latest start().
  Value ready_;
  quorvane::testing::TestCert relay_cert_;
  // Null unless the test called start_relay().
  std::unique_ptr<VeskProcess> relay_;
};

TEST_F(Vesk, WithoutAHomeItReportsItsUsageAndCreatesNothing) {
  // Runs in the empty test directory, so a file created relative to the working directory would
  // show in the last check.
  VeskProcess p({}, {}, dir_.string());
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_EQ(p.stderr_text(), "Error: quorvane-vesk <home>\n");
  EXPECT_EQ(p.rest_of_stdout(), "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// Both options must win over the usual start, which would take the argument as a home and create
// it.
TEST_F(Vesk, HelpAndVersionPrintAndTouchNoDirectory) {
  for (const char* arg : {"--help", "--version"}) {
    VeskProcess p({arg}, {}, dir_.string());
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(p.rest_of_stdout().find("quorvane-vesk"), std::string::npos) << arg;
    EXPECT_TRUE(fs::is_empty(dir_)) << arg;
  }
  // The help names every op, the settings and where the guide is.
  VeskProcess help({"--help"}, {}, dir_.string());
  EXPECT_EQ(help.wait_exit(), 0);
  const std::string text = help.rest_of_stdout();
  // The spaces around the op names match their entries in the list of ops, so a passing mention
  // inside a sentence does not count.
  for (const char* said : {"  ticket ", "  send ", "  feed.append ", "  feed.heads ", "  feed.follow ", "  feed.unfollow ",
                           "  feed.status ", "  feed.read ", "  net.status ", "QUORVANE_VESK_RELAY ",
                           "QUORVANE_VESK_RELAY_URLS", "QUORVANE_VESK_RELAY_CA", "SPDLOG_LEVEL", "docs/"}) {
    EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
  }
}

// Pins the full text on standard error, and that standard output stays empty, so a core never sees
// a half-made "ready". With a relay list of one good and one bad URL, the report names the bad
// one, trimmed of the space after the comma.
TEST_F(Vesk, StartUpFailuresEndWithStatus1AndTheReport) {
  const struct {
    const char* what;
    // Puts the home into the broken state before the vesk starts; it is given a path where nothing
    // exists.
    std::function<void(const fs::path&)> prepare;
    std::string report;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"a short key",
       [](const fs::path& h) {
         fs::create_directories(h);
         std::ofstream(h / "vesk.key") << "short";
       },
       "Error: vesk.key is short\n"},
      {"an empty key",
       [](const fs::path& h) {
         fs::create_directories(h);
         std::ofstream(h / "vesk.key");
       },
       "Error: vesk.key is short\n"},
      {"an unreadable key", [](const fs::path& h) { fs::create_directories(h / "vesk.key"); },
       "Error: Is a directory\n"},
      {"a home that is a file", [](const fs::path& h) { std::ofstream(h) << "x"; }, "Error: Not a directory\n"},
      {"a relay URL that is not https",
       [](const fs::path&) {},
       "Error: QUORVANE_VESK_RELAY_URLS: not an https URL: http://relay.example\n",
       {{"QUORVANE_VESK_RELAY_URLS", "https://relay.example, http://relay.example"}}},
      {"a relay URL that does not parse",
       [](const fs::path&) {},
       "Error: QUORVANE_VESK_RELAY_URLS: not an https URL: https://\n",
       {{"QUORVANE_VESK_RELAY_URLS", "https://"}}},
      {"an unreadable relay CA bundle",
       [](const fs::path&) {},
       "Error: QUORVANE_VESK_RELAY_CA: cannot read /nonexistent/ca.pem\n\nCaused by:\n    No such file or directory\n",
       {{"QUORVANE_VESK_RELAY_URLS", "https://relay.example"}, {"QUORVANE_VESK_RELAY_CA", "/nonexistent/ca.pem"}}},
  };
  for (const auto& c : cases) {
    // The cases share one path and leave different things there, a directory or a plain file, so
    // it is cleared before the next one is prepared.
    fs::remove_all(home_);
    c.prepare(home_);
    VeskProcess p({home_.string()}, c.env);
    // Waits for the exit first, so that the reads below run to the end of the output and not to
    // their short time limit.
    EXPECT_EQ(p.wait_exit(), 1) << c.what;
    EXPECT_EQ(p.stderr_text(), c.report) << c.what;
    EXPECT_EQ(p.rest_of_stdout(), "") << c.what;
  }
}

TEST_F(Vesk, TheFirstLineIsReadyWithTheMachineIdAndItsTicket) {
  auto p = start();
  ASSERT_TRUE(ready_.is_object());
  EXPECT_EQ(ready_["op"], "ready");
  // Loads the key from the home itself, so the announced id is checked against the file and not
  // just against the ticket, which came from the same line.
  const auto key = load_key(home_);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(ready_["id"], key->id_text());
  auto ticket = read_ticket(ready_["ticket"].get<std::string>());
  ASSERT_TRUE(ticket.ok());
  EXPECT_EQ(ticket->id, key->public_key());

  // Members come out as "id", "op", "ticket"; a second start keeps the same id.
  p->close_stdin();
  // The first vesk must be gone before the second start, because a running one keeps the home to
  // itself.
  EXPECT_EQ(p->wait_exit(), 0);
  auto again = start();
  EXPECT_EQ(ready_["id"], key->id_text());
}

TEST_F(Vesk, TheReadyTicketNamesTheDirectAddressesWithTheBoundPort) {
  auto p = start();
  auto ticket = read_ticket(ready_["ticket"].get<std::string>());
  ASSERT_TRUE(ticket.ok());
  bool loopback = false;
  for (const auto& a : ticket->addresses) {
    // Null for an address of another kind; the assertion stops the test before it is dereferenced.
    const auto* ip = std::get_if<net::SocketAddress>(&a);
    ASSERT_NE(ip, nullptr) << "no relay is configured, so only direct addresses";
    // Port 0 would mean that the ticket carried the requested port and not the one the system
    // gave.
    EXPECT_NE(ip->port, 0);
    if (ip->family == net::SocketAddress::Family::kIpv4 && ip->bytes[0] == 127) loopback = true;
  }
  EXPECT_TRUE(loopback);
}

// Without the "0", a relay URL that is not https or a CA file that is missing ends the start with
// an error, as the start-up failure cases show. Here neither may even be reported.
TEST_F(Vesk, RelaysOffIgnoreTheRelayListEvenWhenItIsBad) {
  VeskProcess p({home_.string()}, {{"QUORVANE_VESK_RELAY", "0"},
                                   {"QUORVANE_VESK_RELAY_URLS", "ftp://nowhere"},
                                   {"QUORVANE_VESK_RELAY_CA", "/nonexistent/ca.pem"}});
  EXPECT_EQ(p.read_json(std::chrono::seconds(5))["op"], "ready");
}

TEST_F(Vesk, EveryRelaySettingStartsAtOnceWhileNoRelayIsConfigured) {
  // nullptr stands for the variable not being set at all, which differs from an empty value. The
  // list type is spelled out because it cannot be deduced from a mix of strings and nullptr.
  for (const char* value : std::initializer_list<const char*>{"0", "00", "false", "off", "", nullptr}) {
    std::map<std::string, std::string> env;
    if (value) env["QUORVANE_VESK_RELAY"] = value;
    // The home is reused from round to round; this works because the destructor kills the process
    // and waits for it before the next one starts.
    VeskProcess p({home_.string()}, env);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(p.read_json(std::chrono::seconds(5))["op"], "ready") << (value ? value : "unset");
    // Five seconds is well below the wait of about 15 that an unreachable relay causes, so a start
    // that waited for one would fail.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// An unreadable ticket also gives false, so a false result says something about relays only when
// the ticket is known to be good.
bool names_a_relay(const Value& ready) {
  const auto ticket = read_ticket(ready["ticket"].get<std::string>());
  if (!ticket) return false;
  for (const auto& a : ticket->addresses) {
    if (std::holds_alternative<net::RelayUrl>(a)) return true;
  }
  return false;
}

TEST_F(Vesk, AnUnreachableHomeRelayDelaysReadyByTheWaitAndLeavesItOutOfTheTicket) {
  // Port 1 on loopback refuses every connection, so the relay is never reached.
  VeskProcess p({home_.string()}, {{"QUORVANE_VESK_RELAY_URLS", "https://127.0.0.1:1/"}});
  // The clock starts just after the process does, so the measured time can fall slightly short of
  // the real wait.
  const auto started = std::chrono::steady_clock::now();
  const Value ready = p.read_json(std::chrono::seconds(30));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(ready["op"], "ready") << ready;
  // The lower bound shows that the vesk did wait for the relay, the upper one that it gave up. The
  // read limit of 30 seconds lies beyond both, so it cannot cut the measurement short.
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_FALSE(names_a_relay(ready)) << ready;
}

TEST_F(Vesk, AReachableHomeRelayIsNamedInTheReadyTicket) {
  const auto relay_url = start_relay();
  ASSERT_TRUE(relay_url);
  const std::string& url = *relay_url;
  const auto& cert = relay_cert_;

  // The relay's own certificate file serves as the CA bundle.
  VeskProcess p({home_.string()}, {{"QUORVANE_VESK_RELAY_URLS", url}, {"QUORVANE_VESK_RELAY_CA", cert.cert_file}});
  const auto started = std::chrono::steady_clock::now();
  const Value ready = p.read_json(std::chrono::seconds(30));
  ASSERT_EQ(ready["op"], "ready") << ready;
  // Being ready this soon shows that the relay was reached, not waited for until the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const auto ticket = read_ticket(ready["ticket"].get<std::string>());
  ASSERT_TRUE(ticket.ok());
  // Looks the URL up by its exact text, so the ticket must carry it in the form start_relay()
  // returned.
  EXPECT_EQ(ticket->addresses.count(net::TransportAddress(net::RelayUrl{url})), 1u) << ready;

  // A relay that the CA bundle does not vouch for is never reached.
  const auto other = quorvane::testing::write_test_cert(dir_ / "other", {"127.0.0.1"});
  // Uses a home of its own, since `p` is still running and holds the first one. The relay and its
  // URL are the same, so the CA bundle is what makes the difference.
  VeskProcess q({(dir_ / "q").string()},
                {{"QUORVANE_VESK_RELAY_URLS", url}, {"QUORVANE_VESK_RELAY_CA", other.cert_file}});
  // The long limit leaves room for the full wait, because a relay that is refused counts as not
  // reached.
  const Value untrusted = q.read_json(std::chrono::seconds(30));
  ASSERT_EQ(untrusted["op"], "ready") << untrusted;
  EXPECT_FALSE(names_a_relay(untrusted)) << untrusted;
}

// A ticket text of `ticket`'s machine with only its direct addresses.
std::string direct_only(const std::string& ticket) {
  auto t = read_ticket(ticket);
  if (!t) return "";
  // Custom addresses are removed along with relay URLs; socket addresses alone remain.
  std::erase_if(t->addresses, [](const net::TransportAddress& a) { return !std::holds_alternative<net::SocketAddress>(a); });
  return write_ticket(*t);
}

// Runs two machines over one relay. A first reaches B by id, then follows it with a ticket whose
// direct addresses go stale when B restarts, and must still deliver a send and catch up on B's
// feed.
TEST_F(Vesk, AMachineThatMovedIsReachedByItsIdAloneAndWithItsOldTicket) {
  using namespace std::chrono_literals;
  using quorvane::testing::TestCore;
  const auto relay_url = start_relay();
  ASSERT_TRUE(relay_url);
  const std::string& url = *relay_url;
  const auto& cert = relay_cert_;
  const std::map<std::string, std::string> env{{"QUORVANE_VESK_RELAY_URLS", url},
                                               {"QUORVANE_VESK_RELAY_CA", cert.cert_file}};
  const std::string b_home = (dir_ / "b").string();
  // Held by pointer because B is stopped and started again on the same home, which keeps its id,
  // while A runs throughout.
  auto b = std::make_unique<TestCore>(std::vector<std::string>{b_home}, env);
  TestCore a({(dir_ / "a").string()}, env);
  ASSERT_FALSE(b->id().empty());
  ASSERT_FALSE(a.id().empty());
  // Plays both cores: writes the send on A, answers the request that arrives at B, and returns A's
  // answer. It refers to `b` itself, so after the restart it uses the new process. With nothing
  // arriving it takes up to 30 seconds, 15 for each wait, and returns null.
  auto send = [&](const std::string& ticket, const std::string& id) {
    // The body is plain text and not JSON, so B's test core cannot take it for a "feed.allow"
    // question and keeps the request for the wait below.
    a.process.write_line(json::write(Value{{"body", id}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
    const Value request = b->next([](const Value& l) { return l.contains("op") && l["op"] == "request"; }, 15s);
    // Answers with the id that B's vesk gave the request, which is separate from the id A's core
    // chose.
    if (request.is_object()) b->process.write_line(json::write(Value{{"id", request["id"]}, {"result", "seen"}}));
    return a.next([&](const Value& l) { return l.contains("id") && l["id"] == id; }, 15s);
  };

  // The machine id alone: B is found through its record at the relay.
  net::EndpointAddress id_only{};
  ASSERT_TRUE(hex_decode_into(b->id(), id_only.id, HexDigits::kLower));
  const Value by_id = send(write_ticket(id_only), "by-id");
  ASSERT_EQ(by_id["result"], "seen") << by_id;
  const Value status = a.op(Value{{"op", "net.status"}});
  // Shows that the route really came from a lookup and not from something A already knew.
  EXPECT_EQ(status["result"]["machines"][b->id()]["source"], "lookup") << status;
  EXPECT_TRUE(status["result"]["machines"][b->id()]["record_age"].is_number()) << status;

  // A follows B with B's old ticket, direct addresses only; then B restarts on a new port.
  const std::string old_ticket = direct_only(b->ready_ticket());
  ASSERT_TRUE(a.op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", old_ticket}}).contains("result"));
  ASSERT_TRUE(b->op(Value{{"op", "feed.append"}, {"m", "q"}, {"k", "value"}, {"node", "n"}, {"body", "one"}}).contains("result"));
  // Waits until the first entry has reached A, so that following is known to work before B goes
  // away.
  EXPECT_TRUE(a.event("feed.new", 30s).is_object());
  // The old B has to end first: a plain assignment would construct the new process while the old
  // one still held the home.
  b.reset();
  b = std::make_unique<TestCore>(std::vector<std::string>{b_home}, env);
  // With the same port the old ticket would still be correct and the rest of the test would prove
  // nothing.
  ASSERT_NE(direct_only(b->ready_ticket()), old_ticket) << "B listens on another port now";
  // The second entry is appended while A's route is stale, so a head of 2 at A can only come from
  // following resumed after the restart.
  ASSERT_TRUE(b->op(Value{{"op", "feed.append"}, {"m", "q"}, {"k", "value"}, {"node", "n"}, {"body", "two"}}).contains("result"));

  // The old ticket reaches B again: a "send", and the follower resumes.
  const auto restarted = std::chrono::steady_clock::now();
  bool answered = false;
  for (int n = 0; !answered && std::chrono::steady_clock::now() - restarted < 60s; ++n) {
    // A new id for each attempt keeps a late answer to an earlier send from being taken for the
    // current one.
    answered = send(old_ticket, "old-" + std::to_string(n)).contains("result");
    if (!answered) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(answered) << "a send with the old ticket";
  const auto sent_after = std::chrono::steady_clock::now() - restarted;
  Value heads;
  // Measured from the same moment as the sends, so the time they took counts towards these 90
  // seconds.
  while (std::chrono::steady_clock::now() - restarted < 90s) {
    heads = a.op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"];
    // The head may be missing or still 1 from before the restart, so it is polled until both
    // entries are in.
    if (heads.contains(b->id()) && heads[b->id()] == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(heads[b->id()], 2) << heads;
  // Printed for information; the times themselves are not asserted.
  std::printf("old ticket: send answered %.1f s and following resumed %.1f s after B restarted\n",
              std::chrono::duration<double>(sent_after).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
}

TEST_F(Vesk, TicketAnswersEchoTheIdWhateverItIs) {
  auto p = start();
  const Value ids[] = {Value(), Value(7), Value{{"x", Value::array({1})}}, Value("in-1"), Value(-2.5)};
  // The first question has no "id" and must be answered with a null one, the first entry of `ids`.
  // The loop therefore starts at 1.
  p->write_line("{\"op\":\"ticket\"}");
  for (std::size_t i = 1; i < std::size(ids); ++i) p->write_line(json::write(Value{{"id", ids[i]}, {"op", "ticket"}}));
  for (const auto& id : ids) {
    const std::string line = *p->read_line();
    // Compares the raw text, so the order of members and the way numbers are written are checked
    // too, and the answers must come in the order of the questions.
    EXPECT_EQ(line, json::write(Value{{"id", id}, {"result", ticket_result()}}));
  }
}

TEST_F(Vesk, LinesEndAtLfOrCrLfAndTheLastNeedsNoLf) {
  auto p = start();
  // Sends three endings in one write: CR LF, LF, and nothing but the end of input after a line
  // padded with spaces. write() is used because write_line() would add an LF.
  p->write("{\"id\":1,\"op\":\"ticket\"}\r\n{\"id\":2,\"op\":\"ticket\"}\n  {\"id\":3,\"op\":\"ticket\"}  ");
  p->close_stdin();
  for (int id : {1, 2, 3}) EXPECT_EQ(p->read_json()["id"], id);
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_EQ(p->rest_of_stdout(), "");
}

TEST_F(Vesk, ASecondArgumentIsIgnored) {
  VeskProcess p({home_.string(), "extra"}, {{"QUORVANE_VESK_RELAY", "0"}});
  EXPECT_EQ(p.read_json()["op"], "ready");
  // The vesk inherits the test's working directory here, so a second home would appear under this
  // relative path.
  EXPECT_FALSE(fs::exists("extra"));
}

TEST_F(Vesk, LinesItCannotServeGetNoAnswerAndTheNextIsServed) {
  auto p = start();
  for (const char* line :
       {"", "not json", "{\"op\":\"ticket\"} {\"op\":\"ticket\"}", "42", "[1,2]", "{\"id\":\"a\",\"op\":\"Ticket\"}",
        "{\"id\":\"a\"}", "{\"id\":\"in-9\",\"result\":1}", "{\"id\":5,\"op\":7}"}) {
    p->write_line(line);
  }
  p->write_line("{\"id\":\"next\",\"op\":\"ticket\"}");
  // Answers come in order, so finding "next" first shows that none of the lines above was
  // answered.
  EXPECT_EQ(p->read_json()["id"], "next");

  // Each ignored line is named on standard error, with why.
  const std::string log = p->stderr_text();
  // Samples the different reasons, not one message for each line sent. The last shows that an
  // answer's content is left out of the log and replaced by an ellipsis.
  for (const char* said :
       {"ignored a line from the core (it is empty; no answer is written)",
        "ignored a line from the core (it is not one JSON text; no answer is written): not json",
        "(its op \"Ticket\" is not one this vesk knows; no answer is written): {\"id\":\"a\",\"op\":\"Ticket\"}",
        "(it has no \"op\"; no answer is written): 42",
        "(no question waits for this answer: too late, or not an id this vesk asked with; no answer is written): "
        "{\"id\":\"in-9\",…}"}) {
    EXPECT_NE(log.find(said), std::string::npos) << said << "\n" << log;
  }
}

TEST_F(Vesk, AFloodOfIgnoredLinesLeavesAFewWarningsAndTheCountOfTheRest) {
  auto p = start();
  std::string flood;
  for (int i = 0; i < 5000; ++i) flood += "{\"id\":" + std::to_string(i) + ",\"op\":\"feed.apend\"}\n";
  p->write(flood);
  // Its answer comes after the whole flood has been read, so the log can be counted then.
  p->write_line("{\"id\":\"next\",\"op\":\"ticket\"}");
  EXPECT_EQ(p->read_json()["id"], "next");
  const std::string log = p->stderr_text();
  std::size_t warnings = 0;
  // Moves one character past each match so that the search goes on. A warning contains the
  // misspelt op twice, once by name and once in the quoted line, so ten warnings count as 20.
  for (std::size_t at = 0; (at = log.find("feed.apend", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 20u) << "ten warnings a minute at most, each naming the op and showing the line";
}

TEST_F(Vesk, ALineLongerThanTheReadBufferIsServed) {
  auto p = start();
  const std::string big(9 * 1024 * 1024, 'x');
  p->write_line(json::write(Value{{"id", big}, {"op", "ticket"}}));
  // The id comes back whole, which puts a line of over 9 MiB through the output as well; hence the
  // longer limit.
  EXPECT_EQ(p->read_json(std::chrono::seconds(30))["id"], big);
}

TEST_F(Vesk, BytesThatAreNotUtf8EndTheInputAfterTheLinesBefore) {
  auto p = start();
  // The second line holds a lone 0xff byte. The third is valid but must stay unanswered, because
  // input ends at the bad bytes.
  p->write("{\"id\":1,\"op\":\"ticket\"}\n{\"id\":\"\xff\",\"op\":\"ticket\"}\n{\"id\":3,\"op\":\"ticket\"}\n");
  EXPECT_EQ(p->read_json()["id"], 1);
  // Standard input is still open here, so the vesk has to end by itself, and with the status of a
  // normal end of input.
  EXPECT_EQ(p->wait_exit(), 0);
  EXPECT_EQ(p->rest_of_stdout(), "");
}

TEST_F(Vesk, ACoreThatClosesTheOutputLeavesTheVeskRunningUntilInputEnds) {
  auto p = start();
  p->close_stdout();
  // The answers to these lines go to a pipe that nobody reads any more, so writing them fails or
  // raises SIGPIPE, which the vesk has to survive.
  for (int i = 0; i < 100; ++i) p->write_line("{\"id\":1,\"op\":\"ticket\"}");
  ::usleep(200'000);
  // The pause above gives the vesk time to meet those failed writes; asked at once, it might look
  // alive simply because it had not tried yet.
  EXPECT_TRUE(p->running());
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Vesk, TheEndOfInputEndsTheVeskWithStatus0) {
  auto p = start();
  EXPECT_EQ(ready_["op"], "ready");
  p->close_stdin();
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Vesk, ASecondVeskOnTheSameHomeStopsAtStartUpAndLeavesTheFirstAlone) {
  auto first = start();
  ASSERT_EQ(ready_["op"], "ready");
  VeskProcess second({home_.string()}, {{"QUORVANE_VESK_RELAY", "0"}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Error: another vesk is using this home\n");
  first->write_line(R"({"id":1,"op":"ticket"})");
  // The first vesk must keep serving with the same ticket, so the failed start changed nothing for
  // it.
  EXPECT_EQ(first->read_json(), (Value{{"id", 1}, {"result", ticket_result()}}));

  // The lock goes with the process, however it ends.
  ::kill(first->pid(), SIGKILL);
  // Reaps the killed process, so that the third start cannot run into a first one that is still
  // ending. SIGKILL gives it no chance to clean up after itself.
  first->wait_exit();
  auto third = start();
  EXPECT_EQ(ready_["op"], "ready");
}

TEST_F(Vesk, AKeyFileOthersCanReadIsUsedWithAWarning) {
  // The returned process is a temporary, so it is killed and waited for at the end of this
  // statement, which frees the home for the next start.
  start();  // creates the key
  EXPECT_EQ(fs::status(home_ / "vesk.key").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  // A copy, because the next start() overwrites `ready_`.
  const Value first_ready = ready_;
  // Adds the two read bits to mode 600, which gives the 644 that the warning quotes.
  fs::permissions(home_ / "vesk.key", fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  auto p = start();
  EXPECT_EQ(ready_["id"], first_ready["id"]);
  p->close_stdin();
  // After the exit the read below reaches the end of standard error, so the warning cannot be
  // missed for arriving late.
  p->wait_exit();
  EXPECT_NE(p->stderr_text().find("vesk.key can be read by other users of this machine (mode 644)"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
