/*
 * Turns what reaches a running test host into French lines of text. take_lines is a poll: it
 * compares the host's session count with the one it last saw, then empties the input messages of
 * the reliable channel, the control messages left in others() and the raw payloads, in that order.
 * Lines are therefore grouped by source within one call rather than interleaved by arrival time.
 * describe words one input event for it. The format strings sit together at the top, and their
 * placeholders must match the arguments passed further down.
 */
#include "peer/host_console.h"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "transport/reliable.h"

namespace varnel::peer {

namespace {

// The console's texts.
constexpr const char* kSession = "session établie (connexion {:x}) avec {}";
constexpr const char* kControl = "reçu : message de contrôle {}";
constexpr const char* kPayload = "reçu : canal {}, {} octets";
constexpr const char* kInput = "reçu : {}";
constexpr const char* kUnreadableInput = "reçu : message d'entrée {} illisible ({} octets)";

// The width in {:#04x} counts the 0x prefix, so scan code 5 prints as 0x05. The second field is
// empty or kExtended, whose own leading space separates it from the code: "touche 0x1d étendue
// enfoncée".
constexpr const char* kKey = "touche {:#04x}{} {}";
constexpr const char* kExtended = " étendue";
constexpr const char* kPressed = "enfoncée";
constexpr const char* kReleased = "relâchée";
constexpr const char* kMouseMove = "souris en ({}, {}) sur le flux {}";
constexpr const char* kMouseMotion = "souris déplacée de ({}, {})";
constexpr const char* kMouseButton = "bouton {} de la souris {}";
constexpr const char* kButtonDown = "enfoncé";
constexpr const char* kButtonUp = "relâché";
constexpr const char* kWheel = "molette ({}, {})";
constexpr const char* kReleaseAll = "tout relâcher";
constexpr const char* kCtrlAltDel = "Ctrl+Alt+Suppr";
// Four digits are a minimum, not a limit: 0x41 prints as U+0041 and 0x1F600 as U+1F600.
constexpr const char* kText = "caractère U+{:04X}";
constexpr const char* kPad = "manette {} : boutons {:#06x}, sticks ({}, {}) ({}, {}), gâchettes {} {}";
constexpr const char* kPadRemoved = "manette {} retirée";
constexpr const char* kPadSensors = "capteurs de la manette {}";

}  // namespace

std::string describe(const input::InputEvent& event) {
  using E = input::InputEvent;
  // The lambda is instantiated once per alternative, and if constexpr discards the branches that
  // read members the alternative lacks. The explicit std::string return type matters: some
  // branches return a const char*, and std::visit needs the same type from every alternative.
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Key>) {
          return fmt::format(kKey, e.scan, e.extended ? kExtended : "", e.pressed ? kPressed : kReleased);
        } else if constexpr (std::is_same_v<T, E::MouseMove>) {
          return fmt::format(kMouseMove, e.x, e.y, e.stream_id);
        } else if constexpr (std::is_same_v<T, E::MouseMotion>) {
          return fmt::format(kMouseMotion, e.dx, e.dy);
        } else if constexpr (std::is_same_v<T, E::MouseButton>) {
          return fmt::format(kMouseButton, e.button, e.down ? kButtonDown : kButtonUp);
        } else if constexpr (std::is_same_v<T, E::Wheel>) {
          return fmt::format(kWheel, e.horizontal, e.vertical);
        } else if constexpr (std::is_same_v<T, E::ReleaseAll>) {
          return kReleaseAll;
        } else if constexpr (std::is_same_v<T, E::CtrlAltDel>) {
          return kCtrlAltDel;
        } else if constexpr (std::is_same_v<T, E::Text>) {
          return fmt::format(kText, e.character);
        } else if constexpr (std::is_same_v<T, E::Pad>) {
          const input::PadState& s = e.state;
          return fmt::format(kPad, e.slot, s.buttons, s.left_x, s.left_y, s.right_x, s.right_y, s.left_trigger,
                             s.right_trigger);
        } else if constexpr (std::is_same_v<T, E::PadRemoved>) {
          return fmt::format(kPadRemoved, e.slot);
        } else {
          // Makes the final else exact: a new alternative in the variant stops the build here
          // instead of being shown as pad sensors.
          static_assert(std::is_same_v<T, E::PadSensors>);
          return fmt::format(kPadSensors, e.slot);
        }
      },
      event.kind);
}

HostConsole::HostConsole(FullHost& host) : host_(host), reliable_(ReliableHost::attach(host.host())) {}

std::vector<std::string> HostConsole::take_lines() {
  std::vector<std::string> lines;
  TestHost& host = host_.host();
  // Compares counts, so several sessions started between two calls give a single line. The new
  // count is stored before the hello is looked up, so a change without a hello is not announced
  // later.
  if (auto stats = host.stats(); stats.sessions != sessions_) {
    sessions_ = stats.sessions;
    if (auto hello = host.session_hello()) {
      auto client = host.client_addr();
      lines.push_back(fmt::format(kSession, hello->conn_id, client ? client->to_string() : "?"));
    }
  }
  // Each message once, at its first arrival: resends are acknowledged
  // again but not shown again.
  for (const InputMessage& message : reliable_->take_messages()) {
    // An unreadable message still gets a line, with its sequence number and size, and its events
    // are not looked at.
    if (!message.readable) {
      lines.push_back(fmt::format(kUnreadableInput, message.seq, message.body.size()));
      continue;
    }
    for (const input::InputEvent& event : message.events) lines.push_back(fmt::format(kInput, describe(event)));
  }
  // try_recv ends the loop as soon as the queue is empty, so polling does not wait for traffic.
  // The message is shown by the number of its oneof case, not by a name.
  while (auto message = host_.router().others().try_recv()) {
    lines.push_back(fmt::format(kControl, int(message->msg_case())));
  }
  while (auto payload = host.payloads().try_recv()) {
    // The first byte is shown as the channel and is included in the size: a payload of bytes 5, 1,
    // 0 reads "canal 5, 3 octets". An empty payload has no first byte to read and is shown as
    // channel 0.
    lines.push_back(fmt::format(kPayload, payload->empty() ? 0 : int((*payload)[0]), payload->size()));
  }
  return lines;
}

}  // namespace varnel::peer
