// A store file that no longer reads is never written over: every save
// first keeps it beside itself under "{name}.illisible-{UTC time}" and says
// so in a warning, then writes the new content.

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "store/direct_hosts.h"
#include "store/host_profile.h"
#include "store/local_json.h"
#include "store_fixture.h"
#include "support/peak_memory.h"

namespace varnel {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The user's files before the damage: two entries each.
const std::string kHostsText = R"({
  ")" + kKey + R"(": {"name": "Bureau", "choices": {"fps": 60}},
  "device:d-2": {"name": "Salon", "last_used": 5}
})";
const std::string kDirectText = R"([
  {"name": "Bureau", "address": "192.168.1.20", "key": ")" + kKey + R"("},
  {"name": "Salon", "address": "salon.local", "key": ")" + kKey + R"("}
])";

// A well-formed text past the size of the data directory's files: none of
// the program's own writing.
std::string past_size() { return std::string(core::kMaxStoreFile + 1, 'x'); }

// A file's text, made when a test reads it: the cases past the size would
// otherwise cost every process of this test program tens of megabytes at start.
using MakeText = std::function<std::string()>;
MakeText text(std::string fixed) {
  return [fixed = std::move(fixed)] { return fixed; };
}

// One kind of damage, as it looks in each file.
struct Damage {
  const char* what;
  MakeText hosts;
  MakeText direct;
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.what; }

const Damage kDamages[] = {
    {"truncated", text(kHostsText.substr(0, kHostsText.size() / 2)),
     text(kDirectText.substr(0, kDirectText.size() / 2))},
    {"byte order mark", text("\xEF\xBB\xBF" + kHostsText), text("\xEF\xBB\xBF" + kDirectText)},
    {"duplicate member", text(R"({"k": {"name": "Bureau", "name": "Bureau"}})"),
     text(R"([{"name": "a", "address": "b", "key": "c", "key": "c"}])")},
    {"a -1", text(R"({"k": {"name": "Bureau", "choices": {"fps": -1}}})"),
     text(R"([{"name": -1, "address": "b", "key": "c"}])")},
    {"not JSON at all", text("profils du bureau\n"), text("Bureau 192.168.1.20\n")},
    {"empty", text(""), text("")},
    {"past the size of the data directory's files", [] { return R"({"k": {"name": ")" + past_size() + R"("}})"; },
     [] { return R"([{"name": ")" + past_size() + R"(", "address": "b", "key": "c"}])"; }},
};

// The files of `dir` whose names begin with `prefix`, in name order.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks that `dir` keeps exactly one copy of `file`, holding `damaged`,
// under a name stamped between `before` and `after`, and that the warning
// names both paths.
void expect_kept_once(const fs::path& file, const std::string& damaged, std::chrono::system_clock::time_point before,
                      std::chrono::system_clock::time_point after, const std::string& log) {
  const std::vector<fs::path> kept = files_starting(file.parent_path(), file.filename().string() + ".illisible-");
  ASSERT_EQ(kept.size(), 1u) << "kept copies of " << file;
  const std::string name = kept[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(.*\.json\.illisible-\d{8}T\d{6}Z)"))) << name;
  EXPECT_LE(local_json::kept_name(file, before, 1).filename().string(), name);
  EXPECT_GE(local_json::kept_name(file, after, 1).filename().string(), name);
  EXPECT_EQ(read_text(kept[0]), damaged) << "the damaged bytes must survive as they were";
  const std::string warning =
      "warning fichier illisible mis de côté : " + file.string() + " renommé en " + kept[0].string() + " error=\"";
  EXPECT_NE(log.find(warning), std::string::npos) << log;
}

// ---- "hosts.json", through every operation that saves it

struct HostsSave {
  const char* name;
  std::function<void(const fs::path& dir)> run;
};

const HostsSave kHostsSaves[] = {
    {"update", [](const fs::path& dir) { host_profile::update(dir, "k", [](auto& p) { p.name = "nouveau"; }); }},
    {"update_all",
     [](const fs::path& dir) { host_profile::update_all(dir, [](auto& all) { all["k"].name = "nouveau"; }); }},
    {"save",
     [](const fs::path& dir) {
       host_profile::Profiles profiles;
       profiles["k"].name = "nouveau";
       host_profile::save(dir, profiles);
     }},
};

class DamagedHostsFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedHostsFile, IsKeptAsItWasAndTheNewMapWritten) {
  host_profile::Profiles expected;
  expected["k"].name = "nouveau";
  const std::string damaged = GetParam().hosts();
  for (const HostsSave& save : kHostsSaves) {
    SCOPED_TRACE(save.name);
    TempDir dir;
    const fs::path file = dir / "hosts.json";
    write_text(file, damaged);
    LogCapture log("host_profile");
    const auto before = std::chrono::system_clock::now();
    save.run(dir.path());
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(read_text(file), host_profile::format_profiles(expected));
    expect_kept_once(file, damaged, before, after, log.text());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedHostsFile, ::testing::ValuesIn(kDamages));

class HostsKeeping : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "hosts.json"; }
  std::vector<fs::path> kept() const { return files_starting(dir_.path(), "hosts.json.illisible-"); }
  TempDir dir_;
};

