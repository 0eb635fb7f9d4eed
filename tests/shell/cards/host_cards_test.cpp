// The server section and its host cards in a real window (SDL offscreen,
// Mesa software GL), read through the draw recorder and the frame's pixels:
// the demo's sample hosts in the grid and in the list, the busy cards, and
// against the test account server the first fetch, the empty state and a
// failed fetch.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/time_source.h"
#include "peer/host_requests.h"
#include "server/signal.h"
#include "platform/event_loop.h"
#include "platform/linux/gl_device.h"
#include "render/draw_recorder.h"
#include "server/account_fixture.h"
#include "shell/shell.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/wake.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/software_gl.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;
using render::DrawKind;
using render::Drawn;

// Channels are int instead of bytes, so differences and the 0.7 factor below are worked out on
// plain signed numbers. Alpha is left out.
struct Pixel {
  int r, g, b;
};

// Drives a Shell by hand on the test thread: open builds it around a real window, send and click
// feed it window events, paint draws one frame into the recorder, and apply_next takes one
// background result. No test here runs a turn of loop_, so between two steps nothing reaches the
// shell unless the test lets it in.
class HostCards : public server::testing::AgainstServer {
 protected:
  // A fatal assertion leaves just the function it stands in, so the base set-up's failure has to
  // be looked up before going on without a server.
  void SetUp() override {
    AgainstServer::SetUp();
    if (HasFatalFailure()) return;
    test_support::use_software_gl();
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
  }

  // A host-list read still on its way holds the network library's state for
  // its thread: take its result before the program's leak check at exit.
  void TearDown() override {
    // At most two results are taken: applying one may leave the status on reading again, and the
    // bound keeps a shell stuck in that state from holding the test here for good.
    for (int left = 2; left > 0 && shell_ && shell_->status == texts::kReadingHosts; --left) apply_next();
  }

  // Builds a fresh shell with its window and paints it once, so the recorder and the kept frame
  // are filled on return. The hosts are put in by hand for tests that want cards without a fetch.
  // The assertions inside leave open alone, not the calling test.
  void open(Startup startup, uint32_t width = 800, uint32_t height = 600,
            std::vector<server::HostSummary> hosts = {}) {
    // The proxy is default-built and not taken from loop_, which fits the fixture: results are
    // pulled from jobs_rx instead of arriving through a loop turn.
    shell_.emplace(platform::EventLoopProxy{}, std::move(startup));
    shell_->hosts = std::move(hosts);
    clock_ = std::make_shared<core::ManualTime>();
    // Set before the window is attached and painted, so the first frame already runs on the manual
    // time. From then on time moves just when a test advances it.
    shell_->clock = clock_;
    platform::WindowAttributes attributes;
    attributes.title = "Varnel";
    attributes.size = {double(width), double(height)};
    auto window = loop_->create_window(attributes);
    ASSERT_TRUE(window) << window.error().one_line();
    ASSERT_TRUE(shell_->attach(std::move(*window)));
    // Reading pixels back needs the GL device itself, not the general device interface. The cast
    // gives null for another kind of device, which the next line catches.
    gl_ = dynamic_cast<platform::gl::GlDevice*>(&shell_->presenter->device());
    ASSERT_NE(gl_, nullptr);
    // Must come before the paint below, or that first frame would leave no pixels for last_frame.
    gl_->keep_frames(true);
    paint();
  }

  // The variable is set for the length of this function, which covers the from_env call that reads
  // it, and is restored on return so that later tests start without the demo. The paint here
  // replaces the records of the one open made.
  void open_demo(uint32_t width = 800) {
    test_support::ScopedEnv demo("VARNEL_APP_TEST_DEMO", std::string("1"));
    open(Startup::from_env(), width);
    paint();
  }

  // The recorder is emptied first, so a find tells what this frame drew, and a find without result
  // means the element is gone, not merely old. Items copied out earlier keep the places they had
  // in their own frame.
  void paint() {
    recorder_.clear();
    shell_->paint();
  }

