// The desktop sign-in sheet with the browser replaced by the test: the
// callback program's link is the one reply, a second finds nobody; what the
// browser may open; closing the sheet; connections that leave early or hold
// on; what may already stand where the socket's folder goes; the launcher
// that opens the browser.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/linux/desktop_sheet.h"
#include "platform/process.h"
#include "platform/screen.h"
#include "core/channel.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace varnel::platform::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A client of the sheet's socket that the test drives byte by byte.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void write(std::string_view text) { (void)!::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // Whether the sheet has read everything written so far.
  bool all_read() const {
    int unread = -1;
    return ::ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread == 0;
  }
  // Whether the sheet closed its end.
  bool closed_by_sheet() const {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class DesktopSheet : public ::testing::Test {
 protected:
  DesktopSheet() {
    char pattern[] = "/tmp/varnel-sheet-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    socket_ = folder_ / "lien" / "sso.sock";
    auto [tx, rx] = core::channel<WebAuthResult>();
    reply_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
    sheet_ = test_sheet();
  }
  // The sheet with the browser the test plays; a launcher that does not
  // work fails at once.
  std::unique_ptr<WebAuth> test_sheet(std::chrono::milliseconds link_deadline = kLinkDeadline) {
    return sheet(
        [this](const std::string& url, LauncherEnded ended) {
          opened_.push_back(url);
          if (!browser_works_) ended(core::fail("xdg-open a échoué (statut 3)"));
        },
        socket_, link_deadline);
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
  EXPECT_TRUE(sheet_->waiting());

  ASSERT_TRUE(send_callback(socket_, "varnel://sso?code=abc&state=s\n"));
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc&state=s"));
  EXPECT_FALSE(sheet_->waiting()) << "the sheet still waits after its answer";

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

TEST_F(DesktopSheet, ABrowserThatDoesNotOpenEndsTheSheetWithItsCause) {
  browser_works_ = false;
  open("https://idp.example/authorize");
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(
                          std::string("la feuille de connexion n'a pas pu s'ouvrir : xdg-open a échoué (statut 3)"))));
}

// ---- the launcher that opens the browser

// A PATH that holds only the launcher the test writes, or none.
class LauncherOnPath {
 public:
  explicit LauncherOnPath(const fs::path& bin) : bin_(bin), path_("PATH", bin.string()) { fs::create_directories(bin); }
  // The launcher's shell script, after "#!/bin/sh".
  void write(const std::string& script) {
    const fs::path launcher = bin_ / "xdg-open";
    std::ofstream(launcher) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(launcher, fs::perms::owner_all);
  }

 private:
  fs::path bin_;
  test_support::ScopedEnv path_;
};

TEST_F(DesktopSheet, ALauncherThatFailsEndsTheSheetAtOnce) {
  LauncherOnPath launcher(folder_ / "bin");
  launcher.write("exit 3");
  sheet_ = sheet(system_browser(), socket_);
  open("https://idp.example/authorize");
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(
                          std::string("la feuille de connexion n'a pas pu s'ouvrir : xdg-open a échoué (statut 3)"))));
  EXPECT_FALSE(fs::exists(socket_));
  EXPECT_FALSE(sheet_->waiting());
}

// As a desktop's own launcher does whose browser refuses to run: it fails
// seconds after the page was handed over, while the sheet already waits.
TEST_F(DesktopSheet, ALauncherThatFailsLateEndsTheWaitWithItsError) {
  LauncherOnPath launcher(folder_ / "bin");
  const fs::path go = folder_ / "go";
  launcher.write("while [ ! -e " + go.string() + " ]; do sleep 0.05; done; exit 4");
  sheet_ = sheet(system_browser(), socket_);
  open("https://idp.example/authorize");
  EXPECT_TRUE(sheet_->waiting());
  EXPECT_FALSE(rx_->recv_timeout(0ms)) << "the sheet ended before its launcher";

  std::ofstream(go).put('1');
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(
                          std::string("la feuille de connexion n'a pas pu s'ouvrir : xdg-open a échoué (statut 4)"))));
  EXPECT_FALSE(sheet_->waiting());
  EXPECT_TRUE(test_support::eventually([&] { return !fs::exists(socket_); })) << "the socket outlived the wait";
}

