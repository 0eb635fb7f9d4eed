/*
 * Names the traffic classes and pins their type-of-service bytes at compile time: 46 << 2 is 184,
 * 34 << 2 is 136.
 */
#include "session/qos.h"

namespace varnel::qos {

std::string_view name(Class c) { return c == Class::Input ? "Input" : "Video"; }

static_assert(tos_byte(Class::Input) == 184 && tos_byte(Class::Video) == 136);

}  // namespace varnel::qos
