// The texts of video reassembly. Its errors never reach the user (a block
// that fails to recover stays open), but they show in logs and tests.
#pragma once

namespace varnel::transport::video::text {

inline constexpr char kDataShardCount[] = "bloc de {} fragments de données (1 à 64)";
inline constexpr char kRegionTooShort[] = "zone de bloc de {} octets, {} attendus";
inline constexpr char kParityIndex[] = "fragment de parité d'indice {} parmi les données ({} fragments)";

}  // namespace varnel::transport::video::text
