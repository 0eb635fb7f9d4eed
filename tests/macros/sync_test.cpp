#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <ostream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "macros/aside.h"
#include "macros/changes.h"
#include "macros/on_disk.h"
#include "macros/printers.h"
#include "macros/macros.h"
#include "macros/sync.h"
#include "macros/texts.h"
#include "peer/account_server.h"
#include "store/local_json.h"
#include "server/account_fixture.h"
#include "core/atomic_file.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace varnel::overlay::macros {
namespace {

using nlohmann::json;
using server::testing::AgainstServer;
using server::testing::kHttp;

constexpr const char* kPath = "/api/v1/agent/macros";
constexpr auto kPatience = std::chrono::seconds(30);

Macro named(std::string name, uint32_t wait_ms = 1) { return Macro{std::move(name), {Step{Step::Wait{wait_ms}}}}; }
json as_json(const Macro& m) { return json::parse(write_macro(m).dump()); }
json as_json(const MacroList& list) {
  json out = json::array();
  for (const Macro& m : list) out.push_back(as_json(m));
  return out;
}
MacroList names(const std::vector<std::string>& ns) {
  MacroList out;
  for (const auto& n : ns) out.push_back(named(n));
  return out;
}

class MacroSync : public AgainstServer {
 protected:
  void SetUp() override {
    AgainstServer::SetUp();
    if (HasFatalFailure()) return;
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    key_ = account_key(*account);
    server_->clear_requests();
  }

  // No save of this test reaches the next one's folder.
  void TearDown() override {
    flush_saves();
    AgainstServer::TearDown();
  }

  server::SessionOptions options() const { return {.http = http_}; }

  core::Result<std::optional<MacroList>> pass() { return sync_pass(options()); }

  server::HttpOptions http_ = kHttp;

  // The file as a save from the overlay left it.
  void saved_locally(MacroList list, int64_t synced_ms, bool dirty = true, std::string account = "") {
    Saved s;
    s.macros = std::move(list);
    s.sync = {account.empty() ? key_ : account, synced_ms, dirty, 41};
    write_saved(s);
  }

  std::string file_text() const {
    auto bytes = core::read_file(data() / "macros.json");
    if (!bytes || !*bytes) return "";
    return std::string((*bytes)->begin(), (*bytes)->end());
  }

  size_t count(std::string_view method) const { return server_->requests(method, kPath).size(); }
  MacroList server_list(const std::string& user = "alice") const {
    Remote r{};
    auto read = server::read_json<Remote>(server_->macros(user).dump());
    if (!read) return {};
    auto list = read->list();
    return list ? list->macros : MacroList{};
  }
  int64_t server_stamp(const std::string& user = "alice") const {
    return server_->macros(user)["updated_ms"].get<int64_t>();
  }

  std::string key_;
};

TEST_F(MacroSync, ACleanFileWithAnUnchangedStampOnlyLooks) {
  server_->set_macros("alice", as_json(names({"A"})), 500);
  saved_locally(names({"A"}), 500, false);
  const std::string before = file_text();
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_FALSE(*got);
  EXPECT_EQ(count("GET"), 1u);
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_EQ(file_text(), before);
}

TEST_F(MacroSync, TheFirstSyncTakesTheServersMacrosAndTellsTheOverlay) {
  server_->set_macros("alice", as_json(names({"un", "deux", "trois"})), 1234);
  test_support::LogCapture log("macros");
  auto [tx, rx] = core::channel<FileList>();
  EXPECT_TRUE(run_pass(options(), tx));
  auto sent = rx.try_recv();
  ASSERT_TRUE(sent);
  const MacroList three = names({"un", "deux", "trois"});
  EXPECT_EQ(sent->list, three);
  EXPECT_EQ(read_saved(), (Saved{three, SyncState{key_, 1234, false, 0, name_hashes(three), synced_prints(three)}}));
  EXPECT_NE(log.text().find("info macros reçues du serveur n=3"), std::string::npos) << log.text();
  EXPECT_EQ(count("PUT"), 0u);
}

TEST_F(MacroSync, ASaveOnAnUnchangedStampPushesTheLocalListAsItIs) {
  server_->set_macros("alice", as_json(names({"A", "supprimée"})), 7);
  saved_locally({Macro{"A", {Step{Step::Key{Input{Input::Key{30, false}}, 0, 0}}}}}, 7);
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_FALSE(*got);  // the pushed list is the file's: nothing new for the overlay
  const auto puts = server_->requests("PUT", kPath);
  ASSERT_EQ(puts.size(), 1u);
  // Compact, the members of every object in the byte order of their keys.
  EXPECT_EQ(puts[0].body,
            R"({"base_ms":7,"macros":[{"name":"A","steps":[{"Key":{"hold_ms":0,"input":{"Key":{"ext":false,"sc":30}},"mods":0}}]}]})");
  EXPECT_EQ(puts[0].content_type(), "application/json; charset=utf-8");
  // The deletion reached the server.
  EXPECT_EQ(server_list().size(), 1u);
  const Saved after = read_saved();
  EXPECT_FALSE(after.sync.dirty);
  EXPECT_EQ(after.sync.synced_ms, server_stamp());
}

TEST_F(MacroSync, ASaveAfterAnotherDeviceWroteMergesByName) {
  server_->set_macros("alice", as_json({named("A", 9), named("B"), named("supprimée ici")}), 20);
  saved_locally(names({"A"}), 10);
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  const MacroList merged{named("A"), named("B"), named("supprimée ici")};
  EXPECT_EQ(server_list(), merged);
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, merged);
  EXPECT_EQ(json::parse(server_->requests("PUT", kPath).at(0).body)["base_ms"], 20);
}

TEST_F(MacroSync, TwoRefusedPushesThenTheThirdLands) {
  saved_locally(names({"A"}), 0);
  int round = 0;
  server_->before(
      "PUT", kPath,
      [&] {
        ++round;
        server_->set_macros("alice", as_json(names({"autre " + std::to_string(round)})), 100 + round);
      },
      2);
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(count("PUT"), 3u);
  EXPECT_EQ(server_list(), names({"A", "autre 1", "autre 2"}));
  EXPECT_EQ(json::parse(server_->requests("PUT", kPath).at(2).body)["base_ms"], 102);
  EXPECT_EQ(read_saved().sync.synced_ms, server_stamp());
}

struct FailureCase {
  const char* what;
  std::function<void(peer::AccountServer&)> arrange;
  std::string error;
};

