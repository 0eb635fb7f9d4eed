// The desktop sign-in sheet with the browser replaced by the test: the
// callback program's link is the one reply, a second finds nobody; what the
// browser may open; closing the sheet.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/desktop_sheet.h"
#include "platform/screen.h"
#include "core/channel.h"
#include "support/child_process.h"

namespace varnel::platform::desktop {
namespace {

using namespace std::chrono_literals;

class DesktopSheet : public ::testing::Test {
 protected:
  DesktopSheet() {
    char pattern[] = "/tmp/varnel-sheet-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    socket_ = folder_ / "lien" / "sso.sock";
    auto [tx, rx] = core::channel<WebAuthResult>();
    reply_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    sheet_ = sheet(
        [this](const std::string& url) {
          opened_.push_back(url);
          return browser_works_;
        },
        socket_);
  }
  ~DesktopSheet() override {
    sheet_.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  void open(std::string url) { sheet_->web_auth_open(std::move(url), "varnel", *reply_); }
  WebAuthResult answer() {
    auto got = rx_->recv_timeout(20s);
    if (!got) return std::unexpected(std::string("<no reply>"));
    return std::move(*got);
  }

  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::optional<WebAuthReply> reply_;
  std::optional<core::Receiver<WebAuthResult>> rx_;
  std::vector<std::string> opened_;
  bool browser_works_ = true;
  std::unique_ptr<WebAuth> sheet_;
};

TEST_F(DesktopSheet, TheCallbackProgramsLinkIsTheOneReply) {
  open("https://idp.example/authorize?x=1");
  ASSERT_EQ(opened_, std::vector<std::string>{"https://idp.example/authorize?x=1"});
  EXPECT_EQ(std::filesystem::status(socket_.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all)
      << "the socket's folder is reachable by others";

  ASSERT_TRUE(send_callback(socket_, "varnel://sso?code=abc&state=s\n"));
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc&state=s"));

  const core::Status second = send_callback(socket_, "varnel://sso?code=autre");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().one_line(), "aucune connexion en attente sur " + socket_.string());
  EXPECT_FALSE(rx_->recv_timeout(0ms)) << "a second reply went through";
}

TEST_F(DesktopSheet, ALinkOfAnotherSchemeIsNotTheAnswer) {
  open("https://idp.example/authorize");
  EXPECT_FALSE(send_callback(socket_, "https://ailleurs.example/"));
  ASSERT_TRUE(send_callback(socket_, "VARNEL:sso?code=abc"));
  EXPECT_EQ(answer(), WebAuthResult("VARNEL:sso?code=abc"));
}

TEST_F(DesktopSheet, AFileUrlIsRefusedWithoutABrowser) {
  open("file:///etc/passwd");
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(std::string("adresse invalide"))));
  EXPECT_TRUE(opened_.empty());
  EXPECT_FALSE(std::filesystem::exists(socket_));
}

TEST_F(DesktopSheet, ClosingTheSheetRepliesCancelled) {
  open("https://idp.example/authorize");
  sheet_->cancel();
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(std::string("connexion annulée"))));
  EXPECT_FALSE(send_callback(socket_, "varnel://sso?code=tard"));
}

TEST_F(DesktopSheet, ABrowserThatDoesNotOpenEndsTheSheet) {
  browser_works_ = false;
  open("https://idp.example/authorize");
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(std::string("la feuille de connexion n'a pas pu s'ouvrir"))));
}

// The handler program the desktop runs for the link, finding the socket in
// the user's runtime folder.
TEST_F(DesktopSheet, TheHandlerProgramsLinkIsTheReplyAndASecondRunFindsNobody) {
  const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.string();
  sheet_ = sheet([](const std::string&) { return true; }, folder_ / "varnel" / "sso.sock");
  open("https://idp.example/authorize");
  const auto program = test_support::build_root() / "src" / "app" / "varnel_callback";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  auto run = [&](const std::string& url) {
    test_support::Child child(program, {url}, {runtime}, folder_ / "out.txt", folder_ / "err.txt");
    const std::optional<int> status = child.wait(20s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  EXPECT_EQ(run("varnel://sso?code=abc"), 0);
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
  EXPECT_EQ(run("varnel://sso?code=autre"), 1);
  EXPECT_EQ(test_support::read_all(folder_ / "err.txt"),
            "aucune connexion en attente sur " + (folder_ / "varnel" / "sso.sock").string() + "\n");
}

TEST(BrowserMayOpen, OnlyHttpsOrHttpToTheLoopback) {
  struct Case {
    const char* url;
    bool open;
  };
  for (const Case& c : {Case{"https://idp.example/a", true}, Case{"HTTPS://idp.example", true},
                        Case{"http://127.0.0.1:8080/idp", true}, Case{"http://localhost/idp", true},
                        Case{"http://[::1]:9000/", true}, Case{"http://idp.example/", false},
                        Case{"http://127.0.0.1.evil.example/", false}, Case{"http://localhost@evil.example/", false},
                        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                        Case{"https://", false}, Case{"", false}}) {
    EXPECT_EQ(browser_may_open(c.url), c.open) << c.url;
  }
}

}  // namespace
}  // namespace varnel::platform::desktop

namespace varnel::platform {
namespace {

TEST(DesktopScreen, HasSquareCorners) { EXPECT_EQ(corner_radius(), 0.0f); }

}  // namespace
}  // namespace varnel::platform
