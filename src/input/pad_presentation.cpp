#include "input/pad_presentation.h"

#include <atomic>

namespace varnel::input {
namespace {

std::atomic<bool> g_ps_as_xbox{false};

}  // namespace

void set_ps_as_xbox(bool as_xbox) { g_ps_as_xbox.store(as_xbox, std::memory_order_relaxed); }

bool ps_as_xbox() { return g_ps_as_xbox.load(std::memory_order_relaxed); }

}  // namespace varnel::input