class MacroSyncFailures : public MacroSync, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(MacroSyncFailures, FailWithTheirTextAndLeaveTheFileAlone) {
  saved_locally(names({"A"}), 0);
  const std::string before = file_text();
  GetParam().arrange(*server_);
  test_support::LogCapture log("macros");
  auto [tx, rx] = core::channel<FileList>();
  EXPECT_TRUE(run_pass(options(), tx));
  const std::string text = log.text();
  const auto warning = text.find("warning macros : synchronisation impossible error=\"");
  EXPECT_NE(warning, std::string::npos) << text;
  EXPECT_NE(text.find(GetParam().error, warning), std::string::npos) << text;
  EXPECT_EQ(file_text(), before);
  EXPECT_FALSE(rx.try_recv());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacroSyncFailures,
    ::testing::Values(
        FailureCase{"three refusals",
                    [](peer::AccountServer& s) {
                      auto bump = std::make_shared<int>(0);
                      s.before("PUT", kPath, [&s, bump] { s.set_macros("alice", json::array(), 100 + ++*bump); }, 3);
                    },
                    "macros : écritures concurrentes répétées"},
        FailureCase{"an HTML conflict",
                    [](peer::AccountServer& s) {
                      s.fail("PUT", kPath, {.status = 409, .body = "<html>occupé</html>", .content_type = "text/html"});
                    },
                    "/api/v1/agent/macros : réponse inattendue"},
        FailureCase{"a server error on the fetch",
                    [](peer::AccountServer& s) { s.fail("GET", kPath, {.status = 500, .body = R"({"message": "panne"})"}); },
                    "/api/v1/agent/macros : panne (erreur 500)"},
        FailureCase{"two 401 in a row",
                    [](peer::AccountServer& s) {
                      s.fail("GET", kPath, {.status = 401, .body = R"({"message": "jeton refusé"})", .times = 2});
                    },
                    "/api/v1/agent/macros : jeton refusé (erreur 401)"},
        FailureCase{"a login page instead of the document",
                    [](peer::AccountServer& s) {
                      s.fail("GET", kPath, {.mode = peer::FailureMode::UnexpectedJson, .body = "[1]"});
                    },
                    "/api/v1/agent/macros : réponse inattendue (page de connexion du SSO ?"},
        FailureCase{"an unreachable server", [](peer::AccountServer& s) { s.stop(); }, "rafraîchissement de session : serveur injoignable"}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(MacroSync, OneExpiredTokenIsRenewedAndTheRequestRepeated) {
  server_->set_macros("alice", as_json(names({"A"})), 3);
  ASSERT_TRUE(pass());
  server_->expire_access_tokens();
  server_->set_macros("alice", as_json(names({"B"})), 4);
  server_->clear_requests();
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, names({"B"}));
}

TEST_F(MacroSync, ServerElementsThatAreNoMacrosAreSkipped) {
  struct Case {
    json macros;
    MacroList expected;
  };
  const Case cases[] = {
      {json::array({as_json(named("bon")), json{{"name", 1}, {"steps", json::array()}}, json("texte"),
                    json{{"name", "sans étapes"}}, as_json(named("aussi"))}),
       names({"bon", "aussi"})},
      {json::array(), {}},  // every macro deleted on another device
  };
  int64_t stamp = 10;
  for (const Case& c : cases) {
    server_->set_macros("alice", c.macros, ++stamp);
    ASSERT_TRUE(pass());
    EXPECT_EQ(read_saved().macros, c.expected);
    EXPECT_EQ(read_saved().sync.synced_ms, stamp);
  }
}

// Adopted, a server document that reads as no list at all would wipe the
// device's macros; but the device's own changes must still reach the
// server, or a user without any document there could never store one.
TEST_F(MacroSync, AServerDocumentWithoutAReadableListReplacesNothingYetTakesTheDevicesChanges) {
  struct Row {
    const char* what;
    json macros;
    std::string error;
  };
  const Row rows[] = {
      {"an object", json{{"pas", "un tableau"}}, "« macros » n'est pas une liste"},
      {"null", nullptr, "« macros » n'est pas une liste"},
      {"a text", "A", "« macros » n'est pas une liste"},
      {"only unreadable elements", json::array({json{{"name", 1}}, json("texte"), 3}), "aucune des 3 n'est lisible"},
  };
  for (const Row& row : rows) {
    for (const bool dirty : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (dirty ? ", local changes" : ", no local change"));
      server_->set_macros("alice", row.macros, 900);
      saved_locally(names({"à moi", "aussi"}), 800, dirty);
      const std::string before = file_text();
      const json server_before = server_->macros("alice");
      server_->clear_requests();
      test_support::LogCapture log("macros");
      auto [tx, rx] = core::channel<FileList>();
      EXPECT_TRUE(run_pass(options(), tx));
      EXPECT_FALSE(rx.try_recv());
      if (!dirty) {
        EXPECT_NE(log.text().find("warning macros : synchronisation impossible error=\"macros du serveur refusées : " +
                                  row.error + "\""),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(file_text(), before);
        EXPECT_EQ(count("PUT"), 0u);
        EXPECT_EQ(server_->macros("alice"), server_before);
        continue;
      }
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << log.text();
      // The elements that do not read go back where they stood: before
      // the first macro.
      json pushed = row.macros.is_array() ? row.macros : json::array();
      for (const json& element : as_json(names({"à moi", "aussi"}))) pushed.push_back(element);
      ASSERT_EQ(count("PUT"), 1u);
      EXPECT_EQ(json::parse(server_->requests("PUT", kPath)[0].body)["base_ms"], 900);
      EXPECT_EQ(server_->macros("alice")["macros"], pushed);
      const Saved after = read_saved();
      EXPECT_EQ(after.macros, names({"à moi", "aussi"}));
      EXPECT_FALSE(after.sync.dirty);
      EXPECT_EQ(after.sync.synced_ms, server_stamp());
      EXPECT_EQ(after.unread.size(), row.macros.is_array() ? row.macros.size() : 0u);
    }
  }
}

TEST_F(MacroSync, AConflictAnsweredWithoutAReadableListIsPushedOver) {
  server_->set_macros("alice", as_json(names({"A"})), 5);
  saved_locally(names({"A", "B"}), 5);
  server_->before("PUT", kPath, [this] { server_->set_macros("alice", json{{"cassé", true}}, 6); });
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(count("PUT"), 2u);
  EXPECT_EQ(json::parse(server_->requests("PUT", kPath)[1].body)["base_ms"], 6);
  EXPECT_EQ(server_list(), names({"A", "B"}));
  EXPECT_FALSE(read_saved().sync.dirty);
  EXPECT_EQ(read_saved().sync.synced_ms, server_stamp());
}

// ---- Entries and members another client wrote that this one cannot read

bool reads_as_macro(const json& entry) {
  auto tree = local_json::parse(entry.dump());
  return tree && read_macro(*tree);
}

// The entries of a list that do not read, in order.
json unread_of(const json& entries) {
  json out = json::array();
  for (const json& entry : entries) {
    if (!reads_as_macro(entry)) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> readable_names(const json& entries) {
  std::vector<std::string> out;
  for (const json& entry : entries) {
    if (reads_as_macro(entry)) out.push_back(entry["name"]);
  }
  return out;
}

TEST_F(MacroSync, AnotherClientsEntriesAndMembersGoBackUnchangedWithEveryPush) {
  const json mixed = peer::mixed_macros();
  server_->serve_mixed_macros("alice", 300);
  test_support::LogCapture log("macros");
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(*got);
  ASSERT_EQ((*got)->size(), peer::kMixedReadable);
  EXPECT_NE(log.text().find(fmt::format("info macros illisibles gardées telles quelles n={}", peer::kMixedUnread)),
            std::string::npos)
      << log.text();

  // A restart: the overlay takes the file's list, edits a macro that
  // carries unknown members, deletes the last one and adds one.
  Macros overlay;
  overlay.list = read_saved().macros;
  ASSERT_EQ(overlay.list, **got);
  ASSERT_EQ(overlay.list.at(1).name, "annotée");
  std::get<Step::Wait>(overlay.list[1].steps.at(1).kind).ms = 300;
  overlay.list.pop_back();
  overlay.list.push_back(named("nouvelle"));
  overlay.save();
  ASSERT_TRUE(pass());

  json expected = mixed;
  expected[2]["steps"][1]["Wait"]["ms"] = 300;
  expected.erase(expected.size() - 1);
  expected.push_back(as_json(named("nouvelle")));
  const auto pushed = server_->pushed_macros("alice");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], expected);
  EXPECT_EQ(json::parse(server_->requests("PUT", kPath).at(0).body)["base_ms"], 300);

  // The file holds them as the server does, and a push with nothing
  // changed on the server gives the same back again.
  const Saved after = read_saved();
  EXPECT_FALSE(after.sync.dirty);
  json unread = json::array();
  for (const UnreadEntry& u : after.unread) unread.push_back(json::parse(u.entry.dump()));
  EXPECT_EQ(unread, unread_of(mixed));
  overlay.save();
  ASSERT_TRUE(pass());
  ASSERT_EQ(server_->pushed_macros("alice").size(), 2u);
  EXPECT_EQ(server_->pushed_macros("alice")[1], expected);
}

// The device never changes them, so another client's newer version of
// them, or its deletion of one, is what a merging push gives back.
TEST_F(MacroSync, ThoseOfTheNewestDocumentGoBackWhenPushesMerge) {
  struct Row {
    const char* what;
    bool seen_mixed_before;  // else the device last saw only "lue"
    bool conflict;           // the newest document comes with a 409
    std::vector<std::string> names;
  };
  const Row rows[] = {
      {"the stamp moved before the fetch", false, false, {"lue", "à moi", "annotée", "dernière"}},
      {"the push met a conflict", false, true, {"lue", "à moi", "annotée", "dernière"}},
      {"an entry deleted by the other client", true, false, {"lue", "annotée", "dernière", "à moi"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    json newest = peer::mixed_macros();
    if (row.seen_mixed_before) {
      server_->serve_mixed_macros("alice", 40);
      ASSERT_TRUE(pass());
      ASSERT_EQ(read_saved().unread.size(), peer::kMixedUnread);
      newest.erase(1);  // "défilement", which this client cannot read
    } else {
      saved_locally(names({"lue"}), 40, false);
    }
    Saved mine = read_saved();
    mine.macros.push_back(named("à moi"));
    mine.sync.dirty = true;
    write_saved(mine);
    if (row.conflict) {
      server_->set_macros("alice", as_json(names({"lue"})), 40);
      server_->before("PUT", kPath, [this, newest] { server_->set_macros("alice", newest, 41); });
    } else {
      server_->set_macros("alice", newest, 41);
    }
    const size_t before = server_->pushed_macros("alice").size();
    ASSERT_TRUE(pass());
    const auto pushed = server_->pushed_macros("alice");
    ASSERT_EQ(pushed.size(), before + 1);
    EXPECT_EQ(unread_of(pushed.back()), unread_of(newest));
    EXPECT_EQ(readable_names(pushed.back()), row.names);
    EXPECT_EQ(read_saved().unread.size(), unread_of(newest).size());
  }
}

// ---- Files an earlier version left, and documents of a heavy account

// An entry the earlier version could not read and kept aside, which this
// one reads.
json learned_since() { return json::parse(R"({"name": "appris depuis", "steps": [{"Wait": {"ms": 5}}]})"); }
// One it still cannot read.
json still_unread() { return json::parse(R"({"name": "défilement", "steps": [{"Scroll": {"dy": -3}}]})"); }

// macros.json as the earlier version wrote it: pretty-printed, with the
// entries it could not read, each with its place, after "sync".
std::string earlier_file(const MacroList& macros, const SyncState& sync, const nlohmann::ordered_json& unread) {
  nlohmann::ordered_json file;
  file["macros"] = nlohmann::ordered_json::array();
  for (const Macro& m : macros) file["macros"].push_back(write_macro(m));
  file["sync"] = {{"account", sync.account}, {"synced_ms", sync.synced_ms}, {"dirty", sync.dirty}, {"rev", sync.rev}};
  file["unread"] = unread;
  return file.dump(2);
}

std::vector<std::string> entry_names(const json& entries) {
  std::vector<std::string> out;
  for (const json& entry : entries) out.push_back(entry.is_object() ? entry.value("name", "?") : entry.dump());
  return out;
}
std::vector<std::string> macro_names(const MacroList& list) {
  std::vector<std::string> out;
  for (const Macro& m : list) out.push_back(m.name);
  return out;
}

// The copies of macros.json set aside as unreadable.
size_t set_aside(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    n += entry.path().filename().string().starts_with("macros.json.illisible-");
  }
  return n;
}

TEST_F(MacroSync, AKeptEntryThisVersionReadsBecomesAMacroAndReachesEveryPush) {
  struct Row {
    const char* what;
    bool dirty;               // the earlier version left "locale" unsent
    bool other_device_wrote;  // "d'ailleurs" was added on the server since
    std::vector<std::string> pushed;
  };
  const Row rows[] = {
      {"a macro added now, stamp unchanged", false, false, {"M1", "appris depuis", "locale"}},
      {"a change the earlier version left unsent", true, false, {"M1", "appris depuis", "locale"}},
      {"a macro added now, another device wrote since", false, true, {"M1", "appris depuis", "locale", "d'ailleurs"}},
  };
  int64_t stamp = 300;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    stamp += 10;
    const json on_server = json::array({as_json(named("M1")), learned_since()});
    MacroList mine = names({"M1"});
    if (row.dirty) mine.push_back(named("locale"));
    const nlohmann::ordered_json kept = nlohmann::ordered_json::array(
        {{{"after", 1}, {"entry", nlohmann::ordered_json::parse(learned_since().dump())}}});
    std::ofstream(data() / "macros.json", std::ios::binary) << earlier_file(mine, {key_, stamp, row.dirty, 7}, kept);
    json served = on_server;
    if (row.other_device_wrote) served.push_back(as_json(named("d'ailleurs")));
    server_->set_macros("alice", served, row.other_device_wrote ? stamp + 1 : stamp);

    // The stream's start reads the file into the overlay.
    Macros overlay;
    overlay.list = read_saved().macros;
    std::vector<std::string> shown{"M1", "appris depuis"};
    if (row.dirty) shown.push_back("locale");
    EXPECT_EQ(macro_names(overlay.list), shown);
    if (!row.dirty) {
      overlay.list.push_back(named("locale"));
      overlay.save();
    }
    auto got = pass();
    ASSERT_TRUE(got) << got.error().one_line();
    const auto pushed = server_->pushed_macros("alice");
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(entry_names(pushed.back()), row.pushed);
    EXPECT_EQ(macro_names(read_saved().macros), row.pushed);
    EXPECT_TRUE(read_saved().unread.empty());
  }
}

// The tests at the file's and the server's limits move megabytes through
// the server: a suite of their own, which runs beside the others.
// Documents of megabytes, which a sanitized build on a busy machine may take
// longer than a usual request's time-out to carry: that bound is no part of
// what these tests check, only a guard against a hang.
class MacroSyncAtTheLimits : public MacroSync {
 protected:
  MacroSyncAtTheLimits() { http_ = server::HttpOptions{std::chrono::minutes(5)}; }
};

// 75 macros of 1,000 key steps: a document of about 5 MB.
json heavy_account() {
  json list = json::array();
  for (int m = 0; m < 75; ++m) {
    json steps = json::array();
    for (int s = 0; s < 1000; ++s) {
      steps.push_back({{"Key", {{"input", {{"Key", {{"sc", 16 + s % 40}, {"ext", false}}}}}, {"mods", s % 3}, {"hold_ms", 40}}}});
    }
    list.push_back({{"name", fmt::format("macro {:02}", m)}, {"steps", std::move(steps)}});
  }
  return list;
}

TEST_F(MacroSyncAtTheLimits, AHeavyAccountsMacrosAreWrittenSoThatTheyReadBack) {
  const json account = heavy_account();
  server_->set_macros("alice", account, 500);
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(*got);
  ASSERT_EQ((*got)->size(), 75u);
  EXPECT_LE(std::filesystem::file_size(data() / "macros.json"), core::kMaxStoreFile);
  Macros overlay;
  overlay.list = read_saved().macros;
  ASSERT_EQ(overlay.list.size(), 75u) << "the file the pass wrote does not read back";

  overlay.list.push_back(named("ajoutée"));
  overlay.save();
  ASSERT_TRUE(pass());
  const Saved after = read_saved();
  EXPECT_EQ(after.macros.size(), 76u);
  EXPECT_FALSE(after.sync.dirty);
  const auto pushed = server_->pushed_macros("alice");
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed[0].size(), 76u);
  EXPECT_EQ(pushed[0][12], account[12]);
  EXPECT_EQ(set_aside(data()), 0u);
}

