// The stream options: their command-line definition (names, value names,
// defaults, French help texts), the defaults the application takes from
// it, and the value syntax a given option must follow.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <random>
#include <string>
#include <vector>

#include "session/opts.h"

namespace varnel::shell {
namespace {

// Fields are checked one by one first, so that a failure names the option concerned. The
// whole-struct comparison at the end also covers a field added later without a line of its own
// here.
TEST(DefaultOpts, TheProgramNameAloneGivesEveryDefault) {
  const StreamOpts opts = default_opts();
  EXPECT_FALSE(opts.all_displays);
  EXPECT_FALSE(opts.chroma444);
  EXPECT_FALSE(opts.no_chroma444);
  EXPECT_FALSE(opts.no_probe);
  EXPECT_FALSE(opts.ui);
  EXPECT_FALSE(opts.bench);
  EXPECT_EQ(opts.codec, CodecChoice::Auto);
  // An option that was not given is nullopt, which differs from a given zero: the accepted lines
  // below show that "--max-mbps 0" sets the field to 0.
  EXPECT_EQ(opts.resolution, std::nullopt);
  EXPECT_EQ(opts.ladder, std::nullopt);
  EXPECT_EQ(opts.fps, std::nullopt);
  EXPECT_EQ(opts.max_mbps, std::nullopt);
  EXPECT_EQ(opts.priority, std::nullopt) << "the help calls keeping the resolution the default, but no value is set";
  EXPECT_EQ(opts.on_screen, std::nullopt);
  EXPECT_EQ(opts.bot, std::nullopt);
  EXPECT_EQ(opts.bot_record, std::nullopt);
  EXPECT_EQ(opts.quit_after, std::nullopt);
  // Ties default_opts() to the struct's own initial values. The parsing tests rely on this, since
  // they build what they expect from a plain StreamOpts.
  EXPECT_EQ(opts, StreamOpts{});
}

TEST(DefaultOpts, CloneIsAWholeCopy) {
  StreamOpts opts;
  opts.resolution = "1920x1080";
  opts.bot = std::filesystem::path("recettes/agent.lua");
  opts.quit_after = 30;
  StreamOpts copy = opts.clone();
  EXPECT_EQ(copy, opts);
  // Changes the original's string in place, through the optional. A copy that shared its storage
  // would now read "auto" as well.
  opts.resolution->assign("auto");
  EXPECT_EQ(copy.resolution, "1920x1080");
}

// A group's own options, without the help flag every group shows.
std::vector<const CLI::Option*> stream_options(const CLI::App& group) {
  // The options come back in the order they were added to the group, which the comparison by index
  // with kOptionRows depends on.
  return group.get_options([](const CLI::Option* o) { return !o->check_lname("help"); });
}

TEST(Command, IsNamedWithItsAboutTextAndTwoGroups) {
  auto app = Defaults::command();
  EXPECT_EQ(app->get_name(), "varnel-desktop");
  EXPECT_EQ(app->get_description(), "Préférences de flux du client (`docs/architecture.md` §8), bornées par le host");
  ASSERT_NE(app->get_option_group("Defaults"), nullptr);
  // Apart from help, this group must stay empty: an option added here instead of to StreamOpts
  // would escape the row-by-row check below, which reads only that group.
  EXPECT_TRUE(stream_options(*app->get_option_group("Defaults")).empty());
  ASSERT_NE(app->get_option_group("StreamOpts"), nullptr);
}

// What one option must look like once defined. An empty default_text means that no default is
// shown, and hidden means that the option is left out of the help output.
struct OptionRow {
  const char* name;
  // Compared with CLI11's full type name, which appends the description of a validator after a
  // colon. An option with a fixed set of values therefore carries it here, as in
  // "PRIORITY:{fps,resolution}".
  const char* value_name;  // nullptr for a flag
  const char* default_text;
  bool hidden;
  const char* help;
};

// Must stay defined above kOptionRows, whose "--bot" row keeps a pointer into this string. Within
// one source file such objects are initialised from top to bottom, so the other order would take
// the pointer before the string exists.
const std::string kBotHelp =
    "Bot joueur (macOS) : recette Lua qui regarde le flux et joue à la manette (joueur 1), par son chemin ou son nom "
    "parmi les recettes livrées (`harvest-moon/agent`). Fenêtre de consignes dans le flux ; Ctrl+Alt+Maj+B : pause ou "
    "reprise ; la manette réelle met en pause";

// Rows stand in the order of definition and are matched by index, so a new option needs its row at
// the same position. Only "--codec" has a default text. "--priority" has none although its help
// names a default, in line with the nullopt expected of default_opts().
const OptionRow kOptionRows[] = {
    {"--all-displays", nullptr, "", false, "Une fenêtre par écran du host (bascule en session : Ctrl+Alt+Maj+W)"},
    {"--resolution", "RESOLUTION", "", false,
     "Résolution : client (celle de cet écran), auto (selon le débit, y compris en cours de session), native (celle "
     "du host) ou LxH (1920x1080…). Par défaut : réglages du flux de cet appareil, ou ceux du host s'il en a de "
     "propres (de même pour les options suivantes)"},
    {"--ladder", "LADDER", "", false,
     "Paliers de la résolution auto, « Mbit/s:hauteur » du plus haut au plus bas, par exemple 40:2160,20:1440,0:1080 "
     "(par défaut : table automatique du host)"},
    {"--fps", "FPS", "", false, "Images par seconde (par défaut : le maximum du host et de cet écran)"},
    {"--codec", "CODEC:{auto,h264,h265,av1}", "auto", false, ""},
    {"--max-mbps", "MAX_MBPS", "", false,
     "Débit maximal, en Mbit/s (sinon : celui mesuré par le test de débit ; plafonne aussi le relais)"},
    {"--priority", "PRIORITY:{fps,resolution}", "", false,
     "Quand le débit manque : garder la résolution (défaut) ou la fréquence (fps)"},
    {"--chroma444", nullptr, "", false,
     "Couleurs 4:4:4 (texte net ; HEVC, host NVIDIA et décodage 4:4:4 de ce PC requis). Par défaut, elles sont "
     "demandées dès que c'est possible, sauf si le menu les a coupées pour ce host"},
    {"--no-chroma444", nullptr, "", false, "Couleurs 4:2:0 seulement"},
    {"--on-screen", "ON_SCREEN:{gamepad,keyboard}", "", false,
     "Afficher dès le départ la manette ou le clavier à l'écran (tablette sans manette ni clavier)"},
    {"--no-probe", nullptr, "", false, "Ne pas mesurer le débit au début de la session"},
    {"--bot", "RECETTE", "", false, kBotHelp.c_str()},
    {"--bot-record", "DOSSIER", "", false,
     "Enregistrer la partie pour préparer un bot (macOS) : une image PNG toutes les 250 ms et l'état de la manette "
     "réelle (`inputs.jsonl`) dans ce dossier"},
    {"--ui", nullptr, "", true,
     "Lancé par l'application : événements `@ui {json}` sur la sortie (chemin, test de débit, flux) et fenêtre de "
     "flux affichée seulement quand l'image est prête"},
    {"--bench", nullptr, "", true, "Essais à distance : lancer les essais automatiques à la première image (T-041)"},
    {"--quit-after", "SECONDES", "", false,
     "Essais à distance : quitter la session après ce nombre de secondes (T-041)"},
};

TEST(Command, DefinesTheSixteenOptionsInOrderWithTheirHelpTexts) {
  auto app = Defaults::command();
  const auto options = stream_options(*app->get_option_group("StreamOpts"));
  // Stops the test on a different count, because the loop runs over the options found and would
  // otherwise read past the end of kOptionRows when there is one too many.
  ASSERT_EQ(options.size(), std::size(kOptionRows));
  for (size_t i = 0; i < options.size(); ++i) {
    const OptionRow& row = kOptionRows[i];
    const CLI::Option* opt = options[i];
    SCOPED_TRACE(row.name);
    // Has to be an ASSERT: the next line takes the first long name, which must exist.
    ASSERT_EQ(opt->get_lnames().size(), 1u);
    // CLI11 stores long names without their dashes, so "fps" is turned back into "--fps" before it
    // is compared with the row.
    EXPECT_EQ("--" + opt->get_lnames().front(), row.name);
    EXPECT_TRUE(opt->get_snames().empty()) << "long names only";
    EXPECT_EQ(opt->get_description(), row.help);
    EXPECT_EQ(opt->get_default_str(), row.default_text);
    // CLI11 leaves an option out of the help when its group name is empty, so an empty group is
    // the mark of a hidden option, here "--ui" and "--bench".
    EXPECT_EQ(opt->get_group().empty(), row.hidden);
    if (row.value_name) {
      EXPECT_EQ(opt->get_type_name(), row.value_name);
      // A minimum and a maximum of 1 together mean exactly one value: the option can neither stand
      // alone nor take in the words after its value.
      EXPECT_EQ(opt->get_expected_min(), 1);
      EXPECT_EQ(opt->get_expected_max(), 1);
    } else {
      EXPECT_EQ(opt->get_expected_max(), 0) << "a flag takes no value";
    }
  }
}

TEST(Command, HelpListsTheVisibleOptionsOnly) {
  const std::string help = Defaults::command()->help();
  EXPECT_NE(help.find("--no-probe"), std::string::npos);
  EXPECT_NE(help.find("Ne pas mesurer le débit au début de la session"), std::string::npos);
  // This searches for plain text, not for an option. A visible option named "--ui-scale", or a
  // visible help text that mentions "--ui", would fail here too.
  EXPECT_EQ(help.find("--ui"), std::string::npos);
  EXPECT_EQ(help.find("--bench"), std::string::npos);
}

// The lists are read by position, so reordering them fails even if the names stay the same. The
// codec order is also the one shown in the option's value name, {auto,h264,h265,av1}. A null help
// means that the value has no help text; the sizes are asserted first so that the indexing stays
// in range.
TEST(EnumNames, KeepTheirOrderNamesAndHelpTexts) {
  auto codec = codec_names();
  ASSERT_EQ(codec.size(), 4u);
  EXPECT_STREQ(codec[0].name, "auto");
  EXPECT_STREQ(codec[0].help, "Au choix du host");
  EXPECT_STREQ(codec[1].name, "h264");
  EXPECT_EQ(codec[1].help, nullptr);
  EXPECT_STREQ(codec[2].name, "h265");
  EXPECT_EQ(codec[2].help, nullptr);
  EXPECT_STREQ(codec[3].name, "av1");
  EXPECT_STREQ(codec[3].help, "AV1, si ce client le décode en matériel et que le host l'encode (NVENC)");

  auto priority = priority_names();
  ASSERT_EQ(priority.size(), 2u);
  EXPECT_STREQ(priority[0].name, "fps");
  EXPECT_STREQ(priority[0].help, "Garder la fréquence d'images, baisser la résolution");
  EXPECT_STREQ(priority[1].name, "resolution");
  EXPECT_STREQ(priority[1].help, "Garder la résolution, baisser la fréquence d'images");

  auto on_screen = on_screen_names();
  ASSERT_EQ(on_screen.size(), 2u);
  EXPECT_STREQ(on_screen[0].name, "gamepad");
  EXPECT_STREQ(on_screen[1].name, "keyboard");
  EXPECT_EQ(on_screen[0].help, nullptr);
}

// Puts the program name in front, as on a real command line, so the tests list only what follows
// it. The name counts as position 0, which is why the first word of a test line is position 1 in
// the parser's messages.
core::Result<StreamOpts> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "varnel");
  return Defaults::parse(args);
}

