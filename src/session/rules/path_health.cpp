/*
 * Picks the path move of a turn and counts answered direct checks. path_action changes nothing
 * itself: the caller carries out its answer, calling check_sent for a check and
 * PathState::switched after a move.
 */
#include "session/rules/path_health.h"

namespace varnel::client::net_rules {
namespace {

// A time ahead of `now` counts as no time passed instead of wrapping to a huge age.
uint64_t since(uint64_t then, uint64_t now) { return now > then ? now - then : 0; }

}  // namespace

PathAction path_action(const PathState& state, const PathFacts& facts, uint64_t now, const PathTimings& timings) {
  // An imposed relay is kept: the direct path is not checked meanwhile.
  if (facts.force_relay) return !state.on_relay && facts.have_relay ? PathAction::kForceRelay : PathAction::kNone;
  if (state.on_relay) {
    if (!facts.have_direct) return PathAction::kNone;
    if (since(state.switched_at_us, now) <= timings.relay_calm_us) return PathAction::kNone;
    if (since(state.last_check_us, now) <= timings.check_every_us) return PathAction::kNone;
    return PathAction::kCheckDirect;
  }
  if (facts.have_relay && since(facts.last_rx_us, now) > timings.direct_silence_us) return PathAction::kFallBack;
  return PathAction::kNone;
}

void check_sent(PathState& state, const transport::ice::TransactionId& txid, uint64_t now) {
  // An answer clears check_pending, so a check still pending here went unanswered and breaks the
  // run.
  if (state.check_pending) state.successes = 0;
  state.last_check_us = now;
  state.txid = txid;
  state.check_pending = true;
}

bool check_answered(PathState& state, const transport::ice::TransactionId& txid) {
  // Only the latest txid counts; a late answer to an earlier check is ignored.
  if (!state.on_relay || !state.check_pending || txid != state.txid) return false;
  state.check_pending = false;
  return ++state.successes >= 2;
}

}  // namespace varnel::client::net_rules