// What the client accepts from the server it must be able to write and read
// back: a document whose file would pass the size or the nesting a file of
// the data directory may have is refused as it arrives.
TEST_F(MacroSyncAtTheLimits, ADocumentThatWouldNotFitTheFileIsRefusedBeforeAnythingIsWritten) {
  // An entry another client nests as deep as a document may be: in the
  // file it stands one level deeper.
  json deep = json::array();
  for (int i = 0; i < 125; ++i) deep = json::array({deep});
  // Small entries, which the file keeps each with its place, many times
  // their size, after a macro that fills most of a document.
  json small = json::array({as_json(named(std::string(9'800'000, 'n')))});
  for (int i = 0; i < 340'000; ++i) small.push_back(7);
  struct Row {
    const char* what;
    json served;
    std::string error;
  };
  const Row rows[] = {
      {"an entry nested as deep as a document may be", json::array({deep, as_json(named("lisible"))}),
       "macros du serveur refusées : macros.json dépasserait 128 niveaux d'imbrication"},
      {"small entries", small, "macros du serveur refusées : macros.json dépasserait 16777216 octets"},
  };
  for (const Row& row : rows) {
    const json document = {{"macros", row.served}, {"updated_ms", 900}};
    ASSERT_LE(document.dump().size(), server::kMaxBody);
    for (const bool dirty : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (dirty ? ", local changes" : ", no local change"));
      server_->set_macros("alice", row.served, 900);
      saved_locally(names({"à moi"}), 800, dirty);
      const std::string before = file_text();
      server_->clear_requests();
      test_support::LogCapture log("macros");
      auto [tx, rx] = core::channel<FileList>();
      EXPECT_TRUE(run_pass(options(), tx));
      EXPECT_FALSE(rx.try_recv());
      EXPECT_NE(log.text().find("warning macros : synchronisation impossible error=\"" + row.error), std::string::npos)
          << log.text().substr(0, 2000);
      EXPECT_EQ(file_text(), before);
      EXPECT_EQ(count("PUT"), 0u);
      EXPECT_EQ(set_aside(data()), 0u);
    }
  }
}

