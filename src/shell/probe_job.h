// The key probe: asks a host reached by address for its public key and
// name, so that the user can compare the key's fingerprint with the one the
// host shows before adding it as a direct host.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "shell/jobs.h"

namespace varnel::shell {

// How many requests a probe sends, and how long it waits after each.
inline constexpr int kProbeTries = 5;
inline constexpr std::chrono::milliseconds kProbeTryWait{400};

// The probe of the address as typed (white space trimmed, the default port
// when it names none): the host's key and name, or the error's full text.
// Only a valid key reply from the exact address and port asked, carrying
// this probe's nonce, counts.
[[nodiscard]] Done::Probe probe_key(std::string_view address);

// The same as a job of the shell.
[[nodiscard]] Job probe_job(std::string address);

// The status line while a probe runs.
[[nodiscard]] std::string probing_status(std::string_view address);

}  // namespace varnel::shell
