/*
 * Builds a CLI11 command for the stream options, parses an argument list against it and copies the
 * results into a StreamOpts. The options write to no variable: validators refuse bad text while
 * CLI11 parses, then extract looks up each result by long name and converts it with the parsers
 * and name tables the validators also use. An option's name must therefore agree between command,
 * extract and, when it takes a value, kValueOptions. Defaults::parse turns a refusal into a failed
 * Result, while default_opts ends the process on a parse error.
 */
#include "session/opts.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <system_error>

#include <CLI/CLI.hpp>

#include "core/text.h"

namespace varnel::shell {

namespace {

// What the command line says, in one place.
namespace texts {

constexpr const char* kName = "varnel-desktop";
constexpr const char* kProgram = "varnel";
constexpr const char* kAbout = "Préférences de flux du client (`docs/architecture.md` §8), bornées par le host";
constexpr const char* kDefaultsGroup = "Defaults";
constexpr const char* kOptionsGroup = "StreamOpts";

constexpr const char* kAllDisplays = "Une fenêtre par écran du host (bascule en session : Ctrl+Alt+Maj+W)";
constexpr const char* kResolution =
    "Résolution : client (celle de cet écran), auto (selon le débit, y compris en cours de session), native "
    "(celle du host) ou LxH (1920x1080…). Par défaut : réglages du flux de cet appareil, ou ceux du host s'il en a "
    "de propres (de même pour les options suivantes)";
constexpr const char* kLadder =
    "Paliers de la résolution auto, « Mbit/s:hauteur » du plus haut au plus bas, par exemple 40:2160,20:1440,0:1080 "
    "(par défaut : table automatique du host)";
constexpr const char* kFps = "Images par seconde (par défaut : le maximum du host et de cet écran)";
constexpr const char* kMaxMbps =
    "Débit maximal, en Mbit/s (sinon : celui mesuré par le test de débit ; plafonne aussi le relais)";
constexpr const char* kPriority =
    "Quand le débit manque : garder la résolution (défaut) ou la fréquence (fps)";
constexpr const char* kChroma444 =
    "Couleurs 4:4:4 (texte net ; HEVC, host NVIDIA et décodage 4:4:4 de ce PC requis). Par défaut, elles sont "
    "demandées dès que c'est possible, sauf si le menu les a coupées pour ce host";
constexpr const char* kNoChroma444 = "Couleurs 4:2:0 seulement";
constexpr const char* kOnScreen =
    "Afficher dès le départ la manette ou le clavier à l'écran (tablette sans manette ni clavier)";
constexpr const char* kNoProbe = "Ne pas mesurer le débit au début de la session";
// The name of the scripting language the recipes are written in.
constexpr const char* kScriptLanguage = "Lua";
constexpr const char* kBotBefore = "Bot joueur (macOS) : recette";
constexpr const char* kBotAfter =
    " qui regarde le flux et joue à la manette (joueur 1), par son chemin ou son nom parmi les recettes livrées "
    "(`harvest-moon/agent`). Fenêtre de consignes dans le flux ; Ctrl+Alt+Maj+B : pause ou reprise ; la manette "
    "réelle met en pause";
constexpr const char* kBotRecord =
    "Enregistrer la partie pour préparer un bot (macOS) : une image PNG toutes les 250 ms et l'état de la manette "
    "réelle (`inputs.jsonl`) dans ce dossier";
constexpr const char* kUi =
    "Lancé par l'application : événements `@ui {json}` sur la sortie (chemin, test de débit, flux) et fenêtre de "
    "flux affichée seulement quand l'image est prête";
constexpr const char* kBench = "Essais à distance : lancer les essais automatiques à la première image (T-041)";
constexpr const char* kQuitAfter = "Essais à distance : quitter la session après ce nombre de secondes (T-041)";

// The first placeholder takes the width in bits and the second the refused text; unsigned_value
// passes them in that order.
constexpr const char* kNotUnsigned = "entier non signé de {} bits attendu : {}";
constexpr const char* kNotUtf8 = "texte UTF-8 attendu";
constexpr const char* kEmptyPath = "chemin vide";
constexpr const char* kEmptyArgument = "argument vide inattendu (position {})";

}  // namespace texts

// A codec added to the enum needs a row here: without one, name_of gives an empty view and the
// validator refuses its name on the command line.
constexpr EnumName<CodecChoice> kCodecNames[] = {
    {CodecChoice::Auto, "auto", "Au choix du host"},
    {CodecChoice::H264, "h264", nullptr},
    {CodecChoice::H265, "h265", nullptr},
    {CodecChoice::Av1, "av1", "AV1, si ce client le décode en matériel et que le host l'encode (NVENC)"},
};
constexpr EnumName<PriorityArg> kPriorityNames[] = {
    {PriorityArg::Fps, "fps", "Garder la fréquence d'images, baisser la résolution"},
    {PriorityArg::Resolution, "resolution", "Garder la résolution, baisser la fréquence d'images"},
};
constexpr EnumName<OnScreen> kOnScreenNames[] = {
    {OnScreen::Gamepad, "gamepad", nullptr},
    {OnScreen::Keyboard, "keyboard", nullptr},
};

// Linear search that compares values, not positions, so row order need not follow the enum. A
// value without a row gives an empty view.
template <class E>
std::string_view find_name(std::span<const EnumName<E>> names, E value) {
  for (const auto& n : names)
    if (n.value == value) return n.name;
  return {};
}

// Whole names are compared, case included: "h265" is found, "H265" gives none.
template <class E>
std::optional<E> find_value(std::span<const EnumName<E>> names, std::string_view name) {
  for (const auto& n : names)
    if (name == n.name) return n.value;
  return std::nullopt;
}

template <class E>
std::vector<std::string> names_of(std::span<const EnumName<E>> names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.emplace_back(n.name);
  return out;
}

// Reads a decimal number that must fill the whole text and fit in T. The validator and extract
// both call it, so what one accepts the other can convert.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  T value{};
  // A digit must come first, which refuses an empty text, a sign and a leading space.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. The error code reports a number too large for T, such as 4294967296 for
  // uint32_t; the end pointer catches trailing characters, as in "60fps", where from_chars
  // succeeds with 60 and stops at the "f".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
CLI::Validator unsigned_value() {
  // CLI11 reads an empty string from a validator as acceptance and any other string as the
  // refusal's message. For uint32_t the message states 32 bits, from sizeof(T) * 8.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (parse_unsigned<T>(text)) return {};
        return fmt::format(texts::kNotUnsigned, sizeof(T) * 8, text);
      },
      "", "unsigned");
}