// A push goes only when the file can hold what it stores, and when every
// device can fetch it back: a document past what an answer may hold would
// stop every device's synchronisation at its first request.
TEST_F(MacroSyncAtTheLimits, APushTheFileOrAFetchCouldNotHoldIsNotSent) {
  struct Row {
    const char* what;
    MacroList local;
    json served;  // at a stamp this device has not seen
    std::string error;
  };
  const Row rows[] = {
      {"a list past an answer's size", {named(std::string(10'485'700, 'a'))}, json::array(),
       "macros non envoyées : le document dépasserait 10485728 octets, plus qu'une réponse du serveur n'en porte"},
      {"a merged list past the file's size", {named(std::string(9'000'000, 'a'))},
       json::array({as_json(named(std::string(9'000'000, 'b')))}),
       "macros non envoyées : macros.json dépasserait 16777216 octets"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server_->set_macros("alice", row.served, 901);
    saved_locally(row.local, 800);
    const std::string before = file_text();
    server_->clear_requests();
    test_support::LogCapture log("macros");
    auto [tx, rx] = core::channel<FileList>();
    EXPECT_TRUE(run_pass(options(), tx));
    EXPECT_NE(log.text().find("warning macros : synchronisation impossible error=\"" + row.error + "\""),
              std::string::npos)
        << log.text().substr(0, 2000);
    EXPECT_EQ(count("PUT"), 0u);
    EXPECT_EQ(file_text(), before);
  }
}

// The overlay's list is past what the file holds (held here to 4 KiB), and
// a pass runs, as after every save: it pushes nothing, writes nothing and
// takes nothing from the overlay, which still shows every macro with why.
// Once the user deletes enough, the next pass pushes the list that fits.
TEST_F(MacroSync, APassWhileTheListIsPastTheFilesSizePushesNothingAndLosesNothing) {
  const on_disk::FileLimit limit(4096);
  server_->set_macros("alice", json::array({as_json(named("serveur"))}), 900);
  saved_locally({named("serveur")}, 900, false);
  Macros macros;
  ASSERT_TRUE(on_disk::start_and_adopt(macros));
  macros.list.push_back(Macro{"grande", std::vector<Step>(400, Step{Step::Wait{7}})});
  macros.save();
  flush_saves();
  const std::string before = file_text();
  server_->clear_requests();
  test_support::LogCapture log("macros");
  auto [tx, rx] = core::channel<FileList>();
  EXPECT_TRUE(run_pass(options(), tx));
  EXPECT_NE(log.text().find("warning macros : synchronisation impossible error=\"macros non envoyées : macros.json "
                            "dépasserait 4096 octets\""),
            std::string::npos)
      << log.text();
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(server_list(), MacroList{named("serveur")});
  EXPECT_FALSE(rx.try_recv());
  (void)macros.adopt();
  EXPECT_EQ(read_saved().macros, macros.list);
  ASSERT_EQ(macros.list.size(), 2u);
  ASSERT_TRUE(macros.save_failure);
  EXPECT_FALSE(macros.save_failure->retried);

  macros.list.back() = named("petite");
  macros.save();
  flush_saves();
  EXPECT_TRUE(run_pass(options(), tx));
  EXPECT_EQ(count("PUT"), 1u);
  EXPECT_EQ(server_list(), (MacroList{named("serveur"), named("petite")}));
  EXPECT_EQ(read_saved().macros, server_list());
  EXPECT_FALSE(read_saved().sync.dirty);
}

// An earlier version wrote each kept entry's place; a place that does not
// read costs that entry its place, never the file.
TEST_F(MacroSync, AKeptEntryWithABadPlaceLosesNoMacroNorItself) {
  const char* const bad_places[] = {"-1", R"("x")", "18446744073709551616", "1.5", "null"};
  int64_t stamp = 20;
  for (const char* bad : bad_places) {
    SCOPED_TRACE(bad);
    ++stamp;
    server_->set_macros("alice", json::array({as_json(named("A")), still_unread(), as_json(named("B"))}), stamp);
    const std::string text = fmt::format(
        R"({{"macros": {}, "sync": {{"account": {}, "synced_ms": {}, "dirty": true, "rev": 3}},
            "unread": [{{"after": {}, "entry": {}}}]}})",
        as_json(names({"A", "B", "C"})).dump(), json(key_).dump(), stamp, bad, still_unread().dump());
    std::ofstream(data() / "macros.json", std::ios::binary) << text;
    const Saved read = read_saved();
    ASSERT_EQ(macro_names(read.macros), (std::vector<std::string>{"A", "B", "C"}));
    ASSERT_EQ(read.unread.size(), 1u);
    EXPECT_EQ(json::parse(read.unread[0].entry.dump()), still_unread());
    EXPECT_EQ(entry_names(write_entries(read.macros, read.unread)),
              (std::vector<std::string>{"A", "B", "C", "défilement"}));

    Macros overlay;
    overlay.list = read.macros;
    overlay.save();
    EXPECT_EQ(set_aside(data()), 0u);
    ASSERT_TRUE(pass());
    EXPECT_EQ(entry_names(server_->pushed_macros("alice").back()),
              (std::vector<std::string>{"A", "défilement", "B", "C"}));
    EXPECT_EQ(macro_names(read_saved().macros), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_FALSE(read_saved().sync.dirty);
  }
}

