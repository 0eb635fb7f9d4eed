// Every text of the shell's jobs and test script that a person can see: the
// status lines that a job start leaves on screen and the log line of a
// played tap.
#pragma once

namespace varnel::shell::texts {

// Status lines while a connection is being made; the argument is the direct
// host's name, or the address of the test script's target.
inline constexpr const char* kConnecting = "Connexion à {}…";
inline constexpr const char* kTestConnecting = "Essai : connexion directe à {}…";

// Logged for every tap the test script plays.
inline constexpr const char* kTestTap = "essai : toucher";

}  // namespace varnel::shell::texts
