// Random recordings, edits, deletions, saves, stream starts and passes on
// two devices of one user (two data directories) against the test account
// server, the first device running two client processes (this one and a
// child): every macro made on a device ends on the server and on every
// device, unless a device edited or deleted that very macro after it had
// seen it; and passes repeated reach a fixed point where no copy
// multiplies.
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macros/macros.h"
#include "macros/model.h"
#include "macros/on_disk.h"
#include "macros/process_peer.h"
#include "macros/sync.h"
#include "server/account_fixture.h"
#include "server/requests.h"
#include "support/temp_home.h"

namespace varnel::overlay::macros {
namespace {

using namespace on_disk;
using server::testing::AgainstServer;

// One macro of a list: its name and the number it holds ("?" for none).
struct Entry {
  std::string name;
  std::optional<uint32_t> id;
};

std::vector<Entry> entries_of(const std::string& contents) {
  std::vector<Entry> out;
  std::stringstream in(contents);
  for (std::string item; std::getline(in, item, '\t');) {
    const size_t eq = item.rfind('=');
    const std::string number = item.substr(eq + 1);
    out.push_back({item.substr(0, eq), number == "?" ? std::nullopt : std::optional<uint32_t>(std::stoul(number))});
  }
  return out;
}

std::multiset<uint32_t> ids_of(const MacroList& list) {
  std::multiset<uint32_t> out;
  for (const Entry& e : entries_of(contents_of(list))) {
    if (e.id) out.insert(*e.id);
  }
  return out;
}

class MacroProperties : public AgainstServer {
 protected:
  void SetUp() override {
    AgainstServer::SetUp();
    if (HasFatalFailure()) return;
    homes_[0] = ::getenv("HOME");
    other_.emplace("varnel-macros-b");
    homes_[1] = other_->path().string();
    for (int device : {0, 1}) {
      on(device);
      auto account = sign_in();
      ASSERT_TRUE(account) << account.error().one_line();
    }
    on(0);
  }
  void TearDown() override {
    on(0);
    flush_saves();
    AgainstServer::TearDown();
  }

  void on(int device) { ::setenv("HOME", homes_[device].c_str(), 1); }

  // Documents of tests on a busy machine: the limit only guards a hang.
  core::Result<std::optional<MacroList>> pass_on(int device) {
    on(device);
    flush_saves();
    return sync_pass({.http = server::HttpOptions{std::chrono::minutes(2)}});
  }

  MacroList server_list() const {
    auto read = server::read_json<Remote>(server_->macros("alice").dump());
    if (!read) return {};
    auto list = read->list();
    return list ? list->macros : MacroList{};
  }

  MacroList file_on(int device) {
    on(device);
    return read_saved().macros;
  }