TEST_F(MacroSync, AnotherAccountsListIsMergedIntoTheNewOneAndPushed) {
  server_->set_macros("alice", as_json(names({"d'alice"})), 50);
  saved_locally(names({"d'avant"}), 50, false, "http://ailleurs#bob");
  ASSERT_TRUE(pass());
  EXPECT_EQ(server_list(), names({"d'avant", "d'alice"}));
  EXPECT_EQ(read_saved().sync.account, key_);
  EXPECT_FALSE(read_saved().sync.dirty);
}

TEST_F(MacroSync, AnEmptyListOfAnotherAccountTakesTheNewOnes) {
  server_->set_macros("alice", as_json(names({"d'alice"})), 50);
  saved_locally({}, 50, false, "http://ailleurs#bob");
  ASSERT_TRUE(pass());
  EXPECT_EQ(count("PUT"), 0u);
  EXPECT_EQ(read_saved().macros, names({"d'alice"}));
}

TEST(MacroSyncWithoutAccount, EveryPassEndsSilently) {
  test_support::TempHome home("varnel-macros");
  Saved s;
  s.macros = names({"locale"});
  s.sync.dirty = true;
  write_saved(s);
  test_support::LogCapture log("macros");
  auto got = sync_pass({.http = kHttp});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(read_saved(), s);
  EXPECT_EQ(log.text(), "");
}

// ---- Races, held by the server's hook

TEST_F(MacroSync, ASaveDuringAPlainPushStaysDirtyOnTheNewStamp) {
  server_->set_macros("alice", as_json(names({"A"})), 5);
  saved_locally(names({"A", "B"}), 5);
  Macros overlay;
  overlay.list = names({"A", "B", "C"});
  server_->before("PUT", kPath, [&] { overlay.save(); });
  auto [tx, rx] = core::channel<FileList>();
  EXPECT_TRUE(run_pass(options(), tx));
  EXPECT_FALSE(rx.try_recv());
  const Saved after = read_saved();
  EXPECT_EQ(after.macros, names({"A", "B", "C"}));
  EXPECT_TRUE(after.sync.dirty);
  const int64_t stamp = server_stamp();
  EXPECT_EQ(after.sync.synced_ms, stamp);
  // The next pass pushes the newer list on that stamp.
  ASSERT_TRUE(pass());
  EXPECT_EQ(json::parse(server_->requests("PUT", kPath).back().body)["base_ms"], stamp);
  EXPECT_EQ(server_list(), names({"A", "B", "C"}));
}

TEST_F(MacroSync, ASaveDuringAMergingPushLosesNoMacroOfTheOtherDevice) {
  server_->set_macros("alice", as_json(names({"A", "de l'autre"})), 9);
  saved_locally(names({"A"}), 5);
  Macros overlay;
  overlay.list = names({"A", "nouvelle"});
  server_->before("PUT", kPath, [&] { overlay.save(); });
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  EXPECT_EQ(server_list(), names({"A", "nouvelle", "de l'autre"}));
  EXPECT_EQ(read_saved().macros, names({"A", "nouvelle", "de l'autre"}));
  EXPECT_FALSE(read_saved().sync.dirty);
}

struct FoldDuringAPass {
  const char* what;
  uint64_t saves;  // the set-aside file's count of saves (none: it was only relayed)
  bool dirty;      // the pass merges the device's own change, or adopts the server's list
  friend void PrintTo(const FoldDuringAPass& c, std::ostream* os) { *os << c.what; }
};

class MacroSyncFold : public MacroSync, public ::testing::WithParamInterface<FoldDuringAPass> {};