TEST(ValueSyntax, AcceptedLinesSetTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(StreamOpts&)> expect;  // what the line changes from the defaults
  };
  // The numeric rows sit on the limits of their fields: 4294967295 is the largest 32-bit value and
  // 18446744073709551615 the largest 64-bit one, while 0 is kept as a given value. " NATIVE " must
  // come through with its spaces and capitals, so parsing neither trims nor folds the resolution.
  const Case cases[] = {
      {{}, [](StreamOpts&) {}},
      {{"--codec", "av1"}, [](StreamOpts& o) { o.codec = CodecChoice::Av1; }},
      {{"--codec", "h265"}, [](StreamOpts& o) { o.codec = CodecChoice::H265; }},
      {{"--fps", "4294967295"}, [](StreamOpts& o) { o.fps = 4'294'967'295u; }},
      {{"--max-mbps", "0"}, [](StreamOpts& o) { o.max_mbps = 0; }},
      {{"--quit-after", "0"}, [](StreamOpts& o) { o.quit_after = 0; }},
      {{"--quit-after", "18446744073709551615"}, [](StreamOpts& o) { o.quit_after = UINT64_MAX; }},
      {{"--priority", "fps"}, [](StreamOpts& o) { o.priority = PriorityArg::Fps; }},
      {{"--priority", "resolution"}, [](StreamOpts& o) { o.priority = PriorityArg::Resolution; }},
      {{"--on-screen", "keyboard"}, [](StreamOpts& o) { o.on_screen = OnScreen::Keyboard; }},
      {{"--resolution", " NATIVE "}, [](StreamOpts& o) { o.resolution = " NATIVE "; }},
      {{"--ladder", "40:2160,20:1440"}, [](StreamOpts& o) { o.ladder = "40:2160,20:1440"; }},
      {{"--bot", "harvest-moon/agent"}, [](StreamOpts& o) { o.bot = "harvest-moon/agent"; }},
      {{"--bot-record", "/tmp/partie"}, [](StreamOpts& o) { o.bot_record = "/tmp/partie"; }},
      {{"--chroma444"}, [](StreamOpts& o) { o.chroma444 = true; }},
      {{"--no-chroma444", "--no-probe", "--all-displays", "--ui", "--bench"},
       [](StreamOpts& o) {
         // Every flag except chroma444, which is refused together with no_chroma444 and so has a
         // row of its own.
         o.no_chroma444 = o.no_probe = o.all_displays = o.ui = o.bench = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto got = parse(c.args);
    // The error is read only when parsing failed, to explain the failure. The ASSERT then leaves
    // the test before *got is used without a value.
    ASSERT_TRUE(got) << got.error().one_line();
    StreamOpts want;
    c.expect(want);
    // Comparing whole structs also catches an option that sets its own field correctly but changes
    // another one along the way.
    EXPECT_EQ(*got, want);
  }
}

TEST(ValueSyntax, RefusedLinesGiveTheParsersError) {
  struct Case {
    std::vector<std::string> args;
    const char* in_message;  // a part of the parser's message
  };
  // The counterparts of the accepted limits: 4294967296 and 18446744073709551616 are each one too
  // large for their field. Value names are case-sensitive, so "AV1" and "Fps" are refused. In the
  // last row the program name is position 0, "--codec" 1 and "--bot" 2, hence position 3 in the
  // message.
  const Case cases[] = {
      {{"--codec", "AV1"}, "{auto,h264,h265,av1}"},
      {{"--codec", "vp9"}, "{auto,h264,h265,av1}"},
      {{"--priority", "Fps"}, "{fps,resolution}"},
      {{"--on-screen", "souris"}, "{gamepad,keyboard}"},
      {{"--fps", "4294967296"}, "4294967296"},
      {{"--fps", "-1"}, "-1"},
      {{"--fps", "30.5"}, "30.5"},
      {{"--max-mbps", ""}, ""},
      {{"--quit-after", "18446744073709551616"}, "18446744073709551616"},
      {{"--chroma444", "--no-chroma444"}, "--no-chroma444"},
      {{"--bot", ""}, "chemin vide"},
      {{"--resolution", std::string("\xff\xfe")}, "UTF-8"},
      {{"--fps"}, "--fps"},
      {{"--inconnue"}, "--inconnue"},
      // An empty argument that is no option's value; the parser would hang on it.
      {{"", "--fps"}, "argument vide inattendu (position 1)"},
      {{"--codec", "--bot", "", "--bot"}, "argument vide inattendu (position 3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto got = parse(c.args);
    // Must end the test if the line was accepted, since there is then no error to read on the next
    // line.
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().one_line().find(c.in_message), std::string::npos) << got.error().one_line();
  }
}

TEST(ValueSyntax, RandomCommandLinesNeverCrash) {
  // Real options are mixed with awkward words, such as a lone "--" or "=", so that options often
  // meet a missing or unsuitable value.
  const std::vector<std::string> words = {"--codec", "--fps", "--bot", "--ui", "--chroma444", "--ladder", "av1",
                                          "",        "0",     "-1",    "x",    "--",          "=",        "--fps=3"};
  // The seed is fixed and the standard defines this generator's output, so each run tries the same
  // 300 lines and a failure can be reproduced.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> args;
    // From 0 to 5 arguments, so the program name alone is tried too.
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      // About one argument in four is junk: 0 to 7 bytes of any value, including NUL and bytes
      // that are not valid UTF-8. The others come from the word list.
      if (rng() % 4 == 0) {
        std::string junk(rng() % 8, '\0');
        for (char& ch : junk) ch = static_cast<char>(rng());
        args.push_back(junk);
      } else {
        args.push_back(words[rng() % words.size()]);
      }
    }
    (void)parse(args);
  }
}

}  // namespace
}  // namespace varnel::shell