CLI::Validator utf8_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string { return core::is_valid_utf8(text) ? std::string() : texts::kNotUtf8; },
      "", "utf8");
}

CLI::Validator path_value() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // An empty path does reach this check: in --bot "" the empty text is the option's value,
        // which stray_empty_argument steps over.
        if (text.empty()) return texts::kEmptyPath;
        return core::is_valid_utf8(text) ? std::string() : texts::kNotUtf8;
      },
      "", "path");
}

template <class E>
CLI::Validator one_of(std::span<const EnumName<E>> names) {
  // Exact names: case matters.
  return CLI::IsMember(names_of(names));
}

const CLI::Option* find(const CLI::App& app, const char* long_name) {
  // get_option also searches the option groups, where these options live. It throws for a name
  // that was not defined, so a misspelt name in extract fails loudly instead of reading as an
  // absent option.
  return app.get_option(fmt::format("--{}", long_name));
}

bool flag(const CLI::App& app, const char* long_name) { return find(app, long_name)->count() > 0; }

// Gives the option's text only if it stood on the command line. A default string set on the option
// does not count as a result, so it has to be asked for separately, as extract does for the codec.
std::optional<std::string> value(const CLI::App& app, const char* long_name) {
  const CLI::Option* opt = find(app, long_name);
  if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
  return opt->results().front();
}