// A process that is gone set a list aside, and a stream's start takes it in
// while a pass is between its reading of the file and its commit: the pass
// neither writes the server's list over the fold nor removes the file
// before a written list holds it, and the next pass sends every macro.
TEST_P(MacroSyncFold, ASetAsideFileFoldedDuringAPassIsNeitherWrittenOverNorRemoved) {
  const FoldDuringAPass& c = GetParam();
  server_->set_macros("alice", as_json(names({"base"})), 900);
  saved_locally(c.dirty ? names({"base", "d'ici"}) : names({"base"}), 900, c.dirty);
  auto text = aside::format(prints_of(names({"base"})), c.saves, names({"base", "mise de côté"}),
                            SyncState{key_, 900, true, 41}, {});
  ASSERT_TRUE(text) << text.error().one_line();
  const std::filesystem::path set_aside = data() / "macros.json.en-attente-00000000000000a1";
  std::ofstream(set_aside, std::ios::binary) << *text;
  server_->set_macros("alice", as_json(names({"base", "de l'autre"})), 1000);

  Macros started;
  server_->before("GET", kPath, [&] {
    ASSERT_TRUE(on_disk::start_and_adopt(started));
    EXPECT_EQ(on_disk::names_of(started.list).size(), c.dirty ? 3u : 2u);
  });
  ASSERT_TRUE(pass());
  flush_saves();
  std::vector<std::string> kept = on_disk::names_of(read_saved().macros);
  EXPECT_NE(std::ranges::find(kept, "mise de côté"), kept.end()) << file_text();
  if (std::filesystem::exists(set_aside)) {
    EXPECT_EQ(file_text().find("mise de côté"), std::string::npos) << "removed only once the file holds it";
  }

  ASSERT_TRUE(pass());
  flush_saves();
  std::vector<std::string> expected{"base", "mise de côté", "de l'autre"};
  if (c.dirty) expected.push_back("d'ici");
  std::ranges::sort(expected);
  std::vector<std::string> sent = on_disk::names_of(server_list());
  std::ranges::sort(sent);
  EXPECT_EQ(sent, expected);
  kept = on_disk::names_of(read_saved().macros);
  std::ranges::sort(kept);
  EXPECT_EQ(kept, expected);
  EXPECT_FALSE(std::filesystem::exists(set_aside));
}

INSTANTIATE_TEST_SUITE_P(Cases, MacroSyncFold,
                         ::testing::Values(FoldDuringAPass{"RelayedAdopting", 0, false},
                                           FoldDuringAPass{"RelayedMerging", 0, true},
                                           FoldDuringAPass{"SavedTwiceAdopting", 2, false},
                                           FoldDuringAPass{"SavedTwiceMerging", 2, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// The pass renamed the device's recording beside another device's of the
// same name, and the save that came meanwhile still holds the old name:
// the next pass gives it the name the server knows it by, not a third.
TEST_F(MacroSync, ASaveDuringAPushThatRenamedARecordingLeavesNoCopyOfIt) {
  server_->set_macros("alice", as_json(names({"A"})), 5);
  ASSERT_TRUE(pass());
  server_->set_macros("alice", as_json({named("A"), named("Enregistrement 1", 222)}), 9);
  Macros overlay;
  ASSERT_TRUE(on_disk::start_and_adopt(overlay));
  overlay.list.push_back(named("Enregistrement 1", 111));
  overlay.save();
  overlay.list.push_back(named("nouvelle"));
  server_->before("PUT", kPath, [&] { overlay.save(); });
  ASSERT_TRUE(pass());
  ASSERT_TRUE(pass());
  const MacroList expected{named("A"), named("Enregistrement 2", 111), named("nouvelle"),
                           named("Enregistrement 1", 222)};
  EXPECT_EQ(server_list(), expected);
  EXPECT_EQ(read_saved().macros, expected);
  EXPECT_FALSE(read_saved().sync.dirty);
}

TEST_F(MacroSync, ASaveWhileAListIsPendingLosesNoMacroOfTheOtherDevice) {
  server_->set_macros("alice", as_json(names({"A", "de l'autre"})), 12);
  saved_locally(names({"A"}), 9, false);
  auto [tx, rx] = core::channel<FileList>();
  Macros overlay;
  ASSERT_TRUE(on_disk::start_and_adopt(overlay));
  ASSERT_EQ(overlay.list, names({"A"}));
  overlay.results.emplace(std::move(rx));
  overlay.editor.emplace();
  ASSERT_TRUE(run_pass(options(), tx));
  EXPECT_FALSE(overlay.adopt());  // the editor is open: the list waits
  ASSERT_TRUE(overlay.pending);
  overlay.list = names({});  // the user deleted A meanwhile
  overlay.save();
  ASSERT_TRUE(pass());
  // A, which no one but this user changed, stays deleted.
  EXPECT_EQ(server_list(), names({"de l'autre"}));
}

TEST_F(MacroSync, TenSavesDuringOnePassMakeOneMorePass) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto held = std::make_shared<std::promise<void>>();
  std::future<void> asked = held->get_future();
  server_->before("GET", kPath, [held, released] {
    held->set_value();
    released.wait();
  });
  auto [wake_tx, wake_rx] = core::channel<Wake>();
  auto [results_tx, results_rx] = core::channel<FileList>();
  Macros overlay;
  overlay.wake = wake_tx;
  (void)wake_tx.send(Wake{});
  ASSERT_TRUE(spawn_sync(std::move(wake_rx), std::move(results_tx), options()));
  ASSERT_EQ(asked.wait_for(kPatience), std::future_status::ready);
  for (int i = 0; i < 10; ++i) {
    overlay.list = names({"m" + std::to_string(i)});
    overlay.save();
  }
  release.set_value();
  // Every wake sender gone: the thread ends once the wakes it holds are used.
  overlay.wake.reset();
  { auto dropped = std::move(wake_tx); }
  while (results_rx.recv()) {
  }
  EXPECT_EQ(count("GET"), 2u);
  EXPECT_EQ(server_list(), names({"m9"}));
  EXPECT_TRUE(wait_for_passes(kPatience));
}

TEST_F(MacroSync, ASaveInOneHomeReachesAnotherHomeOfTheSameUser) {
  Macros first;
  first.list = names({"du premier"});
  first.save();
  ASSERT_TRUE(pass());
  {
    test_support::TempHome second("varnel-macros-2");
    ASSERT_TRUE(sign_in());
    auto got = pass();
    ASSERT_TRUE(got) << got.error().one_line();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, names({"du premier"}));
    EXPECT_EQ(read_saved().macros, names({"du premier"}));
    Macros there;
    there.list = names({"du premier", "du second"});
    there.save();
    ASSERT_TRUE(pass());
  }
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, names({"du premier", "du second"}));
}

// ---- Two devices of one user, each with its own data directory

// The process's HOME says which device acts; each is signed in.
class MacroSyncTwoDevices : public MacroSync {
 protected:
  void SetUp() override {
    MacroSync::SetUp();
    if (HasFatalFailure()) return;
    homes_[0] = ::getenv("HOME");
    other_.emplace("varnel-macros-2");
    homes_[1] = other_->path().string();
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    on(0);
  }
  void TearDown() override {
    on(0);
    MacroSync::TearDown();
  }