  // Waits up to 30 seconds for one job result and applies it on the test thread. It takes exactly
  // one, so tests can look at the shell between two results, and a test that expects three answers
  // calls it three times.
  void apply_next() {
    auto done = shell_->jobs_rx.recv_timeout(30s);
    ASSERT_TRUE(done) << "no job result came";
    shell_->on_done_main(*loop_, std::move(*done));
  }

  double scale() const { return shell_->window->scale_factor(); }
  void send(platform::WindowEventKind event) { shell_->window_event(*loop_, {*shell_->window_id, std::move(event)}); }
  // Recorded rectangles are in points while cursor events carry physical pixels, hence the scale:
  // at scale 2 a centre at (100, 40) is sent as (200, 80). A paint follows each event so that the
  // view meets the move, the press and the release in separate frames.
  void click(const Drawn& item) {
    send(platform::CursorMoved{item.rect.cx() * scale(), item.rect.cy() * scale()});
    paint();
    send(platform::MouseInput{platform::MouseButton::Left, true});
    paint();
    send(platform::MouseInput{platform::MouseButton::Left, false});
    paint();
  }

  // Takes a place in points, as the recorder gives it, and reads the last kept frame there. The
  // frame stores blue first, so bytes 2, 1 and 0 become red, green and blue.
  Pixel pixel(float x_pt, float y_pt) const {
    const auto& frame = gl_->last_frame();
    const uint8_t* px = frame.at(uint32_t(x_pt * scale()), uint32_t(y_pt * scale()));
    return {px[2], px[1], px[0]};
  }

  // The host-card fill drawn around a point, if any.
  std::optional<Drawn> card_at(const Drawn& inside) const {
    // The centre of the item decides, not its whole rectangle, so a text that sticks out of its
    // card still finds it. Cards do not overlap, so the first match is enough.
    for (const Drawn& d : recorder_.all(DrawKind::Fill)) {
      if (d.text == "carte-host" && d.rect.contains(inside.rect.cx(), inside.rect.cy())) return d;
    }
    return std::nullopt;
  }
  // The element of that kind and text drawn inside `card`.
  std::optional<Drawn> in_card(const Drawn& card, DrawKind kind, std::string_view text) const {
    // Texts such as "service" may stand on several cards; testing the centre against this card
    // keeps a neighbour's element from answering for it.
    for (const Drawn& d : recorder_.all(kind)) {
      if (d.text == text && card.rect.contains(d.rect.cx(), d.rect.cy())) return d;
    }
    return std::nullopt;
  }
  // Counted on the server's side, so a fetch the view started by itself shows up even when the
  // shell's state looks unchanged.
  size_t host_list_reads() const { return server_->requests("GET", "/api/v1/agent/hosts").size(); }

  // Members are destroyed in reverse order, so the shell and its window go before the loop that
  // created the window. Keep loop_ ahead of shell_.
  std::unique_ptr<platform::EventLoop> loop_;
  std::shared_ptr<core::ManualTime> clock_;
  std::optional<Shell> shell_;
  // Borrowed from the shell's presenter: it dangles once shell_ is reset, until the next open sets
  // it again.
  platform::gl::GlDevice* gl_ = nullptr;
  render::DrawRecorder recorder_;
};

