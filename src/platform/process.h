// What every program of the system sets for its whole process first thing.
#pragma once

namespace varnel::platform {

// A write to a socket or pipe whose reader is gone (a sign-in link handed
// over by a program the browser killed, a server that hung up) then fails
// with an error its writer handles, instead of ending the process.
void ignore_broken_pipes();

}  // namespace varnel::platform