  void on(int device) { ::setenv("HOME", homes_[device].c_str(), 1); }

  // On `device`, as its overlay would: the stream's start reads the file,
  // the user changes the list and it is saved. No pass runs.
  void change_on(int device, const std::function<void(MacroList&)>& change) {
    on(device);
    Macros overlay;
    ASSERT_TRUE(on_disk::start_and_adopt(overlay));
    change(overlay.list);
    overlay.save();
  }

  void pass_on(int device) {
    on(device);
    auto got = pass();
    ASSERT_TRUE(got) << got.error().one_line();
  }

  // Both devices and the server hold `expected`, nothing left to send.
  void everywhere_hold(const MacroList& expected) {
    EXPECT_EQ(server_list(), expected);
    for (int device : {0, 1}) {
      SCOPED_TRACE(device == 0 ? "first device" : "second device");
      on(device);
      const Saved saved = read_saved();
      EXPECT_EQ(saved.macros, expected);
      EXPECT_FALSE(saved.sync.dirty);
    }
    on(0);
  }

  std::array<std::string, 2> homes_;
  std::optional<test_support::TempHome> other_;
};

struct OneNameCase {
  const char* what;
  std::string name;     // both devices give their new macro this name
  std::string renamed;  // the one of the device that passes second
  bool synced_before;   // both synchronised a list of one other macro first
  int first;            // the device whose pass comes first
};

void PrintTo(const OneNameCase& c, std::ostream* os) { *os << c.what; }

class MacroSyncOneName : public MacroSyncTwoDevices, public ::testing::WithParamInterface<OneNameCase> {};