StreamOpts extract(const CLI::App& app) {
  StreamOpts opts;
  opts.all_displays = flag(app, "all-displays");
  opts.resolution = value(app, "resolution");
  opts.ladder = value(app, "ladder");
  // The validator has already accepted this text during the parse, so the conversion gives a
  // number; none here means the option was absent.
  if (auto v = value(app, "fps")) opts.fps = parse_unsigned<uint32_t>(*v);
  // Without --codec the text comes from the option's default string, "auto", which the name table
  // turns into CodecChoice::Auto. The value_or on the next line covers a text with no row in that
  // table.
  std::string codec = value(app, "codec").value_or(find(app, "codec")->get_default_str());
  opts.codec = find_value(codec_names(), codec).value_or(CodecChoice::Auto);
  if (auto v = value(app, "max-mbps")) opts.max_mbps = parse_unsigned<uint32_t>(*v);
  if (auto v = value(app, "priority")) opts.priority = find_value(priority_names(), *v);
  // The two flags stay separate so that consumers can tell "neither given" from a choice for or
  // against. The exclusion declared in command keeps both from being true after a successful
  // parse.
  opts.chroma444 = flag(app, "chroma444");
  opts.no_chroma444 = flag(app, "no-chroma444");
  if (auto v = value(app, "on-screen")) opts.on_screen = find_value(on_screen_names(), *v);
  opts.no_probe = flag(app, "no-probe");
  if (auto v = value(app, "bot")) opts.bot = std::filesystem::path(*v);
  if (auto v = value(app, "bot-record")) opts.bot_record = std::filesystem::path(*v);
  opts.ui = flag(app, "ui");
  opts.bench = flag(app, "bench");
  if (auto v = value(app, "quit-after")) opts.quit_after = parse_unsigned<uint64_t>(*v);
  return opts;
}

// The options that take a value: each consumes the argument after it,
// whatever that is.
constexpr const char* kValueOptions[] = {"--resolution", "--ladder",   "--fps", "--codec",      "--max-mbps",
                                         "--priority",   "--on-screen", "--bot", "--bot-record", "--quit-after"};

// The position of an empty argument that is no option's value. The option
// parser can loop for ever on such an argument followed by an option, so it
// is refused before the parser sees it.
std::optional<size_t> stray_empty_argument(std::span<const std::string> args) {
  // Index 0 is the program name and is not examined. With "varnel", "--bot", "" the empty argument
  // is stepped over as a value; with "varnel", "--ui", "" the result is 2.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].empty()) return i;
    // Only the bare spelling takes the next argument. A joined form such as "--fps=60" matches no
    // entry, so an empty argument right after it is still reported.
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), args[i]) != std::end(kValueOptions)) ++i;
  }
  return std::nullopt;
}

// Parses `args` against `app`; the parser's refusal is thrown as CLI11's own
// error, for the caller to format.
StreamOpts parse_or_throw(CLI::App& app, std::span<const std::string> args) {
  // The pointers borrow from args, whose strings must stay alive and unchanged until parse
  // returns. The closing null follows the convention of main and is left out of the count.
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  app.parse(static_cast<int>(args.size()), argv.data());
  return extract(app);
}

}  // namespace

std::span<const EnumName<CodecChoice>> codec_names() { return kCodecNames; }
std::span<const EnumName<PriorityArg>> priority_names() { return kPriorityNames; }
std::span<const EnumName<OnScreen>> on_screen_names() { return kOnScreenNames; }

std::string_view name_of(CodecChoice value) { return find_name(codec_names(), value); }
std::string_view name_of(PriorityArg value) { return find_name(priority_names(), value); }
std::string_view name_of(OnScreen value) { return find_name(on_screen_names(), value); }

