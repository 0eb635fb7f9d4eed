// The user's direct hosts in "direct_hosts.json".

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/direct_hosts.h"
#include "store/identity.h"
#include "store_fixture.h"
#include "support/full_disk.h"

namespace varnel::direct_hosts {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Checks the list of direct hosts as text, through parse and format, and then as a file, through
// load and save in a temporary directory. parse is strict and refuses the whole list for one bad
// entry; load turns that refusal, like a missing file, into an empty list, while save hands its
// errors back to the caller. The two hosts here are the expected values that the hand-written JSON
// is compared with.
const DirectHost kOffice{"Bureau", "192.168.1.20:47800", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
const DirectHost kHome{"Salon", "salon.local", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="};

struct RejectCase {
  const char* what;
  const char* text;
};
// gtest finds this by argument-dependent lookup and shows the description in place of the struct's
// raw bytes.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.what; }

class DirectHostsReader : public ::testing::TestWithParam<RejectCase> {};

TEST_P(DirectHostsReader, RefusesTheWholeList) {
  auto parsed = parse(GetParam().text);
  // The count is read only when parsing wrongly succeeded, since a refused list has no size.
  EXPECT_FALSE(parsed.has_value()) << GetParam().what << ": read " << (parsed ? parsed->size() : 0) << " hosts";
}

// Unlike the extra member "port" read further down, these are refused: an array element must have
// exactly three values, and a repeated member counts as an error even when both values are equal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectHostsReader,
    ::testing::Values(
        RejectCase{"element without key", R"([{"name": "a", "address": "b"}])"},
        RejectCase{"name as a number", R"([{"name": 5, "address": "b", "key": "c"}])"},
        RejectCase{"key null", R"([{"name": "a", "address": "b", "key": null}])"},
        RejectCase{"name twice", R"([{"name": "a", "name": "a", "address": "b", "key": "c"}])"},
        RejectCase{"array element of two", R"([["a", "b"]])"},
        RejectCase{"array element of four", R"([["a", "b", "c", "d"]])"},
        RejectCase{"null element", R"([null])"}, RejectCase{"string element", R"(["a"])"},
        RejectCase{"top level object", R"({"name": "a", "address": "b", "key": "c"})"},
        RejectCase{"top level null", "null"}, RejectCase{"text after the list", "[] x"},
        RejectCase{"empty text", ""},
        RejectCase{"one bad entry hides the rest",
                   R"([{"name": "a", "address": "b", "key": "c"}, {"name": "a", "address": "b"}])"}));

TEST(DirectHostsReader, MissingAndRepeatedFieldsAreNamed) {
  EXPECT_EQ(parse(R"([{"name": "a", "address": "b"}])").error().one_line(), "missing field `key`");
  // "name" and "address" are missing here as well, but the repeated key is met while reading,
  // before missing fields are looked for.
  EXPECT_EQ(parse(R"([{"key": "a", "key": "a"}])").error().one_line(), "duplicate field `key`");
}

TEST(DirectHostsReader, ReadsObjectsAndArraysInFileOrder) {
  auto parsed = parse(R"( [
    {"key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "port": 1, "name": "Bureau", "address": "192.168.1.20:47800"},
    ["Salon", "salon.local", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="],
    {"name": "Bureau", "address": "192.168.1.20:47800", "key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}
  ] )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  // Array elements are taken by position as name, address, key. The repeated office entry stays:
  // the list is neither merged nor sorted.
  EXPECT_EQ(*parsed, (std::vector<DirectHost>{kOffice, kHome, kOffice}));
  EXPECT_EQ(parse("[]").value(), std::vector<DirectHost>{});
}

TEST(DirectHostsWriter, WritesTheListInOrder) {
  EXPECT_EQ(format({}), "[]");
  // Members come out in a fixed order whatever order they were read in, with two spaces of indent
  // and no newline at the end.
  EXPECT_EQ(format({kOffice, kHome}), R"([
  {
    "name": "Bureau",
    "address": "192.168.1.20:47800",
    "key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
  },
  {
    "name": "Salon",
    "address": "salon.local",
    "key": "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="
  }
])");
}

TEST(DirectHostsStore, AMissingOrUnreadableFileIsAnEmptyList) {
  TempDir dir;
  EXPECT_TRUE(load(dir.path()).empty());
  const std::string bad = R"([{"name": "a", "address": "b"}])";
  write_text(dir / "direct_hosts.json", bad);
  EXPECT_TRUE(load(dir.path()).empty());
  // load must not repair or remove what it cannot read.
  EXPECT_EQ(read_text(dir / "direct_hosts.json"), bad);
}

TEST(DirectHostsStore, ExtraMembersAreGoneAfterTheNextSave) {
  TempDir dir;
  write_text(dir / "direct_hosts.json", R"([{"name": "Bureau", "address": "192.168.1.20:47800", "port": 9,
                                            "key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}])");
  std::vector<DirectHost> hosts = load(dir.path());
  ASSERT_EQ(hosts, std::vector<DirectHost>{kOffice});
  hosts.push_back(kHome);
  ASSERT_TRUE(save(dir.path(), hosts).has_value());
  EXPECT_EQ(read_text(dir / "direct_hosts.json"), format(hosts));
  // No temporary file may stay beside the list once the save is done.
  EXPECT_EQ(test_support::names_starting(dir.path(), "direct_hosts.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(load(dir.path()), hosts);
}

TEST(DirectHostsStore, AFailedWriteNamesTheListFile) {
  TempDir dir;
  const std::filesystem::path missing = dir / "absent";
  // save does not create the folder it is given, so the write itself fails.
  auto st = save(missing, {kOffice});
  ASSERT_FALSE(st.has_value());
  // Two links: the context naming the list file, and the cause beneath it.
  ASSERT_EQ(st.error().chain().size(), 2u) << st.error().one_line();
  EXPECT_EQ(st.error().outermost(), "écriture de " + (missing / "direct_hosts.json").string());
}

TEST(DirectHostsStore, AFailedRenameNamesTheListFileAndKeepsItsContent) {
  TempDir dir;
  // A non-empty folder in the list's place cannot be replaced by a file.
  std::filesystem::create_directories(dir / "direct_hosts.json" / "inside");
  auto st = save(dir.path(), {kOffice});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().outermost(), "écriture de " + (dir / "direct_hosts.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "direct_hosts.json" / "inside"));
  // By the time the rename fails the temporary file has been written, so save has to remove it on
  // this path too.
  EXPECT_EQ(test_support::names_starting(dir.path(), "direct_hosts.json.tmp"), std::vector<std::string>{});
}

TEST(DirectHostsStore, UsesTheDataDirectoryAndReturnsItsErrorUnchanged) {
  TempDir home;
  // save and load without a directory find theirs through HOME, so this keeps the test away from
  // the user's real files.
  testing::ScopedEnv env("HOME", home.path().string());
  ASSERT_TRUE(save({kHome}).has_value());
  EXPECT_EQ(load(), std::vector<DirectHost>{kHome});

  // With a plain file in the place of "Library", the data directory cannot be made.
  std::filesystem::remove_all(home / "Library");
  write_text(home / "Library", "a file where a folder should be");
  auto dir = identity::data_dir();
  ASSERT_FALSE(dir.has_value());
  auto st = save({kHome});
  ASSERT_FALSE(st.has_value());
  // The same error as data_dir gives, without the "écriture de" context, because no list file was
  // reached. load hides that error behind an empty list.
  EXPECT_EQ(st.error(), dir.error());
  EXPECT_TRUE(load().empty());
}

}  // namespace
}  // namespace varnel::direct_hosts