// A launcher's end after its sheet was cancelled and another opened ends
// neither.
TEST_F(DesktopSheet, ALauncherThatFailsAfterItsSheetWasCancelledEndsNothingElse) {
  std::vector<LauncherEnded> launchers;
  sheet_ = sheet([&](const std::string&, LauncherEnded ended) { launchers.push_back(std::move(ended)); }, socket_);
  open("https://idp.example/authorize?premier");
  sheet_->cancel();
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(std::string("connexion annulée"))));
  auto [tx, rx] = core::channel<WebAuthResult>();
  sheet_->web_auth_open("https://idp.example/authorize?second", "varnel", WebAuthReply(std::move(tx)));
  ASSERT_EQ(launchers.size(), 2u);
  launchers[0](core::fail("xdg-open a échoué (statut 4)"));
  EXPECT_TRUE(sheet_->waiting()) << "the first launcher ended the second sheet";
  ASSERT_TRUE(send_callback(socket_, "varnel://sso?code=abc"));
  const auto got = rx.recv_timeout(20s);
  ASSERT_TRUE(got) << "no reply";
  EXPECT_EQ(*got, WebAuthResult("varnel://sso?code=abc"));
  launchers[1](core::fail("xdg-open a échoué (statut 4)"));
  EXPECT_FALSE(rx.recv_timeout(0ms)) << "a second reply went through";
}

struct LauncherCase {
  const char* name;
  // What the launcher does once it noted its argument; none: no launcher.
  std::optional<std::string> then;
  // How it ends: none when it hands the page over.
  std::optional<std::string> failure;
  // Whether it goes on as the browser until the test ends it.
  bool goes_on = false;
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.name; }

class Launcher : public DesktopSheet, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(Launcher, TellsHowItEnded) {
  const LauncherCase& c = GetParam();
  LauncherOnPath launcher(folder_ / "bin");
  const fs::path notes = folder_ / "notes";
  if (c.then) {
    launcher.write("printf '%s' \"$1\" > " + notes.string() + ".arg; /bin/grep SigIgn /proc/$$/status > " +
                   notes.string() + ".ignored; echo $$ > " + notes.string() + ".pid; " + *c.then);
  }
  auto [tx, rx] = core::channel<core::Status>();
  // As in the program, whose launcher must not inherit that.
  platform::ignore_broken_pipes();
  system_browser()("https://idp.example/authorize?x=1&y=2",
                   [tx = std::move(tx)](core::Status ended) { (void)tx.send(std::move(ended)); });
  std::signal(SIGPIPE, SIG_DFL);