TEST_F(HostCards, TheDemoShowsThreeCardsWithTheirChipsAndTheOfflineOneDimmed) {
  open_demo();
  ASSERT_EQ(shell_->view, ShellView::Hosts);
  std::vector<Drawn> cards;
  for (const Drawn& d : recorder_.all(DrawKind::Fill)) {
    if (d.text == "carte-host") cards.push_back(d);
  }
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Les machines partagées auxquelles votre compte a accès."));
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Actualiser"));

  const auto p16s_name = recorder_.find(DrawKind::Text, "P16S");
  ASSERT_TRUE(p16s_name);
  const auto p16s = card_at(*p16s_name);
  ASSERT_TRUE(p16s);
  EXPECT_TRUE(in_card(*p16s, DrawKind::Chip, "NVIDIA RTX PRO 500 Blackwell"));
  const auto service = in_card(*p16s, DrawKind::Chip, "service");
  ASSERT_TRUE(service);
  // The recorder keeps a chip's style as a plain byte, so the enum is cast to compare.
  EXPECT_EQ(service->style, uint8_t(shell_ui::ChipKind::Accent));
  EXPECT_TRUE(in_card(*p16s, DrawKind::Text, "moi · en ligne"));
  // A row none of whose hosts has hardware or a summary would be 160 high; this card's chips come
  // from a profile with hardware, which makes its row the tall one.
  EXPECT_FLOAT_EQ(p16s->rect.height(), 232) << "a row with hardware facts";

  const auto mini_name = recorder_.find(DrawKind::Text, "Mac mini");
  ASSERT_TRUE(mini_name);
  const auto mini = card_at(*mini_name);
  ASSERT_TRUE(mini);
  EXPECT_TRUE(in_card(*mini, DrawKind::Text, "famille · hors ligne"));
  EXPECT_TRUE(in_card(*mini, DrawKind::Chip, "matériel inconnu"));
  EXPECT_FALSE(in_card(*mini, DrawKind::Chip, "service")) << "no run chip without a profile";
  const auto offline = in_card(*mini, DrawKind::Button, "Hors ligne");
  ASSERT_TRUE(offline);
  EXPECT_FALSE(offline->enabled);
  // The colour is premultiplied: alpha 153 is 0.6 × 255, and blue 17 is the online fill's 28 × 0.6
  // = 16.8, rounded.
  EXPECT_EQ(mini->colour, (render::Rgba{6, 10, 17, 153}));
  // On the page, the offline card's fill shows at 60 %, the online one's
  // whole, away from their content.
  const Pixel online_fill = pixel(p16s->rect.x0 + 6, p16s->rect.cy());
  const Pixel offline_fill = pixel(mini->rect.x0 + 6, mini->rect.cy());
  EXPECT_NEAR(online_fill.b, 0x1C, 2);
  // The card gives 16.8 and the page shows through with 0.4 × 12 = 4.8, together 21.6. A fill
  // dimmed twice or not at all would fall outside the tolerance of 2.
  EXPECT_NEAR(offline_fill.b, 22, 2) << "0.6 × 28 over the page's 12";
  // Its name is drawn through the dimmed style: darker than the online one's.
  int mini_brightest = 0;
  int p16s_brightest = 0;
  // One sample could fall between two letters, so the middle line of the name is scanned in
  // half-point steps and its brightest red kept, which lands on a glyph's stroke.
  for (float x = mini_name->rect.x0; x < mini_name->rect.x1; x += 0.5f) {
    mini_brightest = std::max(mini_brightest, pixel(x, mini_name->rect.cy()).r);
  }
  for (float x = p16s_name->rect.x0; x < p16s_name->rect.x1; x += 0.5f) {
    p16s_brightest = std::max(p16s_brightest, pixel(x, p16s_name->rect.cy()).r);
  }
  // This floor shows that the scan met bright glyphs; without it, two scans of bare background
  // could not be told from text in the comparison below.
  EXPECT_GT(p16s_brightest, 200);
  EXPECT_LT(mini_brightest, 0.7 * p16s_brightest);
}

