// Adding and removing direct hosts as the add-host card and the list's
// "Retirer" do it, with the file compared before and after.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.h"
#include "store/identity.h"
#include "support/full_disk.h"
#include "support/temp_home.h"
#include "transport/handshake.h"

namespace varnel::shell {
namespace {

using direct_hosts::DirectHost;

// A key of 32 equal bytes: different fill values give different keys, and a test can rebuild the
// same key from its number.
core::Key32 key_of(uint8_t fill) {
  core::Key32 key{};
  key.fill(fill);
  return key;
}
// Made from the same bytes as the key in probed_form, so an entry added from a probe has to be
// stored with exactly this text.
const std::string kKeyA = transport::handshake::encode_key(key_of(1));
const std::string kKeyB = transport::handshake::encode_key(key_of(2));

// A missing file gives nullopt and an empty one gives "", so comparing two readings also notices a
// file that was created in between. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A table row: what the file holds first, the form as filled in, and the outcome. When `error` is
// set, `after` and `notice` are not looked at, and the file must keep its earlier text.
struct AddCase {
  const char* name;
  std::vector<DirectHost> before;
  AddDirect form;
  bool manual;  // which button: "Ajouter avec cette clé", else "Identique : ajouter"
  std::string error;  // empty: added
  std::vector<DirectHost> after;
  std::string notice;
};

class AddDirectTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddDirectTest, StoresTheCheckedEntryOrWritesNothing) {
  const AddCase& c = GetParam();
  // Has to come before data_dir(), so that the directory is looked up under the temporary home.
  test_support::TempHome home("varnel-direct");
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  const auto file = *dir / "direct_hosts.json";
  // With nothing stored beforehand the file is not created, and "nothing written" then means it is
  // still absent.
  if (!c.before.empty()) {
    ASSERT_TRUE(direct_hosts::save(*dir, c.before));
  }
  const auto text_before = file_text(file);
  // The Startup carries no direct hosts, so the earlier entries expected in the result have to
  // come from the file.
  Shell shell({}, Startup{});
  shell.add_direct = c.form;

  // The two buttons build their entry differently: one from the typed key, the other from the key
  // the probe brought back.
  const DirectHost entry = c.manual ? manual_entry(c.form) : probed_entry(c.form);
  shell.apply_direct(DirectAction{DirectAction::Add{entry}});