std::unique_ptr<CLI::App> Defaults::command() {
  auto app = std::make_unique<CLI::App>(texts::kAbout, texts::kName);
  app->add_option_group(texts::kDefaultsGroup);
  CLI::Option_group* g = app->add_option_group(texts::kOptionsGroup);

  // Free texts are checked for valid UTF-8 only: whether a resolution or a ladder makes sense is
  // not judged here.
  auto text_option = [&](const char* name, const char* value_name, const char* help) {
    return g->add_option(fmt::format("--{}", name))->description(help)->type_name(value_name)->expected(1)->check(utf8_text());
  };
  // The help is taken by value because the text for --bot is assembled at run time, unlike the
  // constants passed for the other options.
  auto path_option = [&](const char* name, const char* value_name, std::string help) {
    return g->add_option(fmt::format("--{}", name))
        ->description(std::move(help))
        ->type_name(value_name)
        ->expected(1)
        ->check(path_value());
  };
  auto flag_option = [&](const char* name, const char* help) {
    return g->add_flag(fmt::format("--{}", name))->description(help);
  };

  flag_option("all-displays", texts::kAllDisplays);
  text_option("resolution", "RESOLUTION", texts::kResolution);
  text_option("ladder", "LADDER", texts::kLadder);
  g->add_option("--fps")->description(texts::kFps)->type_name("FPS")->expected(1)->check(unsigned_value<uint32_t>());
  // The default string set here is also what extract reads when --codec is absent, so it must be a
  // name from the codec table.
  g->add_option("--codec")
      ->type_name("CODEC")
      ->expected(1)
      ->check(one_of(codec_names()))
      ->default_str(std::string(name_of(CodecChoice::Auto)));
  g->add_option("--max-mbps")->description(texts::kMaxMbps)
      ->type_name("MAX_MBPS")
      ->expected(1)
      ->check(unsigned_value<uint32_t>());
  g->add_option("--priority")->description(texts::kPriority)->type_name("PRIORITY")->expected(1)->check(one_of(priority_names()));
  CLI::Option* chroma = flag_option("chroma444", texts::kChroma444);
  CLI::Option* no_chroma = flag_option("no-chroma444", texts::kNoChroma444);
  // One call covers both directions, since CLI11 records the exclusion on each option. A line with
  // both flags is refused during the parse.
  chroma->excludes(no_chroma);
  g->add_option("--on-screen")->description(texts::kOnScreen)
      ->type_name("ON_SCREEN")
      ->expected(1)
      ->check(one_of(on_screen_names()));
  flag_option("no-probe", texts::kNoProbe);
  // kBotAfter begins with its own space, hence none between the last two placeholders: the text
  // reads "recette Lua qui regarde…".
  path_option("bot", "RECETTE", fmt::format("{} {}{}", texts::kBotBefore, texts::kScriptLanguage, texts::kBotAfter));
  path_option("bot-record", "DOSSIER", texts::kBotRecord);
  // An empty group keeps an option out of the help listing.
  flag_option("ui", texts::kUi)->group("");
  flag_option("bench", texts::kBench)->group("");
  g->add_option("--quit-after")->description(texts::kQuitAfter)
      ->type_name("SECONDES")
      ->expected(1)
      ->check(unsigned_value<uint64_t>());
  return app;
}

core::Result<StreamOpts> Defaults::parse(std::span<const std::string> args) {
  // Must run before the parser, which might not return on such a line. The position in the message
  // counts the program name as 0.
  if (auto at = stray_empty_argument(args)) return core::fail(texts::kEmptyArgument, *at);
  try {
    auto app = command();
    return parse_or_throw(*app, args);
  } catch (const CLI::Error& e) {
    // A help request arrives here too: CLI11 signals it by throwing, so "--help" gives a failed
    // Result, not options.
    return core::fail(std::string(e.what()));
  }
}

StreamOpts default_opts() {
  // Created outside the try block because the handler still needs it to print the error.
  auto app = Defaults::command();
  const std::string args[] = {texts::kProgram};
  try {
    return parse_or_throw(*app, args);
  } catch (const CLI::ParseError& e) {
    const int status = app->exit(e);
    // CLI11 gives status 0 for outcomes such as a help request. There are no options to return
    // then either, so 0 becomes a failure status.
    std::exit(status == 0 ? EXIT_FAILURE : status);
  }
}

}  // namespace varnel::shell