TEST_F(HostCards, ANarrowWindowListsCompactCardsUnderTheHostsCount) {
  open_demo(480);
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "Hosts"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, "· 2 en ligne sur 3"));
  EXPECT_FALSE(recorder_.find(DrawKind::Text, "Les machines partagées auxquelles votre compte a accès."));
  // The loop does not ask for a refresh button, just that one drawn in this layout ends above 53
  // points.
  for (const Drawn& d : recorder_.all(DrawKind::Button)) {
    if (d.text == "Actualiser") {
      EXPECT_LT(d.rect.y1, 53) << "a refresh button outside the top bar";
    }
  }
  std::vector<Drawn> cards;
  for (const Drawn& d : recorder_.all(DrawKind::Fill)) {
    if (d.text == "carte-host") cards.push_back(d);
  }
  ASSERT_EQ(cards.size(), 3u);
  // A shared left edge and width make a single column; the check after the loop puts the second
  // card wholly below the first, which a grid row would not.
  for (const Drawn& card : cards) {
    EXPECT_FLOAT_EQ(card.rect.x0, cards[0].rect.x0);
    EXPECT_FLOAT_EQ(card.rect.width(), cards[0].rect.width());
  }
  EXPECT_GT(cards[1].rect.y0, cards[0].rect.y1);
  const auto quick = recorder_.find(DrawKind::Button, "Connexion rapide");
  ASSERT_TRUE(quick);
  const auto quick_card = card_at(*quick);
  ASSERT_TRUE(quick_card);
  // The 24 points are what is left for the card's inner margins on both sides together.
  EXPECT_NEAR(quick->rect.width(), quick_card->rect.width() - 24, 0.5) << "the main control spans the card";
}

TEST_F(HostCards, WhileAJobRunsOnlyTheDetailsButtonsAnswer) {
  open_demo();
  // A job of its own: nothing answers it.
  shell_->status = "Connexion à P16S…";
  paint();
  const auto quick = recorder_.find(DrawKind::Button, "Connexion rapide");
  const auto refresh = recorder_.find(DrawKind::Button, "Actualiser");
  ASSERT_TRUE(quick && refresh);
  EXPECT_FALSE(quick->enabled);
  EXPECT_FALSE(refresh->enabled);
  // The full move, press and release go to the disabled button, so the check covers what a click
  // does and not just how the button looks.
  click(*quick);
  EXPECT_FALSE(shell_->connecting);
  const auto name = recorder_.find(DrawKind::Text, "DESKTOP-7Q3K2M");
  ASSERT_TRUE(name);
  const auto card = card_at(*name);
  ASSERT_TRUE(card);
  const auto details = in_card(*card, DrawKind::Button, "Détails et réglages de ce host");
  ASSERT_TRUE(details);
  // The status is still set here, so this shows the details opening in the middle of a job.
  click(*details);
  EXPECT_EQ(shell_->view, ShellView::HostDetails);
  ASSERT_TRUE(shell_->detail);
  EXPECT_EQ(shell_->detail->first.name, "DESKTOP-7Q3K2M");
}

TEST_F(HostCards, TheRunScriptsTapsFindTheFirstQuickConnectWithAndWithoutAProfile) {
  // The places scripts/run taps in the default window.
  const std::vector<std::pair<float, float>> taps = {{229, 315}, {229, 243}};
  const server::HostSummary host{.id = *core::Uuid::parse("4d0c2a6e-1b7f-4e5a-9c3d-0000000047a0"),
                                 .name = "host de test", .owner = "alice", .online = true};
  host_profile::HostProfile profile;
  profile.device_id = host.id.to_string();
  // No GPU is given: a hardware record with just the run text is enough to make the row tall.
  profile.hardware = host_profile::Hardware{.run_as = "service"};
  for (const bool with_profile : {false, true}) {
    Startup startup;
    startup.account = server::Account{.server = base(), .username = "alice"};
    // Profiles of server hosts are looked up by "device:" and the host's id, so the key must be
    // built from the same id as the listed host.
    if (with_profile) startup.profiles["device:" + host.id.to_string()] = profile;
    open(std::move(startup), 800, 600, {host});
    paint();
    const auto quick = recorder_.find(DrawKind::Button, "Connexion rapide");
    ASSERT_TRUE(quick);
    int hits = 0;
    for (const auto& [x, y] : taps) {
      for (const Drawn& d : recorder_.all(DrawKind::Button)) {
        // Taps and recorded rectangles are both in points, so they compare directly and no event
        // is sent. A tap that lands on another button fails the text check, since a script would
        // press that button.
        if (!d.rect.contains(x, y)) continue;
        EXPECT_EQ(d.text, "Connexion rapide") << "a tap at " << x << "," << y << " finds " << d.text;
        ++hits;
      }
    }
    // Exactly one of the two taps may land on the button in each round; the other has to fall
    // where there is no button at all.
    EXPECT_EQ(hits, 1) << (with_profile ? "with" : "without") << " a profile";
    shell_.reset();
  }
}