  if (c.error.empty()) {
    EXPECT_FALSE(shell.error);
    EXPECT_FALSE(shell.add_direct) << "the card closes";
    // File and memory are compared separately, as a change to one alone would show a list that
    // differs after a restart.
    EXPECT_EQ(direct_hosts::load(*dir), c.after);
    EXPECT_EQ(shell.direct_hosts, c.after);
    EXPECT_EQ(shell.notice, c.notice);
  } else {
    EXPECT_EQ(shell.error, c.error);
    ASSERT_TRUE(shell.add_direct) << "the card stays open";
    // A refused entry leaves the typed text as it was, so it can be corrected in place.
    EXPECT_EQ(shell.add_direct->address, c.form.address);
    EXPECT_EQ(shell.add_direct->key, c.form.key);
    EXPECT_EQ(file_text(file), text_before) << "nothing written";
  }
}

AddDirect probed_form(std::string address, std::string name) {
  return AddDirect{.address = std::move(address), .name = std::move(name),
                   .probed = AddDirect::Probed{.key = key_of(1), .name = "host de test"}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddDirectTest,
    ::testing::Values(
        AddCase{"probed_key_appended", {{"b", "10.0.0.2", kKeyB}}, probed_form(" 127.0.0.1:5000 ", " host de test "),
                false, "", {{"b", "10.0.0.2", kKeyB}, {"host de test", "127.0.0.1:5000", kKeyA}},
                "host de test ajouté."},
        AddCase{"typed_key_trimmed", {}, AddDirect{.address = "10.0.0.9", .name = "pc", .key = "  " + kKeyA + "\n"},
                true, "", {{"pc", "10.0.0.9", kKeyA}}, "pc ajouté."},
        AddCase{"bad_key_before_blank_address", {{"b", "10.0.0.2", kKeyB}}, AddDirect{.address = " ", .key = "abc"},
                true, "clé du host invalide (clé base64 de 32\u00A0octets attendue)", {}, ""},
        AddCase{"blank_address", {}, AddDirect{.address = "  ", .key = kKeyA}, true, "adresse du host vide", {}, ""},
        AddCase{"same_address_replaced_in_place",
                {{"a", "10.0.0.1", kKeyB}, {"b", "10.0.0.2", kKeyB}},
                AddDirect{.address = "10.0.0.1", .name = "nouveau", .key = kKeyA}, true, "",
                {{"nouveau", "10.0.0.1", kKeyA}, {"b", "10.0.0.2", kKeyB}}, "nouveau ajouté."},
        AddCase{"other_bytes_are_another_address",
                {{"a", "10.0.0.1", kKeyB}},
                AddDirect{.address = "10.0.0.1:47800", .name = "n", .key = kKeyA}, true, "",
                {{"a", "10.0.0.1", kKeyB}, {"n", "10.0.0.1:47800", kKeyA}}, "n ajouté."},
        AddCase{"empty_name_takes_the_address", {}, AddDirect{.address = "10.0.0.3", .key = kKeyA}, true, "",
                {{"10.0.0.3", "10.0.0.3", kKeyA}}, "10.0.0.3 ajouté."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddDirect, AFailedSaveShowsTheWritersErrorAndKeepsTheCard) {
  test_support::TempHome home("varnel-direct");
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  // Set up after the directory is known and before the add, so that the write of this one file is
  // what fails.
  test_support::FullDisk full("direct_hosts.json");
  Shell shell({}, Startup{});
  const AddDirect form{.address = "10.0.0.1", .name = "pc", .key = kKeyA};
  shell.add_direct = form;

  shell.apply_direct(DirectAction{DirectAction::Add{manual_entry(form)}});

  ASSERT_TRUE(shell.error);
  // Only the start is compared; the rest of the message depends on the temporary path and the
  // system's reason.
  EXPECT_TRUE(shell.error->starts_with("écriture de ")) << *shell.error;
  ASSERT_TRUE(shell.add_direct);
  EXPECT_EQ(shell.add_direct->name, "pc");
  // A failed save must not leave a partial file that a later load would read.
  EXPECT_FALSE(std::filesystem::exists(*dir / "direct_hosts.json"));
}

TEST(AddDirect, CancelClosesTheCardAndClearsTheError) {
  Shell shell({}, Startup{});
  shell.add_direct = AddDirect{.address = "x"};
  shell.error = "adresse du host vide";

  shell.apply_direct(DirectAction{DirectAction::Cancel{}});

  EXPECT_FALSE(shell.add_direct);
  EXPECT_FALSE(shell.error);
}

TEST(RemoveDirect, DropsEveryEntryOfTheAddressAndWritesOnlyWhenOneWent) {
  test_support::TempHome home("varnel-direct");
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir);
  const auto file = *dir / "direct_hosts.json";
  // "a" and "c" share an address under different keys, on both sides of "b". Removal goes by
  // address alone and must not stop at the first match.
  ASSERT_TRUE(direct_hosts::save(*dir, {{"a", "10.0.0.1", kKeyA}, {"b", "10.0.0.2", kKeyB}, {"c", "10.0.0.1", kKeyB}}));
  Shell shell({}, Startup{});

  shell.remove_direct("10.0.0.1");

  const std::vector<DirectHost> left{{"b", "10.0.0.2", kKeyB}};
  EXPECT_EQ(direct_hosts::load(*dir), left);
  EXPECT_EQ(shell.direct_hosts, left);
  EXPECT_FALSE(shell.error);

  // An address no longer in the file: the file is not touched.
  const auto mtime = std::filesystem::last_write_time(file);
  shell.remove_direct("10.0.0.1");
  EXPECT_FALSE(shell.error);
  // A rewrite with the same content would pass a comparison of text; the modification time is what
  // shows that no write took place.
  EXPECT_EQ(std::filesystem::last_write_time(file), mtime);
  EXPECT_EQ(shell.direct_hosts, left);
}

}  // namespace
}  // namespace varnel::shell