// Each device names its first recording alike: two macros, not one.
TEST_P(MacroSyncOneName, TwoDevicesThatEachSaveAMacroOfOneNameBothKeepBoth) {
  const OneNameCase& c = GetParam();
  MacroList before;
  if (c.synced_before) {
    before = names({"déjà là"});
    server_->set_macros("alice", as_json(before), 100);
    pass_on(0);
    pass_on(1);
  }
  change_on(0, [&](MacroList& list) { list.push_back(named(c.name, 111)); });
  change_on(1, [&](MacroList& list) { list.push_back(named(c.name, 222)); });
  const int second = 1 - c.first;
  pass_on(c.first);
  pass_on(second);
  pass_on(c.first);  // takes the list the second one pushed
  const uint32_t first_ms = c.first == 0 ? 111 : 222;
  const uint32_t second_ms = c.first == 0 ? 222 : 111;
  MacroList expected = before;
  expected.push_back(named(c.renamed, second_ms));
  expected.push_back(named(c.name, first_ms));
  everywhere_hold(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, MacroSyncOneName,
    ::testing::Values(OneNameCase{"recordings_never_synchronised", "Enregistrement 1", "Enregistrement 2", false, 0},
                      OneNameCase{"recordings_never_synchronised_other_first", "Enregistrement 1", "Enregistrement 2",
                                  false, 1},
                      OneNameCase{"recordings_after_a_synchronisation", "Enregistrement 1", "Enregistrement 2", true, 0},
                      OneNameCase{"recordings_after_a_synchronisation_other_first", "Enregistrement 1",
                                  "Enregistrement 2", true, 1},
                      OneNameCase{"a_name_of_the_users", "Combo", "Combo (2)", true, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// The other device's push lands while this one's is on its way: the
// answer's list is merged by the same rule.
TEST_F(MacroSync, AMacroOfOneNameAnotherDevicePushedDuringThePushStaysBesideThisOne) {
  server_->set_macros("alice", as_json(names({"déjà là"})), 100);
  ASSERT_TRUE(pass());
  Macros overlay;
  ASSERT_TRUE(on_disk::start_and_adopt(overlay));
  overlay.list.push_back(named("Enregistrement 1", 111));
  overlay.save();
  server_->before("PUT", kPath, [this] {
    server_->set_macros("alice", as_json({named("déjà là"), named("Enregistrement 1", 222)}), 101);
  });
  auto got = pass();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(count("PUT"), 2u);
  const MacroList expected{named("déjà là"), named("Enregistrement 2", 111), named("Enregistrement 1", 222)};
  EXPECT_EQ(server_list(), expected);
  EXPECT_EQ(read_saved().macros, expected);
}

// One macro both devices last synchronised, edited on one: the other
// device's next push, of a change of its own, takes that edit along.
TEST_F(MacroSyncTwoDevices, AnEditOnOneDeviceSurvivesTheOthersPushOfAnotherChange) {
  for (const int editor : {0, 1}) {
    SCOPED_TRACE(editor == 0 ? "edited on the first device" : "edited on the second device");
    const int other = 1 - editor;
    server_->set_macros("alice", as_json({named("X", 1), named("autre")}), 100 + editor * 10);
    pass_on(0);
    pass_on(1);
    change_on(editor, [](MacroList& list) { list.at(0) = named("X", 222); });
    pass_on(editor);
    change_on(other, [](MacroList& list) { list.push_back(named("nouvelle")); });
    pass_on(other);
    pass_on(editor);
    everywhere_hold({named("X", 222), named("autre"), named("nouvelle")});
  }
}

// The recorder names a recording with the smallest free number: one
// device deletes "Enregistrement 1" and records a new one under that name.
// The other device, which left its copy of the old one alone, takes the new
// one at its next push.
TEST_F(MacroSyncTwoDevices, ARecordingUnderAReusedNameSurvivesTheOthersPush) {
  server_->set_macros("alice", as_json({named("Enregistrement 1", 1), named("autre")}), 100);
  pass_on(0);
  pass_on(1);
  change_on(1, [](MacroList& list) {
    list.erase(list.begin());
    list.push_back(named("Enregistrement 1", 222));
  });
  pass_on(1);
  change_on(0, [](MacroList& list) { list.push_back(named("nouvelle")); });
  pass_on(0);
  pass_on(1);
  everywhere_hold({named("Enregistrement 1", 222), named("autre"), named("nouvelle")});
}

// One macro both devices last synchronised, edited on each: both edits
// stay, on both devices and the server; the device that merges renames its
// own, and no further copy appears.
TEST_F(MacroSyncTwoDevices, AnEditOfOneMacroOnTwoDevicesKeepsBoth) {
  for (const int first : {0, 1}) {
    SCOPED_TRACE(first == 0 ? "first device first" : "second device first");
    server_->set_macros("alice", as_json({named("X", 1), named("autre")}), 100 + first * 10);
    pass_on(0);
    pass_on(1);
    change_on(0, [](MacroList& list) { list.at(0) = named("X", 111); });
    change_on(1, [](MacroList& list) { list.at(0) = named("X", 222); });
    const int second = 1 - first;
    pass_on(first);
    pass_on(second);
    pass_on(first);
    const uint32_t first_ms = first == 0 ? 111 : 222;
    const uint32_t second_ms = first == 0 ? 222 : 111;
    everywhere_hold({named("X (2)", second_ms), named("autre"), named("X", first_ms)});
    pass_on(second);
    pass_on(first);
    everywhere_hold({named("X (2)", second_ms), named("autre"), named("X", first_ms)});
  }
}

// Macros of one name on one device, as many as a user may make: none is
// lost when the other device merges, each further one taking a free name;
// the first device, which changed its list meanwhile, takes those names at
// its own merge, and nothing multiplies.
TEST_F(MacroSyncTwoDevices, EveryMacroOfOneNameOnOneDeviceReachesEveryDevice) {
  for (const uint32_t count : {2u, 1000u}) {
    SCOPED_TRACE(count);
    server_->set_macros("alice", as_json(names({"déjà là"})), 100 + count);
    pass_on(0);
    pass_on(1);
    change_on(1, [&](MacroList& list) {
      for (uint32_t i = 0; i < count; ++i) list.push_back(named("Combo", 1000 + i));
    });
    change_on(0, [](MacroList& list) { list.push_back(named("à moi")); });
    pass_on(1);
    pass_on(0);
    change_on(1, [](MacroList& list) { list.push_back(named("encore")); });
    pass_on(1);
    pass_on(0);
    MacroList expected{named("déjà là"), named("Combo", 1000)};
    for (uint32_t i = 1; i < count; ++i) expected.push_back(named(fmt::format("Combo ({})", i + 1), 1000 + i));
    expected.push_back(named("encore"));
    expected.push_back(named("à moi"));
    everywhere_hold(expected);
    change_on(0, [](MacroList&) {});
    change_on(1, [](MacroList&) {});
    pass_on(0);
    pass_on(1);
    pass_on(0);
    everywhere_hold(expected);
  }
}

// An entry another client wrote with a member given twice reads as no
// macro here. It goes back in every push as it came: parsed on the way, it
// would keep one of the two values and read as a macro from then on.
TEST_F(MacroSync, AKeptEntryWithAMemberGivenTwiceGoesBackAsItCameAndStaysKept) {
  const std::string twice = R"({"name":"deux fois","steps":[{"Wait":{"ms":1}}],"steps":[{"Wait":{"ms":2}}]})";
  const auto serve = [&](const std::string& list, int64_t stamp) {
    server_->set_macros("alice", json::parse(list), stamp);  // its stamp; the answer below is what it holds
    server_->fail("GET", kPath, {.status = 200, .body = fmt::format(R"({{"macros":{},"updated_ms":{}}})", list, stamp)});
  };
  serve(R"([{"name":"A","steps":[]},)" + twice + "]", 700);
  ASSERT_TRUE(pass());
  const auto kept_here = [this] {
    const Saved saved = read_saved();
    std::vector<std::string> texts;
    for (const UnreadEntry& u : saved.unread) texts.push_back(u.entry.text());
    return std::pair(saved.macros.size(), texts);
  };
  ASSERT_EQ(kept_here(), std::pair(size_t{1}, std::vector<std::string>{twice}));

  Macros overlay;
  ASSERT_TRUE(on_disk::start_and_adopt(overlay));
  overlay.list.push_back(named("B"));
  overlay.save();
  serve(R"([{"name":"A","steps":[]},)" + twice + "]", 700);
  ASSERT_TRUE(pass());
  const auto puts = server_->requests("PUT", kPath);
  ASSERT_EQ(puts.size(), 1u);
  const std::string body = puts[0].body;
  EXPECT_NE(body.find("," + twice + ","), std::string::npos) << body;

  // Fetched back as the push sent it, it is still kept, not a macro.
  const std::string prefix = R"("macros":)";
  const std::string pushed = body.substr(body.find(prefix) + prefix.size(), body.size() - body.find(prefix) - prefix.size() - 1);
  serve(pushed, 900);
  ASSERT_TRUE(pass());
  EXPECT_EQ(kept_here(), std::pair(size_t{2}, std::vector<std::string>{twice}));
}

// The device's push gave its macro a free name, but the device never kept
// the answer (a save came meanwhile): its next passes merge its old list
// with that push again. The free name is none it last synchronised, and
// the macro takes it back each time instead of adding a further copy.
TEST_F(MacroSync, AFreeNameTheDeviceNeverKeptIsTakenBackAndPassesReachAFixedPoint) {
  server_->set_macros("alice", as_json(MacroList{named("X", 2)}), 50);
  // It last synchronised a list holding "X (2)", deleted since, and made X.
  write_saved(Saved{{named("X", 1)}, {key_, 40, true, 41, NameHashes{name_hash("X (2)")}}, {}});
  Macros overlay;
  ASSERT_TRUE(on_disk::start_and_adopt(overlay));
  server_->before("PUT", kPath, [&] { overlay.save(); }, 2);
  const MacroList expected{named("X (3)", 1), named("X", 2)};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(pass());
    EXPECT_EQ(server_list(), expected) << "round " << round;
    EXPECT_EQ(read_saved().macros, names({"X"})) << "the answer was kept";
  }
  ASSERT_TRUE(pass());
  EXPECT_EQ(server_list(), expected);
  EXPECT_EQ(read_saved().macros, expected);
  EXPECT_FALSE(read_saved().sync.dirty);
  ASSERT_EQ(count("PUT"), 3u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(count("PUT"), 3u);
}

TEST_F(MacroSync, PassesRunningTogetherNeverPresentARefreshTokenTwice) {
  server_->set_macros("alice", as_json(names({"A"})), 3);
  std::vector<std::thread> passes;
  for (int i = 0; i < 4; ++i) passes.emplace_back([this] { EXPECT_TRUE(pass()); });
  for (auto& t : passes) t.join();
  const auto attempts = server_->refresh_attempts();
  EXPECT_EQ(attempts.size(), 4u);
  for (const auto& a : attempts) EXPECT_TRUE(a.accepted) << a.refusal;
  EXPECT_EQ(read_saved().macros, names({"A"}));
}

TEST_F(MacroSync, AdoptionWaitsForTheEditorAndTheRecorderAndTakesTheNewest) {
  auto [tx, rx] = core::channel<FileList>();
  Macros overlay;
  overlay.results.emplace(std::move(rx));
  overlay.editor.emplace();
  ASSERT_TRUE(tx.send(file_list(names({"ancienne"}), next_seq())));
  EXPECT_FALSE(overlay.adopt());
  ASSERT_TRUE(tx.send(file_list(names({"récente"}), next_seq())));
  overlay.editor.reset();
  overlay.recorder.emplace(Instant{});
  EXPECT_FALSE(overlay.adopt());
  EXPECT_TRUE(overlay.list.empty());
  overlay.recorder.reset();
  EXPECT_TRUE(overlay.adopt());
  EXPECT_EQ(overlay.list, names({"récente"}));
  EXPECT_FALSE(overlay.pending);
  EXPECT_FALSE(overlay.adopt());
}

}  // namespace
}  // namespace varnel::overlay::macros