// ---- names from outside

struct OddName {
  // Ends up as the test's name suffix, so it may hold just letters, digits and underscores, and
  // must differ between cases.
  const char* what;
  std::string name;
  std::string shown;  // empty: cut with "…"
};
// GoogleTest finds this through the parameter's type and prints the label with a failing case,
// which keeps raw escape characters and a 300-letter name out of the test output.
void PrintTo(const OddName& n, std::ostream* os) { *os << n.what; }

class OddNames : public HostCards, public ::testing::WithParamInterface<OddName> {};

// The name on one line, its controls shown as the console shows them, cut
// at its card's edge: never over the chips, the card's button or the next
// line, in the grid, in the list and among the direct hosts.
TEST_P(OddNames, AreDrawnOnOneLineOverNothingElseOfTheirCard) {
  const server::HostSummary host{.id = *core::Uuid::parse("4d0c2a6e-1b7f-4e5a-9c3d-0000000047a0"),
                                 .name = GetParam().name, .owner = "alice", .online = true};
  for (const uint32_t width : {800u, 480u}) {
    SCOPED_TRACE(width);
    Startup startup;
    startup.account = server::Account{.server = base(), .username = "alice"};
    // The direct host carries the same name, so both kinds of card are tested in one frame and the
    // name is expected twice.
    startup.direct_hosts = {{.name = GetParam().name, .address = "10.0.0.2", .key = "clé"}};
    open(std::move(startup), width, 600, {host});
    paint();
    const auto quick = recorder_.find(DrawKind::Button, "Connexion rapide");
    const auto connect = recorder_.find(DrawKind::Button, "Connecter");
    const auto chip = recorder_.find(DrawKind::Chip, "matériel inconnu");
    ASSERT_TRUE(quick && connect && chip);
    int names = 0;
    for (const Drawn& text : recorder_.all(DrawKind::Text)) {
      const bool shown_whole = !GetParam().shown.empty() && text.text == GetParam().shown;
      // A cut name cannot be given as a fixed text, because where it is cut depends on the card's
      // width. Its start and the closing ellipsis identify it instead.
      const bool cut = GetParam().shown.empty() && text.text.starts_with("Atelier") && text.text.ends_with("…");
      if (!shown_whole && !cut) continue;
      ++names;
      // The bound is the height of one line with a little slack; a raw line break in "Bureau\nde"
      // would add a second line and pass it.
      EXPECT_LE(text.rect.height(), 16.5f) << "more than one line";
      ASSERT_TRUE(text.box);
      EXPECT_LE(text.rect.x1, text.box->x1 + 0.5f) << "past its room";
      for (const Drawn& other : {*quick, *connect, *chip}) {
        // Two rectangles meet when they overlap on both axes. The comparisons are strict, so a
        // name ending at x 100 does not meet a button starting at 100.
        const bool meets = text.rect.x0 < other.rect.x1 && other.rect.x0 < text.rect.x1 &&
                           text.rect.y0 < other.rect.y1 && other.rect.y0 < text.rect.y1;
        EXPECT_FALSE(meets) << "over " << other.text;
      }
    }
    // Also keeps the loop honest: if no text matched the expected form, the checks inside it would
    // not have run at all.
    EXPECT_EQ(names, 2) << "the server host's card and the direct host's";
    // Looks at all the page's texts, not just the two names, since a line break or escape
    // character could also leak out through another label.
    for (const Drawn& text : recorder_.all(DrawKind::Text)) {
      EXPECT_EQ(text.text.find('\n'), std::string::npos) << text.text;
      EXPECT_EQ(text.text.find('\x1b'), std::string::npos) << text.text;
    }
    shell_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddNames,
    ::testing::Values(OddName{"line_breaks", "Bureau\nde\r\nPaul", "Bureau\\nde\\r\\nPaul"},
                      OddName{"controls", "\x1b[31mrouge\tet\x7f", "\\u{1b}[31mrouge\\tet\\u{7f}"},
                      OddName{"direction_override", "abc\u202Edef", "abc\\u{202e}def"},
                      OddName{"longer_than_its_card",
                              "Atelier " + std::string(300, 'w') + "\nsuite", ""}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- against the test account server

class HostCardsSignedIn : public HostCards {
 protected:
  // Signs in before a test calls Startup::from_env, so the shell opens with the account. The
  // server starts with an empty list; a test or derived fixture that wants hosts sets its own
  // before open.
  void SetUp() override {
    HostCards::SetUp();
    if (HasFatalFailure()) return;
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    server_->set_hosts(nlohmann::json::array());
  }
};

TEST_F(HostCardsSignedIn, TheFirstShowFetchesOnceAndAnEmptyListShowsTheEmptyState) {
  open(Startup::from_env());
  ASSERT_EQ(shell_->view, ShellView::Hosts);
  // The paint inside open has already started the read, and its result waits until apply_next
  // takes it.
  EXPECT_EQ(shell_->status, "Lecture des hosts…");
  paint();
  // Until the answer is applied, an empty host list means unread, not an account without hosts.
  EXPECT_FALSE(recorder_.find(DrawKind::Stroke, "aucun-host")) << "the empty state during the first fetch";
  apply_next();
  ASSERT_FALSE(shell_->error) << *shell_->error;
  paint();
  // Two paints give a view that took the empty list for an unread one the chance to fetch again,
  // which the counts below would show.
  paint();
  EXPECT_EQ(host_list_reads(), 1u);
  EXPECT_FALSE(shell_->status) << "the open session let the view fetch again";
  EXPECT_TRUE(recorder_.find(DrawKind::Stroke, "aucun-host"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, texts::kNoServerHost));
}

// A list that could not be read is no empty account: its error stays in
// place of the empty state after the toast, until "Actualiser" reads it.
TEST_F(HostCardsSignedIn, AFailedFetchKeepsItsErrorInPlaceOfTheEmptyStateUntilARefreshReads) {
  // Fails one request only: the refresh at the end gets the server's normal answer, the empty list
  // from SetUp.
  server_->fail("GET", "/api/v1/agent/hosts", {.status = 500, .body = R"({"message":"panne"})", .times = 1});
  open(Startup::from_env());
  apply_next();
  ASSERT_TRUE(shell_->error);
  // Copied, because the shell's own error is cleared below while its text is still compared.
  const std::string failure = *shell_->error;
  // Built from the request's path, the message in the answer's body and the status code.
  EXPECT_EQ(failure, "/api/v1/agent/hosts : panne (erreur 500)");
  // Without its session, only the error keeps the view from fetching again.
  shell_->session.reset();
  paint();
  paint();
  EXPECT_FALSE(shell_->status);
  EXPECT_EQ(host_list_reads(), 1u);
  const auto toast = recorder_.find(DrawKind::Panel, failure);
  ASSERT_TRUE(toast) << "no toast for " << failure;
  EXPECT_GT(int(toast->layer), int(render::DrawLayer::Middle)) << "the toast lies under the view";

  // The first round looks with the toast open, the second after closing it, which here means
  // clearing error while hosts_error stays and keeps the text in the view.
  for (bool toast_closed : {false, true}) {
    if (toast_closed) {
      shell_->error.reset();
      paint();
      paint();
      EXPECT_FALSE(shell_->status) << "the list's error in view keeps it from fetching again";
      EXPECT_EQ(host_list_reads(), 1u);
    }
    EXPECT_TRUE(recorder_.find(DrawKind::Stroke, "liste-illisible")) << toast_closed;
    EXPECT_TRUE(recorder_.find(DrawKind::Text, texts::kHostsUnread)) << toast_closed;
    size_t shown = 0;
    // Adds one for each text equal to the failure, so a second copy in the view would be noticed
    // too.
    for (const Drawn& text : recorder_.all(DrawKind::Text)) shown += text.text == failure;
    EXPECT_EQ(shown, toast_closed ? 1u : 2u) << "in place of the list, and in its toast while open";
    EXPECT_FALSE(recorder_.find(DrawKind::Stroke, "aucun-host")) << toast_closed;
    EXPECT_FALSE(recorder_.find(DrawKind::Text, texts::kNoServerHost)) << toast_closed;
  }

  const auto refresh = recorder_.find(DrawKind::Button, "Actualiser");
  // The refresh button must stay usable after a failure, as it is the way out of this state.
  ASSERT_TRUE(refresh && refresh->enabled);
  click(*refresh);
  EXPECT_EQ(shell_->status, "Lecture des hosts…");
  apply_next();
  ASSERT_FALSE(shell_->error) << *shell_->error;
  paint();
  // A successful read clears the kept error; left set, it would go on hiding the empty state.
  EXPECT_FALSE(shell_->hosts_error);
  EXPECT_FALSE(recorder_.find(DrawKind::Stroke, "liste-illisible"));
  EXPECT_TRUE(recorder_.find(DrawKind::Text, texts::kNoServerHost)) << "an account without hosts, read";
}

// Many hosts with megabyte texts: an answer past what the client reads is
// said as such in French, not blamed on a sign-in page nor quoted in the
// JSON reader's English.
TEST_F(HostCardsSignedIn, AListPastWhatTheClientReadsSaysSoInPlaceOfTheList) {
  nlohmann::json hosts = nlohmann::json::array();
  // Eleven names of 1 MiB make the answer larger than 11 MiB, past the 10 MiB limit named in the
  // message. The counter is padded to twelve digits, so each id stays a well-formed and distinct
  // UUID.
  for (int i = 0; i < 11; ++i) {
    hosts.push_back({{"id", fmt::format("0190f3c2-7d4e-7a1b-9c3d-{:012}", i)},
                     {"name", std::string(1024 * 1024, 'n')},
                     {"owner", "alice"},
                     {"online", true}});
  }
  server_->set_hosts(std::move(hosts));
  open(Startup::from_env());
  apply_next();
  const std::string expected =
      "/api/v1/agent/hosts : réponse trop volumineuse (plus de 10 Mio, au-delà de ce que Varnel lit)";
  EXPECT_EQ(shell_->error, expected);
  // Closes the toast first, so the text found after the paint is the one standing in place of the
  // list.
  shell_->error.reset();
  paint();
  EXPECT_TRUE(recorder_.find(DrawKind::Text, expected));
  EXPECT_FALSE(recorder_.find(DrawKind::Text, texts::kNoServerHost));
}

// ---- a wake from the card, against the test account server's answers

class HostCardsWaking : public HostCardsSignedIn {
 protected:
  // Shared by the listed host and the progress replies, which have to name the same host for the
  // card to follow them.
  static constexpr const char* kHostId = "0190f3c2-7d4e-7a1b-9c3d-0123456789ab";

  void SetUp() override {
    HostCardsSignedIn::SetUp();
    if (HasFatalFailure()) return;
    // Needs the server's signalling, which exists once the base set-up has run; hence the
    // optional, filled here.
    requests_.emplace(server_->signal());
    server_->set_hosts(nlohmann::json::array({host_json(false)}));
  }

  void TearDown() override {
    // The shell is still alive during the wait, so the signalling threads have to end with the
    // wake itself and not with the shell's destruction.
    HostCards::TearDown();
    EXPECT_TRUE(test_support::eventually([] { return server::Signal::threads_running() == 0; }, 20s));
  }

  // Offline with wake available gives the card its wake button. Online, the same wake data no
  // longer counts and the card offers the connection.
  static nlohmann::json host_json(bool online) {
    return {{"id", kHostId},
            {"name", "Bureau"},
            {"owner", "alice"},
            {"online", online},
            {"wake", {{"available", true}, {"wol", true}, {"nics", {"eth0"}}, {"fast_startup", false}}},
            {"can_power", true}};
  }

  // The wake's bar drawn in this pass on the host's card (a status toast
  // has a progress mark of its own).
  std::optional<Drawn> bar() const {
    const auto name = recorder_.find(DrawKind::Text, "Bureau");
    const auto card = name ? card_at(*name) : std::nullopt;
    if (!card) return std::nullopt;
    std::optional<Drawn> found;
    for (const Drawn& d : recorder_.all(DrawKind::Progress)) {
      if (!card->rect.contains(d.rect.cx(), d.rect.cy())) continue;
      // Two bars on one card count as none, so a test that expects the bar fails when it is drawn
      // twice.
      if (found) return std::nullopt;
      found = d;
    }
    return found;
  }
  // False when no repaint is planned. The manual clock stands still between advances, so a planned
  // time up to 200 ms ahead means that the view keeps itself moving without any input.
  bool repaint_within_200ms() const { return shell_->repaint_at && *shell_->repaint_at <= clock_->now() + 200ms; }

  std::optional<peer::HostRequests> requests_;
};

TEST_F(HostCardsWaking, TheCardShowsTheBarThroughSentConnectedReadyThenConnectOnceListedOnline) {
  // The three stages arrive as separate job results, so each apply_next below moves the wake on by
  // one. The replies are registered before the click that sends the request.
  requests_->answer("host.wake", {peer::HostReply::progress(kHostId, "sent"),
                                  peer::HostReply::progress(kHostId, "connected"),
                                  peer::HostReply::progress(kHostId, "ready")});
  open(Startup::from_env());
  // Applies the first list, with the host offline; the wake button depends on it.
  apply_next();
  paint();
  const auto wake = recorder_.find(DrawKind::Button, "Réveiller");
  ASSERT_TRUE(wake) << "no wake button on the offline card";
  EXPECT_TRUE(wake->enabled);
  click(*wake);
  ASSERT_TRUE(shell_->waking) << shell_->error.value_or("-");
  paint();
  ASSERT_TRUE(bar()) << "no bar on the card";
  EXPECT_FALSE(recorder_.find(DrawKind::Button, "Réveiller"));
  EXPECT_TRUE(repaint_within_200ms());

  // Read again once the host is ready, the list shows it online.
  server_->set_hosts(nlohmann::json::array({host_json(true)}));
  // The label before the first reply joins the three taken in the loop, giving four labels and
  // three neighbouring pairs to compare.
  std::vector<std::string> labels = {bar()->text};
  for (int stage = 0; stage < 3; ++stage) {
    clock_->advance(1s);
    apply_next();
    paint();
    ASSERT_TRUE(shell_->waking) << "stage " << stage << ": " << shell_->error.value_or("-");
    ASSERT_TRUE(bar()) << "stage " << stage;
    labels.push_back(bar()->text);
    EXPECT_TRUE(repaint_within_200ms()) << "stage " << stage;
  }
  // Ready does not end the wake by itself: waking stays set and the bar stays up until a list
  // shows the host online.
  EXPECT_TRUE(std::holds_alternative<wake::Ready>(shell_->waking->stage));
  for (size_t i = 1; i < labels.size(); ++i) EXPECT_NE(labels[i], labels[i - 1]) << "the bar did not move";

  // Listed online, the ready host's wake ends.
  ASSERT_EQ(shell_->status, "Lecture des hosts…");
  // Takes the result of that second list read.
  apply_next();
  EXPECT_FALSE(shell_->waking);
  paint();
  paint();
  EXPECT_FALSE(bar());
  EXPECT_TRUE(recorder_.find(DrawKind::Button, "Connexion rapide"));
  EXPECT_FALSE(repaint_within_200ms()) << "the view still repaints on its own";
}

}  // namespace
}  // namespace varnel::shell
