/*
 * Keeps one plain flag, false at start, without any lock.
 */
#include "stream/stream_pointer.h"

namespace varnel::mobile {
namespace {
bool g_hidden = false;
}  // namespace

void set_pointer_hidden(bool hidden) { g_hidden = hidden; }
bool pointer_hidden() { return g_hidden; }

}  // namespace varnel::mobile