  std::array<std::string, 2> homes_;
  std::optional<test_support::TempHome> other_;
};

// The three clients: this process on either device, and the child on the
// first device.
enum class Client { kFirstHere, kSecondHere, kFirstChild };

TEST_F(MacroProperties, EveryMacroMadeEndsEverywhereAndPassesReachAFixedPoint) {
  Peer child;
  ASSERT_TRUE(child.started());
  const std::array<std::string, 2> originals = homes_;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // A fresh account document and fresh data directories each round.
    server_->set_macros("alice", nlohmann::json::array(), 1);
    std::array<test_support::TempHome, 2> homes{test_support::TempHome{"varnel-prop-a"},
                                                test_support::TempHome{"varnel-prop-b"}};
    for (int device : {0, 1}) {
      homes_[device] = homes[size_t(device)].path().string();
      on(device);
      auto account = sign_in();
      ASSERT_TRUE(account) << account.error().one_line();
    }
    ASSERT_EQ(child.ask("home " + homes_[0]), "ok");
    ASSERT_EQ(child.ask("start"), "ok");
    std::array<Macros, 2> here;
    for (int device : {0, 1}) {
      on(device);
      ASSERT_TRUE(start_and_adopt(here[size_t(device)]));
    }

    std::mt19937 random(seed);
    uint32_t next_id = 1000;
    std::set<uint32_t> made;
    // Made and then edited or deleted by a client that had seen it.
    std::set<uint32_t> touched;
    const auto contents = [&](Client c) {
      if (c == Client::kFirstChild) return child.ask("contents");
      on(c == Client::kFirstHere ? 0 : 1);
      (void)here[c == Client::kFirstHere ? 0 : 1].adopt();
      return contents_of(here[c == Client::kFirstHere ? 0 : 1].list);
    };
    // What happened, shown when a check fails.
    std::string history;
    const auto note = [&](const std::string& line) { history += line + "\n"; };
    for (int step = 0; step < 40; ++step) {
      const auto client = Client(random() % 3);
      const std::string who = client == Client::kFirstHere    ? "A "
                              : client == Client::kSecondHere ? "B "
                                                              : "A' ";
      const size_t device = client == Client::kSecondHere ? 1 : 0;
      Macros* mine = client == Client::kFirstChild ? nullptr : &here[device];
      const int action = int(random() % 6);
      if (const char* trace = std::getenv("VARNEL_TEST_PROPERTY_TRACE")) {
        if (std::string(trace) == "flush") {
          ASSERT_EQ(child.ask("flush"), "ok");
        }
        const std::string home = ::getenv("HOME");
        on(0);
        auto disk = parse_saved(file_text());
        note("    A here [" + contents_of(read_saved().macros) + "] disk [" + (disk ? contents_of(disk->macros) : "?") + "]");
        ::setenv("HOME", home.c_str(), 1);
      }
      const std::string listed = contents(client);
      const std::vector<Entry> seen = entries_of(listed);
      if (action == 0 || seen.empty()) {
        const uint32_t id = next_id++;
        made.insert(id);
        std::string name;
        if (mine) {
          on(int(device));
          name = record(*mine, id);
        } else {
          name = child.ask("record " + std::to_string(id));
          ASSERT_NE(name, "");
        }
        note(who + "records " + name + "=" + std::to_string(id));
      } else if (action == 1 || action == 2) {
        const Entry& target = seen[random() % seen.size()];
        if (!target.id) continue;
        const uint32_t id = next_id++;
        bool done;
        if (mine) {
          on(int(device));
          done = edit(*mine, *target.id, id);
        } else {
          done = child.ask("edit " + std::to_string(*target.id) + " " + std::to_string(id)) == "ok";
        }
        // A list that came meanwhile may no longer hold it.
        if (!done) continue;
        touched.insert(*target.id);
        made.insert(id);
        note(who + "edits " + target.name + " to " + std::to_string(id) + " in [" + listed + "]");
      } else if (action == 3) {
        const Entry& target = seen[random() % seen.size()];
        if (!target.id) continue;
        bool done;
        if (mine) {
          on(int(device));
          done = remove(*mine, *target.id);
        } else {
          done = child.ask("delete " + std::to_string(*target.id)) == "ok";
        }
        if (!done) continue;
        touched.insert(*target.id);
        note(who + "deletes " + target.name + " in [" + listed + "]");
      } else if (action == 4) {
        // A new stream.
        note(who + "starts a stream");
        if (mine) {
          on(int(device));
          *mine = Macros{};
          ASSERT_TRUE(start_and_adopt(*mine));
        } else {
          ASSERT_EQ(child.ask("start"), "ok");
        }
      } else {
        ASSERT_EQ(child.ask("flush"), "ok");
        auto passed = pass_on(int(device));
        ASSERT_TRUE(passed) << passed.error().one_line();
        note(std::string(device == 0 ? "A" : "B") + " passes: server [" + contents_of(server_list()) + "]");
      }
    }
    SCOPED_TRACE(history);
    (void)0;

    // Every save written, then passes until nothing changes.
    ASSERT_EQ(child.ask("flush"), "ok");
    MacroList before;
    int rounds = 0;
    for (; rounds < 8; ++rounds) {
      for (int device : {0, 1}) {
        auto passed = pass_on(device);
        ASSERT_TRUE(passed) << passed.error().one_line();
      }
      const MacroList now = server_list();
      if (rounds > 0 && now == before && file_on(0) == now && file_on(1) == now) break;
      before = now;
    }
    ASSERT_LT(rounds, 8) << "the passes never settle";
    // Once settled, more passes change nothing.
    for (int device : {0, 1}) ASSERT_TRUE(pass_on(device));
    EXPECT_EQ(server_list(), before);

    const std::multiset<uint32_t> on_server = ids_of(server_list());
    for (const uint32_t id : on_server) EXPECT_EQ(on_server.count(id), 1u) << "a copy of " << id << " multiplied";
    for (const uint32_t id : made) {
      if (touched.contains(id)) continue;
      EXPECT_TRUE(on_server.contains(id)) << "macro " << id << " is lost: " << contents_of(server_list());
    }
    for (int device : {0, 1}) {
      EXPECT_EQ(ids_of(file_on(device)), on_server) << "device " << device;
    }
    ASSERT_EQ(child.ask("start"), "ok");
    const std::vector<Entry> child_sees = entries_of(child.ask("contents"));
    std::multiset<uint32_t> child_ids;
    for (const Entry& e : child_sees) {
      if (e.id) child_ids.insert(*e.id);
    }
    EXPECT_EQ(child_ids, on_server) << "the first device's other process";
    flush_saves();
  }
  homes_ = originals;
  EXPECT_TRUE(child.ended_well());
}

}  // namespace
}  // namespace varnel::overlay::macros