TEST_F(HostsKeeping, AMissingOrReadableFileIsSimplyWritten) {
  LogCapture log("host_profile");
  host_profile::update(dir_.path(), "k", [](auto& p) { p.name = "premier"; });
  host_profile::update(dir_.path(), "k", [](auto& p) { p.name = "second"; });
  EXPECT_EQ(host_profile::load(dir_.path(), "k").name, "second");
  EXPECT_TRUE(kept().empty());
  EXPECT_EQ(log.text(), "");
}

TEST_F(HostsKeeping, ASecondDamagedFileNeverReplacesTheFirstKeptOne) {
  write_text(file(), "premier dégât");
  host_profile::update(dir_.path(), "k", [](auto&) {});
  write_text(file(), "second dégât");
  host_profile::update(dir_.path(), "k", [](auto&) {});
  // Both within one second or not: two copies, each with its own bytes,
  // the first one first in name order.
  const std::vector<fs::path> copies = kept();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(read_text(copies[0]), "premier dégât");
  EXPECT_EQ(read_text(copies[1]), "second dégât");
  EXPECT_EQ(host_profile::all(dir_.path()).size(), 1u);
}

TEST_F(HostsKeeping, ReadingAloneLeavesADamagedFileInPlace) {
  write_text(file(), "{\"k\": {\"name\": 1}}");
  EXPECT_TRUE(host_profile::all(dir_.path()).empty());
  EXPECT_EQ(host_profile::load(dir_.path(), "k"), host_profile::HostProfile{});
  EXPECT_EQ(read_text(file()), "{\"k\": {\"name\": 1}}");
  EXPECT_TRUE(kept().empty());
}

// ---- files past their size, read

// One file of the data directory, well formed but past the size of them,
// and its reader, which must find nothing there without reading it all.
struct PastSize {
  const char* name;
  const char* file;
  std::function<std::string()> text;
  std::function<bool(const fs::path& dir)> reads_as_none;
};
void PrintTo(const PastSize& p, std::ostream* os) { *os << p.name; }

std::string many_direct_hosts(size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    out += fmt::format(R"({}{{"name": "poste {}", "address": "10.{}.{}.{}", "key": "{}"}})", i ? ",\n  " : "\n  ", i,
                       i >> 16 & 255, i >> 8 & 255, i & 255, kKey);
  }
  return out + "\n]";
}

const PastSize kPastSizes[] = {
    {"direct hosts, 500 000 of them", "direct_hosts.json", [] { return many_direct_hosts(500'000); },
     [](const fs::path& dir) { return direct_hosts::load(dir).empty(); }},
    {"host profiles", "hosts.json", [] { return R"({"k": {"name": ")" + past_size() + R"("}})"; },
     [](const fs::path& dir) { return host_profile::all(dir).empty(); }},
    {"stream preferences", "stream.json",
     [] { return R"({"advanced": true, "choices": {"resolution": ")" + past_size() + R"("}})"; },
     [](const fs::path& dir) { return host_profile::Prefs::load(dir) == host_profile::Prefs{}; }},
};

class FilePastItsSize : public ::testing::TestWithParam<PastSize> {};

TEST_P(FilePastItsSize, ReadsAsNoneWithoutBeingReadWhole) {
  TempDir dir;
  const std::string text = GetParam().text();
  ASSERT_GT(text.size(), core::kMaxStoreFile);
  write_text(dir / GetParam().file, text);
  const test_support::PeakMemory memory;
  EXPECT_TRUE(GetParam().reads_as_none(dir.path()));
  EXPECT_LT(memory.growth(), 4u << 20) << "bytes read for a file that is none of ours";
  EXPECT_EQ(read_text(dir / GetParam().file).size(), text.size()) << "reading changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Files, FilePastItsSize, ::testing::ValuesIn(kPastSizes));

TEST(FileWithinItsSize, ReadsWhole) {
  TempDir dir;
  // As many direct hosts as the size leaves room for.
  const std::string text = many_direct_hosts(100'000);
  ASSERT_LT(text.size(), core::kMaxStoreFile);
  write_text(dir / "direct_hosts.json", text);
  EXPECT_EQ(direct_hosts::load(dir.path()).size(), 100'000u);
}

// ---- "direct_hosts.json"

class DamagedDirectHostsFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedDirectHostsFile, IsKeptAsItWasAndTheNewListWritten) {
  TempDir dir;
  const fs::path file = dir / "direct_hosts.json";
  const std::string damaged = GetParam().direct();
  write_text(file, damaged);
  const std::vector<direct_hosts::DirectHost> hosts{{"Salon", "salon.local", kKey}};
  LogCapture log("direct_hosts");
  const auto before = std::chrono::system_clock::now();
  auto st = direct_hosts::save(dir.path(), hosts);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(st.has_value()) << st.error().one_line();
  EXPECT_EQ(read_text(file), direct_hosts::format(hosts));
  expect_kept_once(file, damaged, before, after, log.text());
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDirectHostsFile, ::testing::ValuesIn(kDamages));

TEST(DirectHostsKeeping, AMissingOrReadableListIsSimplyWritten) {
  TempDir dir;
  LogCapture log("direct_hosts");
  ASSERT_TRUE(direct_hosts::save(dir.path(), {{"Bureau", "192.168.1.20", kKey}}).has_value());
  ASSERT_TRUE(direct_hosts::save(dir.path(), {}).has_value());
  EXPECT_EQ(read_text(dir / "direct_hosts.json"), "[]");
  EXPECT_TRUE(files_starting(dir.path(), "direct_hosts.json.illisible-").empty());
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace varnel