  if (c.then) {
    ASSERT_TRUE(test_support::eventually([&] { return !test_support::read_all(notes.string() + ".pid").empty(); }));
    // The browser's part is the test's to end, once it was seen going on.
    if (c.goes_on) {
      EXPECT_FALSE(rx.recv_timeout(200ms)) << "a launcher still running was said to have ended";
      ::kill(std::stoi(test_support::read_all(notes.string() + ".pid")), SIGKILL);
    }
  }
  const auto ended = rx.recv_timeout(20s);
  ASSERT_TRUE(ended) << "the launcher's end was never told";
  if (c.failure) {
    ASSERT_FALSE(*ended);
    EXPECT_EQ(ended->error().one_line(), *c.failure);
  } else {
    EXPECT_TRUE(*ended) << ended->error().one_line();
  }
  if (!c.then) return;
  EXPECT_EQ(test_support::read_all(notes.string() + ".arg"), "https://idp.example/authorize?x=1&y=2");
  const std::string ignored = test_support::read_all(notes.string() + ".ignored");
  ASSERT_TRUE(ignored.starts_with("SigIgn:")) << ignored;
  EXPECT_EQ((std::stoull(ignored.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1, 0u) << "the launcher ignores SIGPIPE";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Launcher,
    ::testing::Values(LauncherCase{"none_on_the_path", std::nullopt, "xdg-open introuvable"},
                      LauncherCase{"one_that_fails", "exit 3", "xdg-open a échoué (statut 3)"},
                      LauncherCase{"one_killed", "kill -9 $$", "xdg-open a échoué (statut 137)"},
                      LauncherCase{"one_that_hands_the_page_over", "exit 0", std::nullopt},
                      LauncherCase{"one_that_goes_on_as_the_browser", "exec /bin/sleep 60",
                                   "xdg-open a échoué (statut 137)", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connections that leave early or hold on

TEST_F(DesktopSheet, ALinkWhoseWriterLeavesBeforeTheAcknowledgementIsStillTheReply) {
  open("https://idp.example/authorize");
  {
    RawClient client(socket_);
    ASSERT_TRUE(client.connected());
    client.write("varnel://sso?code=abc");
  }
  // The acknowledgement then goes to nobody: the program lives on.
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
}

// A connection the sheet has begun to read and that then says nothing more,
// with far more time than the test's limits to say it.
class HeldConnection : public DesktopSheet {
 protected:
  void SetUp() override {
    sheet_ = test_sheet(std::chrono::minutes(10));
    open("https://idp.example/authorize");
    held_.emplace(socket_);
    ASSERT_TRUE(held_->connected());
    held_->write("varnel://sso?code=");
    ASSERT_TRUE(test_support::eventually([&] { return held_->all_read(); })) << "the sheet never read it";
  }
  // A sheet stuck on the held connection gets it back when the test ends.
  void TearDown() override { held_.reset(); }

  std::optional<RawClient> held_;
};

TEST_F(HeldConnection, DoesNotKeepTheCallbackProgramsLinkWaiting) {
  auto passed = std::async(std::launch::async, [&] { return send_callback(socket_, "varnel://sso?code=abc"); });
  const bool served = passed.wait_for(20s) == std::future_status::ready;
  held_.reset();
  ASSERT_TRUE(served) << "the link waited behind the held connection";
  EXPECT_TRUE(passed.get());
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
}

TEST_F(HeldConnection, DoesNotKeepTheCancelWaiting) {
  auto cancelled = std::async(std::launch::async, [&] { sheet_->cancel(); });
  const bool prompt = cancelled.wait_for(20s) == std::future_status::ready;
  held_.reset();
  EXPECT_TRUE(prompt) << "the cancel waited for the held connection";
  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(std::string("connexion annulée"))));
}

TEST_F(DesktopSheet, AConnectionThatRunsOutOfTimeIsClosedAndTheSheetWaitsOn) {
  sheet_ = test_sheet(50ms);
  open("https://idp.example/authorize");
  RawClient slow(socket_);
  ASSERT_TRUE(slow.connected());
  slow.write("varnel://sso?code=");
  ASSERT_TRUE(test_support::eventually([&] { return slow.closed_by_sheet(); }));
  EXPECT_TRUE(sheet_->waiting());
  ASSERT_TRUE(send_callback(socket_, "varnel://sso?code=abc"));
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
}

// ---- what may already stand where the socket's folder goes

struct Planted {
  const char* name;
  // Makes `folder`; `elsewhere` is a folder of the user's own it may point at.
  std::function<bool(const fs::path& folder, const fs::path& elsewhere)> plant;
  const char* reason;
};

void PrintTo(const Planted& c, std::ostream* os) { *os << c.name; }

class PlantedFolder : public DesktopSheet, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedFolder, IsRefusedNamedAndLeftAsItWas) {
  const Planted& c = GetParam();
  const fs::path folder = socket_.parent_path();
  const fs::path elsewhere = folder_ / "ailleurs";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  if (!c.plant(folder, elsewhere)) GTEST_SKIP() << "this test cannot make that folder here";
  struct stat before {};
  ASSERT_EQ(::lstat(folder.c_str(), &before), 0);

  open("https://idp.example/authorize");

  EXPECT_EQ(answer(), WebAuthResult(std::unexpected(
                          "le dossier " + folder.string() + " n'est pas sûr (" + c.reason +
                          ") : supprimez-le, ou faites-le supprimer par son propriétaire, puis recommencez")));
  EXPECT_TRUE(opened_.empty()) << "the browser opened";
  struct stat after {};
  ASSERT_EQ(::lstat(folder.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "its rights changed";
  EXPECT_EQ(after.st_uid, before.st_uid) << "its owner changed";
  struct stat target {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0755u) << "the folder a link points at changed";
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

const Planted kPlanted[] = {
    Planted{"a_link_to_a_folder_of_the_user",
            [](const fs::path& folder, const fs::path& elsewhere) {
              return ::symlink(elsewhere.c_str(), folder.c_str()) == 0;
            },
            "lien symbolique"},
    Planted{"a_folder_of_another_user",
            [](const fs::path& folder, const fs::path&) {
              // Tests that run as root give it away; others cannot.
              return ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), ::getuid() + 4242, -1) == 0;
            },
            "propriétaire : un autre utilisateur"},
    Planted{"a_folder_open_to_everyone",
            [](const fs::path& folder, const fs::path&) {
              return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), 0777) == 0;
            },
            "ouvert aux autres utilisateurs"},
    Planted{"a_file",
            [](const fs::path& folder, const fs::path&) {
              return std::ofstream(folder).good() && ::chmod(folder.c_str(), 0600) == 0;
            },
            "pas un dossier"}};

std::string planted_name(const ::testing::TestParamInfo<Planted>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, PlantedFolder, ::testing::ValuesIn(kPlanted), planted_name);

// Where no runtime folder is set, another user may take the socket's name
// in the shared /tmp for good: the sheet goes to the next place, a folder
// of the user's own, and the callback finds it there, never in the planted
// folder.
class PlantedFolderBeforeAnother : public PlantedFolder {};

TEST_P(PlantedFolderBeforeAnother, IsPassedOverAndTheNextPlaceTaken) {
  const Planted& c = GetParam();
  const fs::path planted = folder_ / "varnel-tmp";
  const fs::path elsewhere = folder_ / "ailleurs";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
  if (!c.plant(planted, elsewhere)) GTEST_SKIP() << "this test cannot make that folder here";
  struct stat before {};
  ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
  const SocketPlaces places{planted / "sso.sock", folder_ / "maison" / ".cache" / "varnel-sso" / "sso.sock"};
  sheet_ = sheet([this](const std::string& url, LauncherEnded) { opened_.push_back(url); }, places);

  open("https://idp.example/authorize");

  ASSERT_EQ(opened_.size(), 1u) << "the browser did not open";
  EXPECT_EQ(fs::status(places[1].parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(send_callback(places, "varnel://sso?code=abc"));
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
  struct stat after {};
  ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode) << "its rights changed";
  EXPECT_EQ(after.st_uid, before.st_uid) << "its owner changed";
  EXPECT_TRUE(fs::is_empty(elsewhere));
  if (fs::is_directory(fs::symlink_status(planted))) {
    EXPECT_TRUE(fs::is_empty(planted));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedFolderBeforeAnother, ::testing::ValuesIn(kPlanted), planted_name);

// A planted folder may hold a listener of its owner's: the link, which
// opens the account, is not handed to it.
TEST_F(DesktopSheet, TheCallbackNeverHandsTheLinkToASocketInAFolderOfAnother) {
  const fs::path open_folder = folder_ / "ouvert";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const fs::path socket = open_folder / "sso.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);

  auto sending = std::async(std::launch::async,
                            [&] { return send_callback(SocketPlaces{socket, socket_}, "varnel://sso?code=abc"); });
  // A connection that came is closed at once, so that the program does not
  // wait for an answer that would never come.
  bool reached = false;
  auto look = [&] {
    if (const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); peer >= 0) {
      reached = true;
      ::close(peer);
    }
  };
  while (sending.wait_for(10ms) != std::future_status::ready) look();
  look();
  ::close(listener);
  EXPECT_FALSE(reached) << "the planted socket got the link";
  const core::Status passed = sending.get();
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().one_line(),
            "aucune connexion en attente sur " + socket.string() + " ni sur " + socket_.string());
}

TEST(CallbackSockets, TheRuntimeFolderAloneElseTmpThenTheHomeFolder) {
  struct Case {
    const char* name;
    std::optional<std::string> runtime;
    std::optional<std::string> home;
    SocketPlaces places;
  };
  const fs::path tmp = fs::path(fmt::format("/tmp/varnel-{}", ::getuid())) / "sso.sock";
  const Case cases[] = {
      {"runtime folder", "/run/user/7", "/home/alice", {"/run/user/7/varnel/sso.sock"}},
      {"no runtime folder", std::nullopt, "/home/alice", {tmp, "/home/alice/.cache/varnel-sso/sso.sock"}},
      {"a relative runtime folder", "run", "/home/alice", {tmp, "/home/alice/.cache/varnel-sso/sso.sock"}},
      {"a relative home", std::nullopt, "maison", {tmp}},
      {"no home", std::nullopt, std::nullopt, {tmp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    test_support::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(callback_sockets(), c.places);
  }
}

TEST_F(DesktopSheet, AFolderOfTheUsersOwnIsTakenAsItIs) {
  ASSERT_EQ(::mkdir(socket_.parent_path().c_str(), 0700), 0);
  open("https://idp.example/authorize");
  ASSERT_EQ(opened_.size(), 1u);
  ASSERT_TRUE(send_callback(socket_, "varnel://sso?code=abc"));
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
}

// In the user's runtime folder the sheet's own folder gets the same checks.
TEST_F(DesktopSheet, ItsFolderInTheRuntimeFolderIsCheckedToo) {
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", folder_.string());
  ASSERT_EQ(callback_sockets(), SocketPlaces{folder_ / "varnel" / "sso.sock"});
  const fs::path socket = callback_sockets()[0];
  ASSERT_EQ(::mkdir(socket.parent_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(socket.parent_path().c_str(), 0777), 0);
  sheet_ = sheet([](const std::string&, LauncherEnded) {}, socket);
  open("https://idp.example/authorize");
  const WebAuthResult got = answer();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "le dossier " + socket.parent_path().string() +
                             " n'est pas sûr (ouvert aux autres utilisateurs) : supprimez-le, ou faites-le "
                             "supprimer par son propriétaire, puis recommencez");
  EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::all);
}

// The handler program the desktop runs for the link, finding the socket in
// the user's runtime folder.
TEST_F(DesktopSheet, TheHandlerProgramsLinkIsTheReplyAndASecondRunFindsNobody) {
  const std::string runtime = "XDG_RUNTIME_DIR=" + folder_.string();
  sheet_ = sheet([](const std::string&, LauncherEnded) {}, folder_ / "varnel" / "sso.sock");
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

// Without a runtime folder the handler program looks where the sheet
// listens when its first place is not the user's own: the folder in the
// user's home.
TEST_F(DesktopSheet, TheHandlerProgramFindsTheSheetInTheHomeFolder) {
  const fs::path home = folder_ / "maison";
  const fs::path planted = folder_ / "varnel-tmp";
  ASSERT_EQ(::symlink(folder_.c_str(), planted.c_str()), 0);
  const SocketPlaces places{planted / "sso.sock", home / ".cache" / "varnel-sso" / "sso.sock"};
  {
    test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    test_support::ScopedEnv at_home("HOME", home.string());
    ASSERT_EQ(callback_sockets().back(), places.back()) << "the sheet of this test listens elsewhere";
  }
  sheet_ = sheet([](const std::string&, LauncherEnded) {}, places);
  open("https://idp.example/authorize");
  test_support::Child child(test_support::build_root() / "src" / "app" / "varnel_callback", {"varnel://sso?code=abc"},
                            {"XDG_RUNTIME_DIR=", "HOME=" + home.string()}, folder_ / "out.txt", folder_ / "err.txt");
  const std::optional<int> status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child.err();
  EXPECT_EQ(answer(), WebAuthResult("varnel://sso?code=abc"));
}

// The handler program waiting for the client's acknowledgement: a client
// that went away meanwhile must give it an error, not end it by signal.
TEST_F(DesktopSheet, TheHandlerProgramIgnoresBrokenPipes) {
  const fs::path socket = folder_ / "varnel" / "sso.sock";
  ASSERT_EQ(::mkdir(socket.parent_path().c_str(), 0700), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  test_support::Child child(test_support::build_root() / "src" / "app" / "varnel_callback", {"varnel://sso?code=abc"},
                            {"XDG_RUNTIME_DIR=" + folder_.string()}, folder_ / "out.txt", folder_ / "err.txt");
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(peer, 0);
  // Once the link is in, the program waits for the acknowledgement.
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = ::read(peer, chunk, sizeof chunk)) > 0;) got.append(chunk, size_t(n));
  EXPECT_EQ(got, "varnel://sso?code=abc");
  EXPECT_TRUE(child.ignores(SIGPIPE));
  ::close(peer);
  ::close(listener);
  const std::optional<int> status = child.wait(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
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
